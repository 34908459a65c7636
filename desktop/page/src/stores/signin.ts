// Sign-in through the system browser: the PKCE verifier, the login page of the control
// server, and the norvan:// callback with a code to exchange (or, from servers that issue
// it directly, a token). The view moves idle -> waiting_callback -> processing -> signed in,
// or back to idle on cancel or failure.
import { defineStore } from 'pinia'
import { EXCHANGE_ROUTE } from '../lib/api'
import { parseCallback, normaliseCallback } from '../lib/callback'
import { norvanAPI } from '../lib/bridge'
import { httpRequest, payloadOf, trimTrailingSlashes } from '../lib/http'
import { DEFAULT_TOKEN_LIFETIME_S, isHttpURL, lifetimeOf, nonEmptyText, record, seconds } from '../lib/net'
import { challengeOf, makeVerifier } from '../lib/pkce'
import { errorText, readText, removeKey, writeText } from '../lib/storage'
import { toUser, useAuthStore, VERIFIER_KEY } from './auth'
import { useConfigStore } from './config'
import { useToastStore } from './toast'

export type SignInPhase = 'idle' | 'waiting_callback' | 'processing'

export const CALLBACK_URI = 'norvan://auth-callback'

function storedVerifier(): string {
  return readText(VERIFIER_KEY, 'session') || readText(VERIFIER_KEY, 'local') || ''
}

function dropVerifier() {
  removeKey(VERIFIER_KEY, 'session')
  removeKey(VERIFIER_KEY, 'local')
}

// Texts the server gives when it sees the same code twice: the first exchange wins.
function isDuplicateCodeError(msg: string): boolean {
  return msg.includes('授权码正在处理中') || msg.includes('请勿重复请求')
}

export const useSignInStore = defineStore('signin', {
  state: () => ({
    phase: 'idle' as SignInPhase,
    loginUrl: '',
    handledCodes: [] as string[],
  }),
  actions: {
    // Checks and saves the gateway address; returns it, or '' after showing why not.
    takeGateway(raw: string): string {
      const toast = useToastStore()
      const gateway = trimTrailingSlashes(raw.trim())
      if (!gateway) {
        toast.error('请输入接入网关地址（例如 https://ztna.example.com）')
        return ''
      }
      if (!isHttpURL(gateway)) {
        toast.error('接入网关地址必须以 http:// 或 https:// 开头')
        return ''
      }
      useConfigStore().set('serverUrl', gateway)
      return gateway
    },

    async start(rawGateway: string): Promise<void> {
      const toast = useToastStore()
      const gateway = this.takeGateway(rawGateway)
      if (!gateway) return
      const verifier = makeVerifier()
      writeText(VERIFIER_KEY, verifier, 'session')
      writeText(VERIFIER_KEY, verifier, 'local')
      const challenge = await challengeOf(verifier)
      this.loginUrl =
        `${gateway}/login?redirect_uri=${encodeURIComponent(CALLBACK_URI)}` +
        `&code_challenge=${challenge}&code_challenge_method=S256`
      this.phase = 'waiting_callback'
      try {
        await norvanAPI().openExternal(this.loginUrl)
        toast.info('已拉起系统默认浏览器，请在统一门户完成登录')
      } catch (e) {
        this.phase = 'idle'
        toast.error(`无法唤起浏览器: ${errorText(e, '请检查网关配置')}`)
      }
    },

    reopen() {
      if (this.loginUrl) void norvanAPI().openExternal(this.loginUrl).catch(() => undefined)
    },

    cancel() {
      this.phase = 'idle'
      dropVerifier()
    },

    // Collects a callback the program kept while the page was not listening.
    async collectPending(): Promise<void> {
      if (this.phase === 'processing') return
      const url = await norvanAPI()
        .getPendingAuthCallback()
        .catch(() => '')
      if (url) await this.handleCallback(url)
    },

    async handleCallback(raw: unknown): Promise<void> {
      const url = normaliseCallback(raw)
      if (!url) return
      const values = parseCallback(url)
      if (this.phase === 'processing') return
      if (values.code && this.handledCodes.includes(values.code)) return
      // Only a sign-in this device started may finish: without its verifier a callback is
      // a stale or foreign one (any program can open a norvan:// link).
      const verifier = storedVerifier()
      if (!verifier && (values.code || values.token)) return
      if (values.code) this.handledCodes.push(values.code)
      this.phase = 'processing'
      const gateway = trimTrailingSlashes(useConfigStore().serverUrl.trim())
      if (gateway) useConfigStore().set('serverUrl', gateway)
      try {
        if (values.code) await this.exchangeCode(gateway, values.code, verifier)
        else if (values.token) await this.acceptToken(gateway, values)
        else throw new Error('授权回调中未包含有效授权码')
        this.phase = 'idle'
      } catch (e) {
        this.phase = 'idle'
        const msg = errorText(e, '')
        if (isDuplicateCodeError(msg)) return
        useToastStore().error(msg || '授权验证失败，请重试')
      }
    },

    async exchangeCode(gateway: string, code: string, verifier: string) {
      const info = await norvanAPI()
        .getDeviceInfo()
        .catch(() => ({}) as Record<string, string>)
      const res = await httpRequest({
        method: 'POST',
        url: EXCHANGE_ROUTE,
        baseURL: gateway,
        data: {
          code,
          codeVerifier: verifier,
          deviceName: info.deviceName ?? '',
          osName: info.osName ?? '',
          osVersion: info.osVersion ?? '',
          osArch: info.osArch ?? '',
          deviceFingerprint: info.deviceFingerprint ?? '',
        },
        timeoutMs: 10000,
      })
      const p = record(payloadOf(res.data))
      const token = nonEmptyText(p.token)
      if (!token) throw new Error('授权服务未能签发会话凭据')
      const user = toUser(p.userInfo) ?? toUser({})!
      user.username ||= 'user'
      user.fullname ||= user.username
      useAuthStore().setLogin(token, user, nonEmptyText(p.refreshToken), lifetimeOf(p))
      dropVerifier()
      useToastStore().success(`欢迎回来，${user.fullname}！设备安全认证通过`)
      void norvanAPI().focusWindow().catch(() => undefined)
    },

    async acceptToken(gateway: string, values: { token: string; refreshToken: string; expiresIn: string }) {
      let profile: Record<string, unknown> = {}
      if (isHttpURL(gateway)) {
        try {
          const res = await httpRequest({
            url: '/api/user/profile',
            baseURL: gateway,
            headers: { Authorization: `Bearer ${values.token}` },
            timeoutMs: 8000,
          })
          profile = record(payloadOf(res.data))
        } catch (e) {
          console.warn('user profile:', e)
        }
      }
      const user = toUser(profile)!
      user.username ||= 'user'
      user.fullname ||= nonEmptyText(profile.name) ?? '组织成员'
      useAuthStore().setLogin(values.token, user, values.refreshToken || undefined, seconds(values.expiresIn, DEFAULT_TOKEN_LIFETIME_S))
      dropVerifier()
      useToastStore().success(`欢迎回来，${user.fullname}！设备授权成功`)
      void norvanAPI().focusWindow().catch(() => undefined)
    },
  },
})
