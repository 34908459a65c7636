import { mount } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { describe, expect, it } from 'vitest'
import LoginView from '../../src/views/LoginView.vue'
import LogsView from '../../src/views/LogsView.vue'
import NetworkView from '../../src/views/NetworkView.vue'
import PeersView from '../../src/views/PeersView.vue'
import { useAuthStore } from '../../src/stores/auth'
import { useConfigStore } from '../../src/stores/config'
import { useTunnelStore } from '../../src/stores/tunnel'
import { flush, installBridge, seedLogin } from './bridge'

const plugins = () => ({ global: { plugins: [getActivePinia()!] } })

describe('views', () => {
  it('sign-in without branding: the default title and the built-in logo, also after a branding logo fails', async () => {
    installBridge()
    const w = mount(LoginView, plugins())
    expect(w.find('.login-title').text()).toBe('零信任安全访问')
    const builtIn = w.find('img.logo').attributes('src')
    useAuthStore().branding = { global: { logo_url: '/logo.png', org_name: 'ACME' }, client: { network_name: '', notice_text: '', support_url: '', support_contact: '' } }
    useConfigStore().serverUrl = 'https://gw.example.test/'
    await flush()
    expect(w.find('.login-title').text()).toBe('ACME')
    expect(w.find('img.logo').attributes('src')).toBe('https://gw.example.test/logo.png')
    await w.find('img.logo').trigger('error')
    expect(w.find('img.logo').attributes('src')).toBe(builtIn)
  })

  it('keeps the last 1000 of 1200 log entries', async () => {
    const bridge = installBridge()
    const entries = Array.from({ length: 1200 }, (_, i) => ({ id: i, timestamp: '2026-01-01T10:00:00Z', level: i % 2 ? 'warn' : 'info', message: `line ${i}` }))
    bridge.app.GetLogs.mockResolvedValue(entries)
    const w = mount(LogsView, plugins())
    await flush()
    await flush()
    expect(w.find('[data-test=log-count]').text()).toBe('缓存容量: 1000 / 1000 条')
    expect(w.findAll('.log-line')[0].text()).toContain('line 200')
    await w.find('[data-test=log-search]').setValue('LINE 1199')
    expect(w.findAll('.log-line').map((l) => l.find('.log-level').text())).toEqual(['WARN'])
    w.unmount()
  })

  it('a primary DNS of 1.1.1 is marked as an error and still saved', async () => {
    installBridge()
    const w = mount(NetworkView, plugins())
    await w.find('[data-test=primary-dns]').setValue('1.1.1')
    expect(w.find('[data-test=primary-dns]').classes()).toContain('invalid')
    expect(JSON.parse(localStorage.getItem('norvan:desktop_config')!).primaryDns).toBe('1.1.1')
  })

  it('split-mode routes while connected: networks and host routes apart', async () => {
    const bridge = installBridge()
    bridge.app.GetRoutingRules.mockResolvedValue({ mode: 'split', includedRoutes: ['10.0.0.0/8', '10.1.2.3/32', '0.0.0.0/0'] })
    useTunnelStore().setDaemonStatus({ online: true, status: { connected: true, registered: true } })
    const w = mount(NetworkView, plugins())
    await flush()
    await flush()
    expect(w.find('[data-test=routed-networks]').text()).toBe('10.0.0.0/8')
    expect(w.find('[data-test=host-routes]').text()).toBe('10.1.2.3')
    bridge.app.GetRoutingRules.mockResolvedValue({ error: 'x' })
    await w.find('[data-test=refresh-routes]').trigger('click')
    await flush()
    expect(w.find('[data-test=routes-error]').text()).toBe('内核守护进程返回的路由策略数据结构异常')
    useTunnelStore().stopDurationTimer()
  })

  it('a site with an RTT of 95,000,000 ns shows 95 ms in the warning colour', async () => {
    installBridge()
    seedLogin()
    const tunnel = useTunnelStore()
    tunnel.setDaemonStatus({
      online: true,
      status: { connected: true, registered: true, peers: { 7: { siteId: 7, name: '', connected: true, rtt: 95_000_000, isRelay: true } } },
    })
    const w = mount(PeersView, plugins())
    const cell = w.find('[data-test=latency]')
    expect(cell.text()).toBe('95 ms')
    expect(cell.classes()).toContain('lat-warning')
    expect(w.find('[data-site="7"]').text()).toContain('Site #7')
    expect(w.find('[data-site="7"]').text()).toContain('中继代理')
    tunnel.stopDurationTimer()
  })
})
