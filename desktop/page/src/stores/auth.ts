// The signed-in user: session token, refresh token and expiry, the user's record, and the
// organisation's branding. Saved under "norvan:desktop_auth" and "norvan:desktop_branding".
// Token refresh, the session check and the usable-token rule live here; each runs at most
// once at a time and concurrent callers share its result.
import { defineStore } from 'pinia'
import { apiRequest, REFRESH_ROUTE } from '../lib/api'
import { norvanAPI } from '../lib/bridge'
import { httpRequest, payloadOf, statusOf, trimTrailingSlashes } from '../lib/http'
import { DEFAULT_TOKEN_LIFETIME_S, isHttpURL, isOffline, lifetimeOf, nonEmptyText, OFFLINE_TEXT, record } from '../lib/net'
import { isRecord, readJSON, removeKey, text, writeJSON } from '../lib/storage'
import { pageUserAgent } from '../lib/version'
import { useConfigStore } from './config'
import { NETWORK_PROFILE_KEYS, useTunnelStore } from './tunnel'

export const AUTH_KEY = 'norvan:desktop_auth'
export const BRANDING_KEY = 'norvan:desktop_branding'
export const VERIFIER_KEY = 'norvan_pkce_verifier'
export const LAST_OPTIONS_KEY = 'norvan:last_connect_options'

export interface User {
  id: string
  username: string
  fullname: string
  email: string
  providerId: string
}

export interface Branding {
  global: { logo_url: string; org_name: string }
  client: { network_name: string; notice_text: string; support_url: string; support_contact: string }
}

export type SessionCheck = 'valid' | 'invalid' | 'unknown'

interface AuthState {
  token: string
  refreshToken: string
  tokenExpiresAt: number | null
  user: User | null
  branding: Branding | null
}

export function toUser(v: unknown): User | null {
  if (!isRecord(v)) return null
  const s = (k: string) => (typeof v[k] === 'string' ? (v[k] as string) : typeof v[k] === 'number' ? String(v[k]) : '')
  return { id: s('id'), username: s('username'), fullname: s('fullname'), email: s('email'), providerId: s('providerId') }
}

export function toBranding(v: unknown): Branding | null {
  if (!isRecord(v)) return null
  const g = record(v.global)
  const c = record(v.client)
  return {
    global: { logo_url: text(g.logo_url), org_name: text(g.org_name) },
    client: {
      network_name: text(c.network_name),
      notice_text: text(c.notice_text),
      support_url: text(c.support_url),
      support_contact: text(c.support_contact),
    },
  }
}

function loadAuth(): Pick<AuthState, 'token' | 'refreshToken' | 'tokenExpiresAt' | 'user'> {
  const s = readJSON(AUTH_KEY)
  const r = isRecord(s) ? s : {}
  const expires = r.tokenExpiresAt
  return {
    token: text(r.token),
    refreshToken: text(r.refreshToken),
    tokenExpiresAt: typeof expires === 'number' && Number.isFinite(expires) ? expires : null,
    user: toUser(r.user),
  }
}

// Error thrown by the refresh with the reply's status, so callers can tell 401/403 apart.
export class AuthFailure extends Error {
  status?: number
  constructor(message: string, status?: number) {
    super(message)
    this.status = status
  }
}

let refreshing: Promise<string> | null = null
let validating: Promise<SessionCheck> | null = null

