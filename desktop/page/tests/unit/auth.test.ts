import { afterEach, describe, expect, it, vi } from 'vitest'
import { apiRequest } from '../../src/lib/api'
import { backoffMs, handleAuthExpired, keepAliveTick, resetHealing, resetKeepAlive } from '../../src/lib/session'
import { useAuthStore } from '../../src/stores/auth'
import { loadConfig } from '../../src/stores/config'
import { useTunnelStore } from '../../src/stores/tunnel'
import { flush, installBridge, reply, seedLogin } from './bridge'

afterEach(() => {
  vi.useRealTimers()
  resetHealing()
  resetKeepAlive()
})

describe('stored state', () => {
  it.each([
    ['corrupt JSON', '{"serverUrl": ', {}],
    ['not an object', '[1,2]', {}],
    ['wrong types', '{"mtu": "big", "splitTunnel": "yes", "serverUrl": 5}', {}],
    ['partial', '{"mtu": 1380, "dnsOverride": false}', { mtu: 1380, dnsOverride: false }],
  ])('configuration with %s falls back to the defaults key by key', (_, stored, overrides) => {
    installBridge()
    localStorage.setItem('norvan:desktop_config', stored)
    expect(loadConfig()).toEqual({
      serverUrl: '', autoLaunch: false, autoConnect: false, dnsOverride: true, dnsTunnel: true,
      primaryDns: '1.1.1.1', secondaryDns: '8.8.8.8', mtu: 1420, forceRelay: false, splitTunnel: true, bypassLan: true,
      ...overrides,
    })
  })

  it('a corrupt session or branding entry reads as signed out without branding', () => {
    installBridge()
    localStorage.setItem('norvan:desktop_auth', '{{{')
    localStorage.setItem('norvan:desktop_branding', 'null')
    const auth = useAuthStore()
    expect(auth.isAuthenticated).toBe(false)
    expect(auth.branding).toBeNull()
  })
})

describe('token refresh', () => {
  it('three requests failing with 401 at once cause one refresh and are repeated with the new token', async () => {
    const bridge = installBridge()
    seedLogin({ token: 'old' })
    let refreshes = 0
    bridge.routes.set('POST /api/auth/refresh-token', async (req) => {
      refreshes++
      expect(req.headers['X-Refresh-Token']).toBe('ref-1')
      await new Promise((r) => setTimeout(r, 5))
      return reply(200, { data: { token: 'new', refreshToken: 'ref-2', expires_in: 600 } })
    })
    bridge.routes.set('GET /api/app/my-apps', (req) =>
      req.headers.Authorization === 'Bearer new' ? reply(200, { data: { privateResources: [] } }) : reply(401, { message: 'expired' }),
    )
    const results = await Promise.all([1, 2, 3].map(() => apiRequest({ url: '/api/app/my-apps' })))
    expect(results.map((r) => r.status)).toEqual([200, 200, 200])
    expect(refreshes).toBe(1)
    const auth = useAuthStore()
    expect(auth.token).toBe('new')
    expect(auth.refreshToken).toBe('ref-2')
    expect(bridge.app.UpdateUserToken).toHaveBeenCalledWith('new')
    expect(JSON.parse(localStorage.getItem('norvan:desktop_auth')!).token).toBe('new')
  })

  it.each([
    ['401 from the refresh route signs out', reply(401, { message: 'bad refresh' }), 'bad refresh', false],
    ['a reply without token signs out', reply(200, { data: {} }), '服务端未返回有效会话令牌', false],
    ['an HTML error page keeps the session', reply(502, '<html>Bad gateway</html>'), 'Request failed with status code 502', true],
  ])('%s', async (_, answer, message, stillSignedIn) => {
    const bridge = installBridge()
    seedLogin()
    bridge.routes.set('POST /api/auth/refresh-token', () => answer)
    const auth = useAuthStore()
    await expect(auth.refreshAuthToken()).rejects.toThrow(message)
    expect(auth.isAuthenticated).toBe(stillSignedIn)
  })

  it('without a refresh token it fails and signs out, unless asked not to', async () => {
    installBridge()
    seedLogin({ refreshToken: '' })
    const auth = useAuthStore()
    await expect(auth.refreshAuthToken({ noLogout: true })).rejects.toThrow('缺少有效刷新令牌')
    expect(auth.isAuthenticated).toBe(true)
    await expect(auth.refreshAuthToken()).rejects.toThrow('缺少有效刷新令牌')
    expect(auth.isAuthenticated).toBe(false)
  })

  it('a dropped connection is a network error with status 500, not a sign-out', async () => {
    const bridge = installBridge()
    seedLogin()
    bridge.app.HttpRequest.mockRejectedValue('connection reset')
    await expect(apiRequest({ url: '/api/user/profile' })).rejects.toMatchObject({ status: 500, message: 'connection reset' })
    bridge.app.HttpRequest.mockRejectedValue({})
    await expect(apiRequest({ url: '/api/user/profile' })).rejects.toMatchObject({ message: '网络连接异常' })
    expect(useAuthStore().isAuthenticated).toBe(true)
  })
})

