// The page's bridge object `window.norvanAPI`: the program's bound methods
// (`window.go.main.App`, each returning a promise) and its named events
// (`window.runtime.EventsOn`), wrapped so that the rest of the page never touches the
// program's objects directly and works, degraded, when they are missing.
import { errorText, isRecord } from './storage'

export type Unsubscribe = () => void
type Listener = (payload: unknown) => void

export interface GoApp {
  [method: string]: ((...args: unknown[]) => Promise<unknown>) | undefined
}

export interface Runtime {
  EventsOn?: (name: string, callback: Listener) => Unsubscribe | void
}

export interface HttpBridgeRequest {
  method: string
  url: string
  data?: unknown
  headers?: Record<string, string>
}

export interface HttpBridgeResponse {
  status: number
  statusText?: string
  data: unknown
}

export interface EnsureResult {
  success: boolean
  message: string
}

export interface DeviceInfo {
  deviceName?: string
  osName?: string
  osVersion?: string
  osArch?: string
  appVersion?: string
  deviceFingerprint?: string
}

export interface NorvanAPI {
  getStatus(): Promise<Record<string, unknown> | null>
  startTunnel(options: Record<string, unknown>): Promise<unknown>
  stopTunnel(): Promise<unknown>
  updateUserToken(token: string): Promise<unknown>
  hideTrayWindow(): Promise<unknown>
  getAutoLaunch(): Promise<unknown>
  setAutoLaunch(on: boolean): Promise<unknown>
  openExternal(url: string): Promise<unknown>
  getDeviceInfo(): Promise<DeviceInfo>
  focusWindow(): Promise<unknown>
  quitApp(): Promise<unknown>
  exportLogs(): Promise<unknown>
  clearLogs(): Promise<unknown>
  getDiagnostics(): Promise<unknown>
  getRoutingRules(): Promise<unknown>
  getPendingAuthCallback(): Promise<string>
  getLogs(): Promise<unknown>
  ensureDaemon(): Promise<EnsureResult>
  openPreferences(tab?: string): Promise<unknown>
  httpRequest(req: HttpBridgeRequest): Promise<HttpBridgeResponse>
  hasMethod(name: string): boolean
  onStatusUpdated(cb: Listener): Unsubscribe
  onTriggerQuickConnect(cb: Listener): Unsubscribe
  onSwitchPreferencesTab(cb: Listener): Unsubscribe
  onNewLog(cb: Listener): Unsubscribe
  onAuthExpired(cb: Listener): Unsubscribe
  onAuthCallback(cb: Listener): Unsubscribe
}

declare global {
  interface Window {
    go?: { main?: { App?: GoApp } }
    runtime?: Runtime
    norvanAPI?: NorvanAPI
    __norvanHandleAuthCallback?: (url: string) => Promise<void>
  }
}

export const BRIDGE_NOT_READY = '原生 HTTP 桥接未就绪'

function app(): GoApp | undefined {
  return window.go?.main?.App
}

// Calls a bound method; a missing bridge or method rejects with a clear message.
function call(method: string, ...args: unknown[]): Promise<unknown> {
  const fn = app()?.[method]
  if (typeof fn !== 'function') return Promise.reject(new Error(`桌面桥接方法 ${method} 不可用`))
  try {
    return Promise.resolve(fn(...args)).catch((e: unknown) => {
      throw e instanceof Error ? e : new Error(errorText(e, ""))
    })
  } catch (e) {
    return Promise.reject(e instanceof Error ? e : new Error(errorText(e, "")))
  }
}

function subscribe(name: string, cb: Listener): Unsubscribe {
  const on = window.runtime?.EventsOn
  if (typeof on !== 'function') return () => {}
  const off = on(name, (payload: unknown) => {
    try {
      cb(payload)
    } catch (e) {
      console.error(`event ${name}:`, e)
    }
  })
  return typeof off === 'function' ? off : () => {}
}

export function createNorvanAPI(): NorvanAPI {
  return {
    getStatus: () =>
      call('GetStatus').then(
        (s) => (isRecord(s) ? s : null),
        () => null,
      ),
    startTunnel: (o) => call('StartTunnel', o),
    stopTunnel: () => call('StopTunnel'),
    updateUserToken: (t) => call('UpdateUserToken', t),
    hideTrayWindow: () => call('HideTrayWindow'),
    getAutoLaunch: () => call('GetAutoLaunch'),
    setAutoLaunch: (on) => call('SetAutoLaunch', on),
    openExternal: (url) => call('OpenExternal', url),
    getDeviceInfo: () => call('GetDeviceInfo').then((d) => (isRecord(d) ? (d as DeviceInfo) : {})),
    focusWindow: () => call('FocusWindow'),
    quitApp: () => call('QuitApp'),
    exportLogs: () => call('ExportLogs'),
    clearLogs: () => call('ClearLogs'),
    getDiagnostics: () => call('GetDiagnostics'),
    getRoutingRules: () => call('GetRoutingRules'),
    getPendingAuthCallback: () => call('GetPendingAuthCallback').then((u) => (typeof u === 'string' ? u : '')),
    getLogs: () => call('GetLogs').then((l) => l ?? []),
    ensureDaemon: () =>
      call('EnsureDaemon').then(
        (r) =>
          isRecord(r)
            ? { success: r.success === true, message: typeof r.message === 'string' ? r.message : '' }
            : { success: false, message: '' },
        (e: unknown) => ({ success: false, message: errorText(e, '') }),
      ),
    openPreferences: (tab) => {
      window.location.hash = '#preferences'
      return call('OpenPreferences', tab || 'general')
    },
    httpRequest: (req) => {
      if (typeof app()?.HttpRequest !== 'function') return Promise.reject(new Error(BRIDGE_NOT_READY))
      return call('HttpRequest', req) as Promise<HttpBridgeResponse>
    },
    hasMethod: (name) => typeof app()?.[name] === 'function',
    onStatusUpdated: (cb) => subscribe('event:daemon-status-updated', cb),
    onTriggerQuickConnect: (cb) => subscribe('event:trigger-quick-connect', cb),
    onSwitchPreferencesTab: (cb) => subscribe('event:switch-preferences-tab', cb),
    onNewLog: (cb) => subscribe('event:new-log', cb),
    onAuthExpired: (cb) => subscribe('event:auth-expired', cb),
    onAuthCallback: (cb) => subscribe('event:auth-callback', cb),
  }
}

// The one bridge object of the page, created on first use (before the page renders).
export function norvanAPI(): NorvanAPI {
  if (!window.norvanAPI) window.norvanAPI = createNorvanAPI()
  return window.norvanAPI
}
