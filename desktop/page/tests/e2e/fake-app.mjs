// A stand-in for the desktop program's bound object, for driving the built page in a
// browser: the same methods and events, forwarding to the real daemon's API (its Unix
// socket) and, for HttpRequest, to the real network. Opening the system browser and the
// window calls are recorded instead.
import { createHash } from 'node:crypto'
import http from 'node:http'
import os from 'node:os'

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

export class FakeApp {
  constructor({ apiSocket, emit }) {
    this.apiSocket = apiSocket
    this.emit = emit // (name, payload) => void, to every page
    this.opened = [] // URLs given to OpenExternal
    this.pendingAuthUrl = ''
    this.calls = []
    this.autoLaunch = false
  }

  requestDaemon(method, path, body, timeoutMs = 3000) {
    return new Promise((resolve, reject) => {
      const data = body === undefined ? undefined : JSON.stringify(body)
      const req = http.request(
        { socketPath: this.apiSocket, path, method, headers: { 'Content-Type': 'application/json' }, timeout: timeoutMs },
        (res) => {
          let text = ''
          res.setEncoding('utf8')
          res.on('data', (c) => (text += c))
          res.on('end', () =>
            res.statusCode >= 200 && res.statusCode < 300
              ? resolve(text)
              : reject(new Error(`daemon request failed with status ${res.statusCode}: ${text}`)),
          )
        },
      )
      req.on('timeout', () => req.destroy(new Error('timeout')))
      req.on('error', () => reject(new Error('无法连接到安全网络守护进程')))
      req.end(data)
    })
  }

  async json(method, path, body) {
    const text = await this.requestDaemon(method, path, body)
    try {
      return JSON.parse(text)
    } catch {
      return null
    }
  }

  // The bound methods, by the program's names.
  async GetStatus() {
    return this.json('GET', '/status')
  }
  async EnsureDaemon() {
    try {
      await this.requestDaemon('GET', '/status')
      return { success: true, message: '安全核心服务已在运行中' }
    } catch {
      return { success: false, message: '服务已拉起但初始化响应超时，请检查服务日志' }
    }
  }
  fingerprint() {
    const id = createHash('sha256').update(`linux|${os.hostname()}`).digest('hex')
    return { hostname: os.hostname(), platform: 'linux', osVersion: 'linux', arch: 'amd64', username: 'tester', kernelVersion: '',
      deviceModel: 'linux amd64', networkInterfaces: 1, platformFingerprint: id, deviceFingerprint: id }
  }
  async StartTunnel(options = {}) {
    const postures = { diskEncrypted: false, firewallEnabled: false, uptimeSeconds: 0 }
    await this.requestDaemon('PUT', '/metadata', { fingerprint: this.fingerprint(), postures }).catch(() => undefined)
    const opts = { ...options, fingerprint: this.fingerprint(), postures }
    if (!(typeof opts.secret === 'string' && opts.secret.trim()) && typeof opts.userToken === 'string' && opts.userToken.trim())
      opts.secret = opts.userToken.trim()
    const status = await this.json('GET', '/status').catch(() => null)
    if (status?.connected) {
      await this.requestDaemon('POST', '/disconnect')
      await sleep(200)
    }
    try {
      return JSON.parse(await this.requestDaemon('POST', '/connect', opts))
    } catch (e) {
      if (!String(e.message).includes('Already connected')) throw e
      await this.requestDaemon('POST', '/disconnect')
      await sleep(300)
      return JSON.parse(await this.requestDaemon('POST', '/connect', opts))
    }
  }
  async StopTunnel() {
    return this.json('POST', '/disconnect')
  }
  async UpdateUserToken(token) {
    return this.json('POST', '/user-token', { userToken: token })
  }
  async GetDiagnostics() {
    return this.json('GET', '/diagnose')
  }
  async GetRoutingRules() {
    return this.json('GET', '/routing/rules')
  }
  async GetLogs() {
    return this.json('GET', '/logs').catch(() => [])
  }
  async ClearLogs() {
    return this.requestDaemon('DELETE', '/logs').then(() => true, () => false)
  }
  async ExportLogs() {
    return true
  }
  async GetAutoLaunch() {
    return this.autoLaunch
  }
  async SetAutoLaunch(on) {
    this.autoLaunch = !!on
    return true
  }
  async OpenExternal(url) {
    this.opened.push(url)
    return true
  }
  async GetDeviceInfo() {
    const f = this.fingerprint()
    return { deviceName: os.hostname(), osName: 'linux', osVersion: 'linux', osArch: 'amd64', appVersion: '1.5.2', deviceFingerprint: f.deviceFingerprint }
  }
  async HttpRequest(req) {
    if (!req?.url) throw new Error('url不能为空')
    const headers = { 'Content-Type': 'application/json', ...(req.headers ?? {}) }
    const body = req.data === undefined || req.data === null ? undefined : typeof req.data === 'string' ? req.data : JSON.stringify(req.data)
    const res = await fetch(req.url, { method: req.method ?? 'GET', headers, body, signal: AbortSignal.timeout(12000) })
    const text = await res.text()
    let data
    try {
      data = JSON.parse(text)
    } catch {
      data = text
    }
    return { status: res.status, statusText: `${res.status} ${res.statusText}`, data }
  }
  HandleAuthDeepLink(url) {
    const u = String(url).trim().replace(/^["']+|["']+$/g, '')
    if (!u.toLowerCase().startsWith('norvan://')) return
    this.pendingAuthUrl = u
    this.emit('event:auth-callback', u)
  }
  async GetPendingAuthCallback() {
    const u = this.pendingAuthUrl
    this.pendingAuthUrl = ''
    return u
  }
  async OpenPreferences(tab) {
    this.emit('event:switch-preferences-tab', tab)
  }
  async SetWindowVisible() {}
  async ShowMainWindow() {}
  async HideTrayWindow() {}
  async ToggleWindow() {}
  async FocusWindow() {
    return true
  }
  async QuitApp() {}

  // The status poll: one event a second, offline after three failures in a row.
  startPoll() {
    let failures = 0
    this.poll = setInterval(async () => {
      const status = await this.json('GET', '/status').catch(() => null)
      if (!status) {
        if (++failures === 3) this.emit('event:daemon-status-updated', { status: null, online: false, socketPath: this.apiSocket })
        return
      }
      failures = 0
      this.emit('event:daemon-status-updated', { status, online: true, socketPath: this.apiSocket })
    }, 1000)
  }
  stopPoll() {
    clearInterval(this.poll)
  }
}

// The script that gives each page `window.go.main.App` and `window.runtime.EventsOn`, as
// the program's own script does, over a Playwright binding.
export const PAGE_BRIDGE = `
(() => {
  const listeners = new Map()
  window.runtime = {
    EventsOn(name, cb) {
      if (!listeners.has(name)) listeners.set(name, new Set())
      listeners.get(name).add(cb)
      return () => listeners.get(name).delete(cb)
    },
  }
  window.__fakeEmit = (name, payload) => listeners.get(name)?.forEach((cb) => cb(payload))
  const app = new Proxy({}, { get: (_, method) => (...args) => window.__fakeBridgeCall(String(method), args) })
  window.go = { main: { App: app } }
})()
`
