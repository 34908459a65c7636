// The page's reactions to the program's events and to time: self-healing after the
// daemon reports an ended sign-in (with back-off), the token keep-alive, quick connect from
// the tray, and the connect switch shared by the main window and the compact panel.
import { useAuthStore } from '../stores/auth'
import { useConfigStore } from '../stores/config'
import { useToastStore } from '../stores/toast'
import { useTunnelStore } from '../stores/tunnel'
import { norvanAPI } from './bridge'
import { statusOf } from './http'
import { record } from './net'
import { errorText } from './storage'

export const TERMINAL_CODES = ['DEVICE_BLOCKED', 'DEVICE_REMOVED', 'INVALID_PUBLIC_KEY', 'INVALID_DEVICE_FINGERPRINT', 'DEVICE_QUOTA_EXCEEDED']
export const CREDENTIALS_EXPIRED = '登录凭据已失效，请重新登录'

// The lock after the n-th failure in a row: 5 s doubling up to 2 minutes.
export function backoffMs(failures: number): number {
  return Math.min(5000 * 2 ** (Math.max(failures, 1) - 1), 120_000)
}

export interface AuthExpiredEvent {
  reason?: unknown
  code?: unknown
  terminal?: unknown
}

export function isTerminal(ev: AuthExpiredEvent): boolean {
  if (ev.terminal === true) return true
  return typeof ev.code === 'string' && TERMINAL_CODES.includes(ev.code.trim().toUpperCase())
}

// Self-healing state: the lock and the count of failures in a row.
export const healing = {
  locked: false,
  failures: 0,
  timer: null as ReturnType<typeof setTimeout> | null,
}

function unlockAfter(ms: number) {
  if (healing.timer) clearTimeout(healing.timer)
  healing.timer = setTimeout(() => {
    healing.locked = false
    healing.timer = null
  }, ms)
}

export function resetHealing() {
  if (healing.timer) clearTimeout(healing.timer)
  healing.timer = null
  healing.locked = false
  healing.failures = 0
}

export async function handleAuthExpired(payload: unknown): Promise<void> {
  const auth = useAuthStore()
  const tunnel = useTunnelStore()
  const toast = useToastStore()
  if (!auth.isAuthenticated || healing.locked) return
  healing.locked = true
  const ev = record(payload) as AuthExpiredEvent
  if (isTerminal(ev)) {
    toast.error(typeof ev.reason === 'string' && ev.reason ? ev.reason : '设备安全访问已被限制，请联系管理员')
    await tunnel.disconnect().catch(() => undefined)
    auth.logout()
    resetHealing()
    return
  }
  let ok = false
  try {
    if (await tunnel.reconnectTunnel()) {
      ok = true
      toast.success('网络认证会话已无感续期并自动恢复')
    } else {
      toast.warning('网络连接已断开，正在等待自动恢复...')
    }
  } catch (e) {
    const status = statusOf(e) ?? (record(e).status as number | undefined)
    if (status === 401 || status === 403) {
      toast.error('网络认证会话已过期，请重新登录')
      auth.logout()
    } else if (healing.failures === 0) {
      toast.warning('网络连接出现异常，正在等待恢复...')
    } else {
      console.warn('self-healing failed:', e)
    }
  }
  if (ok || !auth.isAuthenticated) healing.failures = 0
  else healing.failures++
  unlockAfter(backoffMs(healing.failures))
}

// The browser came back online: try again at once.
export function onBrowserOnline() {
  resetHealing()
}

const KEEPALIVE_PERIOD_MS = 60_000
const KEEPALIVE_MIN_GAP_MS = 5 * 60_000
const KEEPALIVE_WINDOW_MS = 10 * 60_000
let lastKeepAlive = 0

export function resetKeepAlive() {
  lastKeepAlive = 0
}

// One keep-alive step: refreshes a token that expires within ten minutes while connected.
export async function keepAliveTick(now: number = Date.now()): Promise<void> {
  const auth = useAuthStore()
  const tunnel = useTunnelStore()
  const exp = auth.tokenExpiresAt
  if (!tunnel.connected || !auth.token || exp === null) return
  if (now - lastKeepAlive < KEEPALIVE_MIN_GAP_MS) return
  if (exp <= now || exp - now > KEEPALIVE_WINDOW_MS) return
  lastKeepAlive = now
  try {
    await auth.refreshAuthToken({ noLogout: true })
  } catch (e) {
    console.warn('token keep-alive:', e)
  }
}

export function startKeepAlive(): () => void {
  const t = setInterval(() => void keepAliveTick(), KEEPALIVE_PERIOD_MS)
  return () => clearInterval(t)
}

// The switch turned on. `compact` says whether the compact panel asked (which then opens
// the settings where the user can act).
export async function switchOn(compact: boolean): Promise<void> {
  const auth = useAuthStore()
  const config = useConfigStore()
  const tunnel = useTunnelStore()
  const toast = useToastStore()
  if (!config.serverUrl) {
    toast.error('未配置安全接入网关地址，请先在设置中填写控制面 URL')
    return
  }
  if (!auth.user || !auth.isAuthenticated) {
    toast.error('请先完成身份认证')
    if (compact) void norvanAPI().openPreferences('general').catch(() => undefined)
    return
  }
  const token = await auth.ensureValidToken()
  if (!token) {
    if (auth.isAuthenticated) auth.logout()
    toast.error(CREDENTIALS_EXPIRED)
    if (compact) void norvanAPI().openPreferences('general').catch(() => undefined)
    return
  }
  try {
    await tunnel.connect({
      id: auth.user?.username,
      endpoint: config.serverUrl,
      userToken: token,
      mtu: config.mtu,
      ...(config.dnsOverride ? { dns: config.primaryDns } : {}),
      forceRelay: config.forceRelay,
    })
  } catch (e) {
    toast.error(errorText(e, '连接失败'))
  }
}

export async function switchOff(): Promise<void> {
  try {
    await useTunnelStore().disconnect()
  } catch (e) {
    useToastStore().error(errorText(e, '断开失败'))
  }
}

export async function quickConnect(): Promise<void> {
  const auth = useAuthStore()
  const config = useConfigStore()
  const toast = useToastStore()
  if (!auth.user || !auth.isAuthenticated || !config.serverUrl) {
    void norvanAPI().openPreferences('general').catch(() => undefined)
    return
  }
  const token = await auth.ensureValidToken()
  if (!token) {
    if (auth.isAuthenticated) auth.logout()
    toast.error(CREDENTIALS_EXPIRED)
    void norvanAPI().openPreferences('general').catch(() => undefined)
    return
  }
  try {
    await useTunnelStore().connect({ id: auth.user?.username, endpoint: config.serverUrl, userToken: token })
  } catch (e) {
    toast.error(errorText(e, '连接失败'))
  }
}

// Starts the daemon on the user's request and says how it went (the compact panel has
// shorter texts).
export async function startDaemon(compact: boolean): Promise<void> {
  const toast = useToastStore()
  try {
    const r = await norvanAPI().ensureDaemon()
    if (r.success) toast.success(compact ? '安全核心服务已就绪' : '安全网络核心服务已成功就绪')
    else toast.warning(r.message || (compact ? '请检查管理员权限' : '安全核心服务启动未完成，请检查权限'))
  } catch (e) {
    toast.error(errorText(e, compact ? '拉起失败' : '启动服务异常'))
  }
}
