// The tunnel as the daemon reports it (one status event a second), the traffic figures
// derived from its counters, the connect and disconnect flows, and the network profile the
// control server hands out for this device.
import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import { apiRequest } from '../lib/api'
import { norvanAPI } from '../lib/bridge'
import { payloadOf } from '../lib/http'
import { isOffline, nonEmptyText, record } from '../lib/net'
import { errorText, isRecord, readJSON, readText, text, textList, writeJSON, writeText } from '../lib/storage'
import { LAST_OPTIONS_KEY, useAuthStore } from './auth'
import { useConfigStore } from './config'

export const MATCH_DOMAINS_KEY = 'norvan:match_domains'
export const ALLOWED_IPS_KEY = 'norvan:allowed_ips'
export const ASSIGNED_IP_KEY = 'norvan:assigned_ip'
export const DNS_SERVERS_KEY = 'norvan:dns_servers'
export const NETWORK_PROFILE_KEYS = [MATCH_DOMAINS_KEY, ALLOWED_IPS_KEY, ASSIGNED_IP_KEY, DNS_SERVERS_KEY]

export const BLOCKED_TEXT = '当前客户端设备已被管理员隔离阻断，无法建立专网连接，请联系企业 IT 管理员'
export const TERMINATED_TEXT = '连接已被安全网关终止，请检查设备配置后重试'

export type StatusText = 'Connected' | 'Connecting' | 'Error' | 'Disconnected'

export interface NetworkProfile {
  matchDomains: string[]
  allowedIps: string[]
  assignedIp: string
  dnsServers: string[]
}

export interface ConnectOptions {
  id?: string
  endpoint?: string
  userToken?: string
  mtu?: number
  dns?: string
  forceRelay?: boolean
  splitTunnel?: boolean
  bypassLan?: boolean
  holepunch?: boolean
  matchDomains?: string[]
}

export interface StatusEvent {
  status?: unknown
  online?: unknown
  socketPath?: unknown
}

function loadProfile(): NetworkProfile {
  return {
    matchDomains: textList(readJSON(MATCH_DOMAINS_KEY)),
    allowedIps: textList(readJSON(ALLOWED_IPS_KEY)),
    assignedIp: readText(ASSIGNED_IP_KEY) ?? '',
    dnsServers: textList(readJSON(DNS_SERVERS_KEY)),
  }
}

// The remembered options of the last connect, as saved (without the user token).
export function loadLastConnectOptions(): ConnectOptions | null {
  const v = readJSON(LAST_OPTIONS_KEY)
  return isRecord(v) && typeof v.endpoint === 'string' && v.endpoint !== '' ? (v as ConnectOptions) : null
}

function counter(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null
}

let durationTimer: ReturnType<typeof setInterval> | null = null

function peersSignature(peers: Record<string, Record<string, unknown>>): string {
  let s = ''
  for (const [id, p] of Object.entries(peers)) {
    const rtt = typeof p.rtt === 'number' ? Math.round(p.rtt / 1e6) : -1
    s += `${id}|${p.siteId}|${p.name}|${p.endpoint}|${p.connected}|${p.isRelay}|${p.isLocal}|${p.holepunchConnected}|${rtt}\n`
  }
  return s
}
let profileFetch: Promise<NetworkProfile> | null = null

