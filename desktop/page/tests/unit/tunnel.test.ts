import { afterEach, describe, expect, it, vi } from 'vitest'
import { switchOn } from '../../src/lib/session'
import { useAuthStore } from '../../src/stores/auth'
import { useToastStore } from '../../src/stores/toast'
import { BLOCKED_TEXT, useTunnelStore } from '../../src/stores/tunnel'
import { GATEWAY, installBridge, reply, seedLogin } from './bridge'

const online = (status: unknown) => ({ status, online: true, socketPath: '/var/run/norvan.sock' })
const connected = (extra: Record<string, unknown> = {}) => ({ connected: true, registered: true, terminated: false, ...extra })

afterEach(() => {
  useTunnelStore().stopDurationTimer()
  vi.useRealTimers()
})

describe('status to store', () => {
  it.each([
    ['offline', { status: null, online: false, socketPath: '/s' }, 'Disconnected', ''],
    ['connected and registered', online(connected()), 'Connected', ''],
    ['connected, not registered', online({ connected: true, registered: false }), 'Connecting', ''],
    ['terminated', online({ connected: false, terminated: true }), 'Error', '连接已被安全网关终止，请检查设备配置后重试'],
    ['client error', online({ connected: false, error: { code: 'X', message: '设备被拒绝' } }), 'Error', '设备被拒绝'],
    ['nothing', online({}), 'Disconnected', ''],
    ['junk status', online('<html>'), 'Disconnected', ''],
    ['wrong types', online({ connected: 'yes', registered: 1, peers: [1], networkSettings: 'x' }), 'Disconnected', ''],
  ])('%s', (_, event, statusText, message) => {
    installBridge()
    const tunnel = useTunnelStore()
    tunnel.setDaemonStatus(event as never)
    expect(tunnel.statusText).toBe(statusText)
    expect(tunnel.errorMessage).toBe(message)
  })

  it('tunnel address: first IPv4 address, else the remote address, else tunnelIP', () => {
    installBridge()
    const tunnel = useTunnelStore()
    tunnel.setDaemonStatus(online(connected({ networkSettings: { ipv4_addresses: ['100.90.128.10'], tunnel_remote_address: '1.2.3.4' } })))
    expect(tunnel.tunnelIP).toBe('100.90.128.10')
    tunnel.setDaemonStatus(online(connected({ networkSettings: { tunnel_remote_address: '1.2.3.4' } })))
    expect(tunnel.tunnelIP).toBe('1.2.3.4')
    tunnel.setDaemonStatus(online(connected({ networkSettings: {}, tunnelIP: '5.6.7.8' })))
    expect(tunnel.tunnelIP).toBe('5.6.7.8')
  })

  it('traffic: the first sample is the baseline; totals and rates follow; a counter restart re-bases', () => {
    installBridge()
    const tunnel = useTunnelStore()
    const t0 = 1_000_000
    tunnel.setDaemonStatus(online(connected({ txBytes: 5000, rxBytes: 9000 })), t0)
    expect([tunnel.txBytes, tunnel.uploadSpeed]).toEqual([0, 0])
    tunnel.setDaemonStatus(online(connected({ txBytes: 7000, rxBytes: 9500 })), t0 + 1000)
    expect([tunnel.txBytes, tunnel.uploadSpeed, tunnel.rxBytes, tunnel.downloadSpeed]).toEqual([2000, 2000, 500, 500])
    tunnel.setDaemonStatus(online(connected({ txBytes: 11000, rxBytes: 9500 })), t0 + 3000)
    expect([tunnel.txBytes, tunnel.uploadSpeed, tunnel.downloadSpeed]).toEqual([6000, 2000, 0])
    tunnel.setDaemonStatus(online(connected({ txBytes: 100, rxBytes: 50 })), t0 + 4000)
    expect([tunnel.txBytes, tunnel.uploadSpeed, tunnel.rxBytes]).toEqual([0, 0, 0])
    tunnel.setDaemonStatus(online({ connected: false }), t0 + 5000)
    expect([tunnel.txBytes, tunnel.durationSeconds, tunnel.statusText]).toEqual([0, 0, 'Disconnected'])
  })

  it('the duration counts seconds while connected and stops when not', async () => {
    vi.useFakeTimers()
    installBridge()
    const tunnel = useTunnelStore()
    tunnel.setDaemonStatus(online(connected()))
    await vi.advanceTimersByTimeAsync(3000)
    tunnel.setDaemonStatus(online(connected()))
    expect(tunnel.durationSeconds).toBe(3)
    tunnel.setDaemonStatus({ online: false, status: null })
    await vi.advanceTimersByTimeAsync(3000)
    expect(tunnel.durationSeconds).toBe(0)
  })
})