export const useAuthStore = defineStore('auth', {
  state: (): AuthState => ({ ...loadAuth(), branding: toBranding(readJSON(BRANDING_KEY)) }),
  getters: {
    isAuthenticated: (s) => s.token !== '',
    displayName: (s) => s.user?.fullname || s.user?.username || '',
  },
  actions: {
    persist() {
      writeJSON(AUTH_KEY, {
        token: this.token,
        refreshToken: this.refreshToken,
        tokenExpiresAt: this.tokenExpiresAt,
        user: this.user,
      })
    },

    // Another window of the page changed the session.
    reloadFromStorage() {
      Object.assign(this, loadAuth())
    },

    setLogin(token: string, user: User | null, refreshToken?: string, lifetimeSeconds?: number) {
      this.token = token
      if (user) this.user = user
      if (refreshToken) this.refreshToken = refreshToken
      if (lifetimeSeconds && lifetimeSeconds > 0) this.tokenExpiresAt = Date.now() + lifetimeSeconds * 1000
      this.persist()
      useTunnelStore()
        .prepareNetworkConfig(token)
        .catch((e) => console.warn('network profile:', e))
    },

    logout() {
      removeKey(AUTH_KEY)
      removeKey(VERIFIER_KEY, 'session')
      removeKey(VERIFIER_KEY, 'local')
      removeKey(LAST_OPTIONS_KEY)
      norvanAPI()
        .getPendingAuthCallback()
        .catch(() => '')
      for (const key of NETWORK_PROFILE_KEYS) removeKey(key)
      useTunnelStore().clearNetworkProfile()
      this.token = ''
      this.refreshToken = ''
      this.tokenExpiresAt = null
      this.user = null
    },

    baseURL(): string {
      return trimTrailingSlashes(useConfigStore().serverUrl.trim())
    },

    // Gets a new session token with the refresh token; one refresh at a time.
    refreshAuthToken(opts: { noLogout?: boolean } = {}): Promise<string> {
      if (!refreshing) {
        refreshing = this.doRefresh(opts).finally(() => {
          refreshing = null
        })
      }
      return refreshing
    },

    async doRefresh(opts: { noLogout?: boolean }): Promise<string> {
      const signOut = () => {
        if (!opts.noLogout) this.logout()
      }
      if (isOffline()) throw new AuthFailure(OFFLINE_TEXT)
      const refreshToken = this.refreshToken
      if (!refreshToken) {
        signOut()
        throw new AuthFailure('缺少有效刷新令牌')
      }
      const base = this.baseURL()
      if (!base) {
        signOut()
        throw new AuthFailure('未配置网关服务地址')
      }
      const ua = pageUserAgent()
      let payload: Record<string, unknown>
      try {
        const res = await httpRequest({
          method: 'POST',
          url: REFRESH_ROUTE,
          baseURL: base,
          data: { refreshToken },
          headers: { 'Content-Type': 'application/json', 'User-Agent': ua, 'X-User-Agent': ua, 'X-Refresh-Token': refreshToken },
          timeoutMs: 10000,
        })
        payload = record(payloadOf(res.data))
      } catch (e) {
        const status = statusOf(e)
        if (status === 401 || status === 403) signOut()
        throw e
      }
      const token = nonEmptyText(payload.token)
      if (!token) {
        signOut()
        throw new AuthFailure('服务端未返回有效会话令牌')
      }
      this.token = token
      this.refreshToken = nonEmptyText(payload.refreshToken) ?? this.refreshToken
      this.tokenExpiresAt = Date.now() + lifetimeOf(payload) * 1000
      this.persist()
      norvanAPI()
        .updateUserToken(token)
        .catch((e) => console.warn('updateUserToken:', e))
      return token
    },

    validateSession(): Promise<SessionCheck> {
      if (!validating) {
        validating = this.doValidate().finally(() => {
          validating = null
        })
      }
      return validating
    },

    async doValidate(): Promise<SessionCheck> {
      if (!this.token) return 'invalid'
      try {
        const res = await apiRequest({ url: '/api/user/profile', timeoutMs: 8000 })
        const p = payloadOf(res.data)
        if (!isRecord(p) || Object.keys(p).length === 0) return 'unknown'
        if (this.user) {
          const fullname = nonEmptyText(p.fullname) ?? nonEmptyText(p.name) ?? nonEmptyText(p.username) ?? this.user.fullname
          const email = typeof p.email === 'string' ? p.email : this.user.email
          if (fullname !== this.user.fullname || email !== this.user.email) {
            this.user = { ...this.user, fullname, email }
            this.persist()
          }
        }
        return 'valid'
      } catch (e) {
        const status = statusOf(e) ?? (e instanceof AuthFailure ? e.status : undefined)
        if (status === 401 || status === 403) {
          if (this.token) this.logout()
          return 'invalid'
        }
        return 'unknown'
      }
    },

    // A token fit to hand to the daemon, or '' (the session has ended).
    async ensureValidToken(): Promise<string> {
      if (!this.token) return ''
      const expires = this.tokenExpiresAt
      if (expires !== null && expires - Date.now() < 60_000) {
        if (!this.refreshToken) {
          this.logout()
          return ''
        }
        try {
          return await this.refreshAuthToken()
        } catch (e) {
          const status = statusOf(e)
          if (status === 401 || status === 403) {
            if (this.token) this.logout()
            return ''
          }
        }
      }
      const check = await this.validateSession()
      if (check === 'valid') return this.token
      if (check === 'invalid') {
        if (this.token) this.logout()
        return ''
      }
      const exp = this.tokenExpiresAt
      if (this.token && (exp === null || exp > Date.now())) return this.token
      if (this.token) this.logout()
      return ''
    },

    async fetchBranding(url?: string): Promise<void> {
      const base = trimTrailingSlashes((url ?? useConfigStore().serverUrl).trim())
      if (!isHttpURL(base)) return
      try {
        const res = await httpRequest({ url: '/api/public/branding', baseURL: base, timeoutMs: 5000 })
        const b = toBranding(payloadOf(res.data))
        if (!b) return
        this.branding = b
        writeJSON(BRANDING_KEY, b)
      } catch (e) {
        console.warn('branding:', e)
      }
    },
  },
})

export { DEFAULT_TOKEN_LIFETIME_S }
