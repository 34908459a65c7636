// A fake of the program's bridge for unit tests: bound methods are vi.fn()s (override any
// with `app.X.mockImplementation`), events are delivered with `emit`, and HttpRequest is
// routed to a table of handlers by method and path.
import { createPinia, setActivePinia } from 'pinia'
import { vi } from 'vitest'

export type Handler = (req: { method: string; url: string; data?: unknown; headers: Record<string, string> }) => unknown

export interface FakeBridge {
  app: Record<string, ReturnType<typeof vi.fn>>
  emit(name: string, payload?: unknown): void
  routes: Map<string, Handler>
  requests: { method: string; url: string; data?: unknown; headers: Record<string, string> }[]
}

export function reply(status: number, data: unknown) {
  return { status, statusText: String(status), data }
}

export function installBridge(): FakeBridge {
  localStorage.clear()
  sessionStorage.clear()
  const listeners = new Map<string, Set<(p: unknown) => void>>()
  const routes = new Map<string, Handler>()
  const requests: FakeBridge['requests'] = []
  const app: Record<string, ReturnType<typeof vi.fn>> = {
    GetStatus: vi.fn(async () => ({ connected: false })),
    EnsureDaemon: vi.fn(async () => ({ success: true, message: '安全核心服务已在运行中' })),
    StartTunnel: vi.fn(async () => ({ status: 'connection request accepted' })),
    StopTunnel: vi.fn(async () => ({ status: 'disconnect initiated' })),
    UpdateUserToken: vi.fn(async () => ({})),
    GetDeviceInfo: vi.fn(async () => ({
      deviceName: 'host', osName: 'linux', osVersion: 'linux', osArch: 'amd64', appVersion: '1.5.2', deviceFingerprint: 'f'.repeat(64),
    })),
    GetPendingAuthCallback: vi.fn(async () => ''),
    OpenExternal: vi.fn(async () => true),
    OpenPreferences: vi.fn(async () => undefined),
    FocusWindow: vi.fn(async () => true),
    GetLogs: vi.fn(async () => []),
    ClearLogs: vi.fn(async () => true),
    GetDiagnostics: vi.fn(async () => null),
    GetRoutingRules: vi.fn(async () => null),
    GetAutoLaunch: vi.fn(async () => false),
    SetAutoLaunch: vi.fn(async () => true),
    HideTrayWindow: vi.fn(async () => undefined),
    HttpRequest: vi.fn(async (req: { method: string; url: string; data?: unknown; headers: Record<string, string> }) => {
      requests.push(req)
      const path = new URL(req.url).pathname
      const handler = routes.get(`${req.method} ${path}`)
      if (!handler) return reply(404, { message: 'not found' })
      return handler(req)
    }),
  }
  window.go = { main: { App: app as never } }
  window.runtime = {
    EventsOn: (name, cb) => {
      if (!listeners.has(name)) listeners.set(name, new Set())
      listeners.get(name)!.add(cb)
      return () => listeners.get(name)!.delete(cb)
    },
  }
  delete window.norvanAPI
  setActivePinia(createPinia())
  return {
    app,
    routes,
    requests,
    emit: (name, payload) => listeners.get(name)?.forEach((cb) => cb(payload)),
  }
}

export const GATEWAY = 'https://gw.example.test'

// Signs a user in directly (stores only, no server) with the gateway configured.
export function seedLogin(opts: { token?: string; refreshToken?: string; expiresAt?: number | null } = {}) {
  localStorage.setItem('norvan:desktop_config', JSON.stringify({ serverUrl: GATEWAY }))
  localStorage.setItem(
    'norvan:desktop_auth',
    JSON.stringify({
      token: opts.token ?? 'tok-1',
      refreshToken: opts.refreshToken ?? 'ref-1',
      tokenExpiresAt: opts.expiresAt === undefined ? Date.now() + 3600_000 : opts.expiresAt,
      user: { id: '1', username: 'alice', fullname: 'Alice', email: 'alice@example.test', providerId: '' },
    }),
  )
}

export const flush = () => new Promise((r) => setTimeout(r, 0))