export const useTunnelStore = defineStore('tunnel', {
  state: () => ({
    connected: false,
    registered: false,
    statusText: 'Disconnected' as StatusText,
    tunnelIP: '',
    peers: {} as Record<string, Record<string, unknown>>,
    exitNode: null as Record<string, unknown> | null,
    daemonOnline: false,
    socketPath: '',
    errorMessage: '',
    // Why the last connect failed; stays shown (the status events that follow report a
    // daemon that is simply not connected) until the next connect or a connection.
    connectError: '',
    durationSeconds: 0,
    txBytes: 0,
    rxBytes: 0,
    uploadSpeed: 0,
    downloadSpeed: 0,
    connecting: false,
    lastStatus: null as Record<string, unknown> | null,
    lastConnectOptions: null as ConnectOptions | null,
    ...loadProfile(),
    // Counter baselines and the previous sample for the rates.
    txBase: null as number | null,
    rxBase: null as number | null,
    prevTx: null as number | null,
    prevRx: null as number | null,
    prevAt: 0,
    peersShown: '', // what the shown sites were made from (see setDaemonStatus)
  }),
  actions: {
    startDurationTimer() {
      if (durationTimer) return
      durationTimer = setInterval(() => {
        this.durationSeconds++
      }, 1000)
    },
    stopDurationTimer() {
      if (durationTimer) clearInterval(durationTimer)
      durationTimer = null
    },
    resetCounters() {
      this.durationSeconds = 0
      this.txBytes = this.rxBytes = this.uploadSpeed = this.downloadSpeed = 0
      this.txBase = this.rxBase = this.prevTx = this.prevRx = null
      this.prevAt = 0
    },
    showStopped(statusText: StatusText) {
      this.stopDurationTimer()
      this.resetCounters()
      this.statusText = statusText
    },

    // Totals since the first positive sample and rates since the previous one.
    updateTraffic(txRaw: number | null, rxRaw: number | null, now: number) {
      const elapsed = this.prevAt ? (now - this.prevAt) / 1000 : 0
      const rate = (cur: number | null, prev: number | null) =>
        cur !== null && prev !== null && elapsed > 0 ? Math.max(0, Math.round((cur - prev) / elapsed)) : 0
      this.uploadSpeed = rate(txRaw, this.prevTx)
      this.downloadSpeed = rate(rxRaw, this.prevRx)
      // A counter below its baseline means the daemon started counting again.
      if (txRaw !== null && txRaw > 0 && (this.txBase === null || txRaw < this.txBase)) this.txBase = txRaw
      if (rxRaw !== null && rxRaw > 0 && (this.rxBase === null || rxRaw < this.rxBase)) this.rxBase = rxRaw
      this.txBytes = txRaw !== null && this.txBase !== null ? Math.max(0, txRaw - this.txBase) : 0
      this.rxBytes = rxRaw !== null && this.rxBase !== null ? Math.max(0, rxRaw - this.rxBase) : 0
      this.prevTx = txRaw
      this.prevRx = rxRaw
      this.prevAt = now
    },

    setDaemonStatus(event: StatusEvent, now: number = Date.now()) {
      const ev = record(event)
      this.daemonOnline = ev.online === true
      this.socketPath = text(ev.socketPath)
      const status = isRecord(ev.status) ? ev.status : null
      // Replaced whole every second and only read: kept out of deep reactivity, which would
      // wrap every site of a large status in proxies.
      this.lastStatus = status ? markRaw(status) : null
      if (!this.daemonOnline || !status) {
        this.showStopped('Disconnected')
        this.connected = this.registered = false
        this.tunnelIP = ''
        this.peers = {}
        this.peersShown = ''
        this.exitNode = null
        this.errorMessage = ''
        return
      }
      const connected = status.connected === true
      const registered = status.registered === true
      const terminated = status.terminated === true
      const error = isRecord(status.error) ? status.error : null
      if (connected && registered && !terminated) {
        this.connectError = ''
        this.statusText = 'Connected'
        this.startDurationTimer()
        this.updateTraffic(counter(status.txBytes), counter(status.rxBytes), now)
      } else if (terminated || error) {
        this.showStopped('Error')
      } else if (connected) {
        this.showStopped('Connecting')
      } else {
        // Until the daemon takes the request, a connect in progress stays "Connecting".
        this.showStopped(this.connecting ? 'Connecting' : 'Disconnected')
      }
      const message = error && typeof error.message === 'string' ? error.message : ''
      if (message) this.errorMessage = message
      else if (terminated) this.errorMessage = TERMINATED_TEXT
      else if (!this.connecting) this.errorMessage = ''
      this.connected = connected && !terminated
      this.registered = registered
      const settings = record(status.networkSettings)
      const v4 = Array.isArray(settings.ipv4_addresses) ? settings.ipv4_addresses.find((a) => typeof a === 'string' && a) : undefined
      this.tunnelIP = v4 ?? nonEmptyText(settings.tunnel_remote_address) ?? nonEmptyText(status.tunnelIP) ?? ''
      const peers = isRecord(status.peers)
        ? (Object.fromEntries(Object.entries(status.peers).filter(([, p]) => isRecord(p))) as Record<string, Record<string, unknown>>)
        : {}
      // The views re-render only when something they show changed (the round trip at the
      // millisecond they show it in), not for every second's new time stamps.
      const signature = peersSignature(peers)
      if (signature !== this.peersShown) {
        this.peersShown = signature
        this.peers = markRaw(peers)
      }
      this.exitNode = isRecord(status.exitNode) ? markRaw(status.exitNode) : null
    },

    clearNetworkProfile() {
      this.matchDomains = []
      this.allowedIps = []
      this.assignedIp = ''
      this.dnsServers = []
    },

    storedProfile(): NetworkProfile {
      return { matchDomains: this.matchDomains, allowedIps: this.allowedIps, assignedIp: this.assignedIp, dnsServers: this.dnsServers }
    },

    // Fetches this device's network profile; one fetch at a time, a second caller gets the
    // values the first one stored.
    prepareNetworkConfig(token?: string): Promise<NetworkProfile> {
      if (profileFetch) return profileFetch.then(() => this.storedProfile(), () => this.storedProfile())
      profileFetch = this.fetchProfile(token).finally(() => {
        profileFetch = null
      })
      return profileFetch
    },

    async fetchProfile(token?: string): Promise<NetworkProfile> {
      const auth = useAuthStore()
      const bearer = token || auth.token
      if (!bearer || !auth.baseURL()) return this.storedProfile()
      const info = await norvanAPI()
        .getDeviceInfo()
        .catch(() => ({}) as Record<string, string>)
      const res = await apiRequest({
        url: '/api/client/profile',
        token: bearer,
        params: {
          deviceFingerprint: info.deviceFingerprint ?? '',
          deviceName: info.deviceName ?? '',
          osName: info.osName ?? '',
          osVersion: info.osVersion ?? '',
          diskEncrypted: true,
          firewallEnabled: false,
        },
        timeoutMs: 10000,
      })
      const p = payloadOf(res.data)
      if (!isRecord(p) || Object.keys(p).length === 0) throw new Error('未能从安全网关获取客户端网络配置，请检查物理网络设置')
      if (p.isBlocked === true) {
        this.stopDurationTimer()
        this.statusText = 'Disconnected'
        this.errorMessage = BLOCKED_TEXT
        throw new Error(BLOCKED_TEXT)
      }
      if (typeof p.virtualIp === 'string') {
        this.assignedIp = p.virtualIp
        writeText(ASSIGNED_IP_KEY, p.virtualIp)
      }
      const lists: [unknown, 'allowedIps' | 'dnsServers' | 'matchDomains', string][] = [
        [p.allowedIps, 'allowedIps', ALLOWED_IPS_KEY],
        [p.dns, 'dnsServers', DNS_SERVERS_KEY],
        [p.matchDomains, 'matchDomains', MATCH_DOMAINS_KEY],
      ]
      for (const [value, field, key] of lists) {
        if (!Array.isArray(value)) continue
        this[field] = textList(value)
        writeJSON(key, this[field])
      }
      return this.storedProfile()
    },

    async connect(options: ConnectOptions): Promise<void> {
      const config = useConfigStore()
      this.connecting = true
      this.statusText = 'Connecting'
      this.errorMessage = ''
      this.connectError = ''
      try {
        if (isOffline()) throw new Error('当前设备物理网络未连接（已断开网络），请连接网络后重试')
        if (!norvanAPI().hasMethod('StartTunnel')) throw new Error('未检测到桌面底层 IPC 通信通道')
        const forceRelay = options.forceRelay ?? config.forceRelay
        const splitTunnel = options.splitTunnel ?? config.splitTunnel
        const bypassLan = options.bypassLan ?? config.bypassLan
        let matchDomains = options.matchDomains ?? this.matchDomains
        try {
          const profile = await this.prepareNetworkConfig(options.userToken)
          if (profile.matchDomains.length) matchDomains = profile.matchDomains
        } catch (e) {
          const msg = errorText(e, '')
          if (msg.includes('隔离阻断')) throw new Error(msg)
          throw new Error(`无法连接安全接入网关 (${options.endpoint || '网关'})，请检查物理网络设置及网关地址`)
        }
        const opts: ConnectOptions = {
          id: options.id,
          endpoint: options.endpoint,
          userToken: options.userToken,
          mtu: options.mtu,
          ...(options.dns ? { dns: options.dns } : {}),
          forceRelay,
          splitTunnel,
          bypassLan,
          holepunch: options.holepunch ?? !forceRelay,
          ...(matchDomains.length ? { matchDomains } : {}),
        }
        this.lastConnectOptions = opts
        const { userToken: _omit, ...saved } = opts
        void _omit
        writeJSON(LAST_OPTIONS_KEY, saved)
        await norvanAPI().startTunnel(opts as Record<string, unknown>)
      } catch (e) {
        this.stopDurationTimer()
        this.statusText = 'Error'
        this.errorMessage = errorText(e, '连接失败')
        this.connectError = this.errorMessage
        throw new Error(this.errorMessage)
      } finally {
        this.connecting = false
      }
    },

    async disconnect(): Promise<void> {
      try {
        await norvanAPI().stopTunnel()
      } catch (e) {
        throw new Error(errorText(e, '断开失败'))
      }
      this.showStopped('Disconnected')
      this.connected = this.registered = false
      this.tunnelIP = ''
    },

    // Connects again with the options of the last connect and a fresh token; false when
    // there is nothing to reconnect with.
    async reconnectTunnel(): Promise<boolean> {
      const config = useConfigStore()
      const auth = useAuthStore()
      let options: ConnectOptions | null = this.lastConnectOptions ?? loadLastConnectOptions()
      if (!options && config.serverUrl && auth.user) {
        options = {
          id: auth.user.username,
          endpoint: config.serverUrl,
          forceRelay: config.forceRelay,
          ...(config.dnsOverride ? { dns: config.primaryDns } : {}),
          mtu: config.mtu,
        }
      }
      if (!options) return false
      const token = await auth.refreshAuthToken()
      await this.connect({ ...options, userToken: token })
      return true
    },
  },
})