describe('usable token', () => {
  it.each([
    ['valid profile keeps the token', () => reply(200, { data: { id: 1, fullname: 'Alice A' } }), 'tok-1', true],
    ['empty profile with an unexpired token (flaky server) keeps it', () => reply(200, {}), 'tok-1', true],
    ['server error with an unexpired token keeps it', () => reply(500, 'oops'), 'tok-1', true],
    ['403 signs out', () => reply(403, { message: 'forbidden' }), '', false],
  ])('%s', async (_, profile, token, signedIn) => {
    const bridge = installBridge()
    seedLogin({ refreshToken: '' })
    bridge.routes.set('GET /api/user/profile', profile)
    const auth = useAuthStore()
    expect(await auth.ensureValidToken()).toBe(token)
    expect(auth.isAuthenticated).toBe(signedIn)
  })

  it('a token expiring within a minute is refreshed first', async () => {
    const bridge = installBridge()
    seedLogin({ expiresAt: Date.now() + 30_000 })
    bridge.routes.set('POST /api/auth/refresh-token', () => reply(200, { token: 'fresh' }))
    bridge.routes.set('GET /api/user/profile', () => reply(200, { data: { username: 'alice' } }))
    expect(await useAuthStore().ensureValidToken()).toBe('fresh')
    expect(useAuthStore().tokenExpiresAt! - Date.now()).toBeGreaterThan(35000 * 1000)
  })
})

describe('self-healing after auth-expired', () => {
  it('five failed attempts in a row are spaced 5, 10, 20, 40, 80 s apart, then 120 s', async () => {
    vi.useFakeTimers()
    const bridge = installBridge()
    seedLogin()
    localStorage.setItem('norvan:last_connect_options', JSON.stringify({ id: 'alice', endpoint: 'https://gw.example.test' }))
    bridge.routes.set('POST /api/auth/refresh-token', () => reply(503, { message: 'down' }))
    const attempts: number[] = []
    const start = Date.now()
    bridge.app.HttpRequest.mockImplementation(async (req: { url: string }) => {
      if (req.url.endsWith('/api/auth/refresh-token')) attempts.push(Math.round((Date.now() - start) / 1000))
      return reply(503, { message: 'down' })
    })
    // The program repeats the event; here one arrives every second for 10 minutes.
    for (let s = 0; s < 600; s++) {
      await handleAuthExpired({ reason: 'expired', code: 'AUTH_EXPIRED', terminal: false })
      await vi.advanceTimersByTimeAsync(1000)
    }
    const gaps = attempts.slice(1).map((t, i) => t - attempts[i])
    expect(gaps.slice(0, 7)).toEqual([5, 10, 20, 40, 80, 120, 120])
    expect(useAuthStore().isAuthenticated).toBe(true)
  })

  it.each(['device_removed', ' DEVICE_BLOCKED '])('code %j signs out without reconnecting', async (code) => {
    const bridge = installBridge()
    seedLogin()
    await handleAuthExpired({ reason: '', code, terminal: false })
    expect(useAuthStore().isAuthenticated).toBe(false)
    expect(bridge.app.StartTunnel).not.toHaveBeenCalled()
    expect(bridge.app.StopTunnel).toHaveBeenCalled()
    expect(bridge.requests).toEqual([])
  })

  it('a successful reconnect refreshes the token and connects with it', async () => {
    const bridge = installBridge()
    seedLogin()
    bridge.routes.set('POST /api/auth/refresh-token', () => reply(200, { data: { token: 'renewed' } }))
    bridge.routes.set('GET /api/client/profile', () => reply(200, { data: { virtualIp: '100.90.128.10', matchDomains: ['corp.internal'] } }))
    await handleAuthExpired({ code: 'TOKEN_EXPIRED' })
    expect(bridge.app.StartTunnel).toHaveBeenCalledWith(
      expect.objectContaining({ id: 'alice', endpoint: 'https://gw.example.test', userToken: 'renewed', matchDomains: ['corp.internal'], holepunch: true }),
    )
    expect(backoffMs(0)).toBe(5000)
  })
})

describe('token keep-alive', () => {
  it.each([
    ['expires in 9 min while connected: refreshed', 9, true, true],
    ['expires in 11 min: not yet', 11, true, false],
    ['already expired: left to the session check', -1, true, false],
    ['not connected: nothing', 9, false, false],
  ])('%s', async (_, minutes, connected, refreshed) => {
    const bridge = installBridge()
    seedLogin({ expiresAt: Date.now() + minutes * 60_000 })
    bridge.routes.set('POST /api/auth/refresh-token', () => reply(200, { token: 'kept' }))
    useTunnelStore().connected = connected
    await keepAliveTick()
    expect(useAuthStore().token).toBe(refreshed ? 'kept' : 'tok-1')
  })

  it('a failed keep-alive keeps the session and is retried after five minutes', async () => {
    const bridge = installBridge()
    seedLogin({ expiresAt: Date.now() + 9 * 60_000 })
    bridge.routes.set('POST /api/auth/refresh-token', () => reply(401, { message: 'no' }))
    useTunnelStore().connected = true
    const now = Date.now()
    await keepAliveTick(now)
    expect(useAuthStore().isAuthenticated).toBe(true)
    await keepAliveTick(now + 60_000)
    await keepAliveTick(now + 5 * 60_000)
    expect(bridge.requests.length).toBe(2)
    await flush()
  })
})