describe('connect', () => {
  it('sends the options with the profile\'s domains and remembers them without the token', async () => {
    const bridge = installBridge()
    seedLogin()
    bridge.routes.set('GET /api/user/profile', () => reply(200, { data: { username: 'alice' } }))
    bridge.routes.set('GET /api/client/profile', (req) => {
      expect(req.url).toContain('diskEncrypted=true&firewallEnabled=false')
      return reply(200, { data: { virtualIp: '100.90.128.10', allowedIps: ['10.51.0.0/16', 7], dns: ['100.96.128.1'], matchDomains: ['corp.internal', ''] } })
    })
    await switchOn(false)
    expect(bridge.app.StartTunnel).toHaveBeenCalledWith({
      id: 'alice', endpoint: GATEWAY, userToken: 'tok-1', mtu: 1420, dns: '1.1.1.1',
      forceRelay: false, splitTunnel: true, bypassLan: true, holepunch: true, matchDomains: ['corp.internal'],
    })
    expect(JSON.parse(localStorage.getItem('norvan:last_connect_options')!)).not.toHaveProperty('userToken')
    expect(JSON.parse(localStorage.getItem('norvan:allowed_ips')!)).toEqual(['10.51.0.0/16'])
    expect(useTunnelStore().statusText).toBe('Connecting')
  })

  it.each([
    ['a blocked device', () => reply(200, { data: { isBlocked: true } }), BLOCKED_TEXT],
    ['an unreachable gateway', () => reply(502, '<html>'), `无法连接安全接入网关 (${GATEWAY})，请检查物理网络设置及网关地址`],
    ['an empty profile', () => reply(200, {}), `无法连接安全接入网关 (${GATEWAY})，请检查物理网络设置及网关地址`],
  ])('%s: Error with the fixed text, no connect', async (_, profile, text) => {
    const bridge = installBridge()
    seedLogin()
    bridge.routes.set('GET /api/user/profile', () => reply(200, { data: { username: 'alice' } }))
    bridge.routes.set('GET /api/client/profile', profile)
    await switchOn(false)
    expect(bridge.app.StartTunnel).not.toHaveBeenCalled()
    expect(useTunnelStore().statusText).toBe('Error')
    expect(useTunnelStore().errorMessage).toBe(text)
    expect(useToastStore().toasts.map((t) => t.text)).toEqual([text])
    // The next status (a daemon that is simply not connected) keeps the reason shown.
    useTunnelStore().setDaemonStatus(online({ connected: false }))
    expect(useTunnelStore().connectError).toBe(text)
  })

  it('the daemon refusing shows its text', async () => {
    const bridge = installBridge()
    seedLogin()
    bridge.routes.set('GET /api/user/profile', () => reply(200, { data: { username: 'alice' } }))
    bridge.routes.set('GET /api/client/profile', () => reply(200, { data: { virtualIp: 'x' } }))
    bridge.app.StartTunnel.mockRejectedValue('无法连接到安全网络守护进程')
    await switchOn(false)
    expect(useTunnelStore().errorMessage).toBe('无法连接到安全网络守护进程')
  })

  it.each([
    ['no gateway', () => installBridge(), '未配置安全接入网关地址，请先在设置中填写控制面 URL', false],
    ['signed out', () => {
      installBridge()
      localStorage.setItem('norvan:desktop_config', JSON.stringify({ serverUrl: GATEWAY }))
    }, '请先完成身份认证', true],
  ])('switch with %s', async (_, prepare, text, opensPreferences) => {
    prepare()
    await switchOn(true)
    expect(useToastStore().toasts.map((t) => t.text)).toEqual([text])
    expect(window.go!.main!.App!.StartTunnel).not.toHaveBeenCalled()
    expect((window.go!.main!.App!.OpenPreferences as ReturnType<typeof vi.fn>).mock.calls.length > 0).toBe(opensPreferences)
  })

  it('an expired session at the switch signs out with the fixed text', async () => {
    const bridge = installBridge()
    seedLogin({ expiresAt: Date.now() - 1000 })
    bridge.routes.set('POST /api/auth/refresh-token', () => reply(401, { message: 'gone' }))
    await switchOn(false)
    expect(useAuthStore().isAuthenticated).toBe(false)
    expect(useToastStore().toasts.map((t) => t.text)).toEqual(['登录凭据已失效，请重新登录'])
  })

  it('sign-out clears the session, the verifier, the remembered options and the profile', () => {
    const bridge = installBridge()
    seedLogin()
    for (const k of ['norvan:last_connect_options', 'norvan:allowed_ips', 'norvan:match_domains', 'norvan:assigned_ip', 'norvan:dns_servers', 'norvan_pkce_verifier'])
      localStorage.setItem(k, '[]')
    sessionStorage.setItem('norvan_pkce_verifier', 'v')
    useAuthStore().logout()
    expect(Object.keys(localStorage)).toEqual(['norvan:desktop_config'])
    expect(sessionStorage.length).toBe(0)
    expect(bridge.app.GetPendingAuthCallback).toHaveBeenCalled()
  })
})
