import { describe, expect, it } from 'vitest'
import { normaliseCallback, parseCallback } from '../../src/lib/callback'
import { base64url, challengeOf, makeVerifier } from '../../src/lib/pkce'
import { useAuthStore } from '../../src/stores/auth'
import { useSignInStore } from '../../src/stores/signin'
import { useToastStore } from '../../src/stores/toast'
import { GATEWAY, installBridge, reply } from './bridge'

describe('PKCE', () => {
  it('matches the RFC 7636 vector', async () => {
    expect(await challengeOf('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk')).toBe('E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM')
  })
  it('makes a verifier of 32 random bytes as 64 hexadecimal digits', () => {
    expect(makeVerifier((b) => b.fill(0xab))).toBe('ab'.repeat(32))
    expect(makeVerifier()).toMatch(/^[0-9a-f]{64}$/)
    expect(base64url(new Uint8Array([0xfb, 0xff]))).toBe('-_8')
  })
})

describe('callback URLs', () => {
  it.each([
    ['"NORVAN://auth-callback?code=abc"', 'NORVAN://auth-callback?code=abc'],
    ["  'norvan://x'  ", 'norvan://x'],
    ['https://evil.example/?code=1', ''],
    [42, ''],
    [`norvan://auth-callback?code=${'x'.repeat(9000)}`, ''],
  ])('normalises %j', (raw, want) => expect(normaliseCallback(raw)).toBe(want))

  it.each([
    ['norvan://auth-callback?code=c1&state=x', { code: 'c1', token: '' }],
    ['norvan://auth-callback#token=t1&refresh_token=r1&expires_in=600', { token: 't1', refreshToken: 'r1', expiresIn: '600' }],
    ['norvan://auth-callback?foo=1#code=c2', { code: 'c2' }],
    ['norvan://auth-callback?code=%E4%BD%A0', { code: '你' }],
    ['norvan://[bad-host/auth?code=c3', { code: 'c3' }],
    ['norvan://auth-callback?code=%ZZ', { code: '%ZZ' }],
    ['norvan://auth-callback', { code: '', token: '' }],
  ])('reads %s', (url, want) => expect(parseCallback(url)).toMatchObject(want))
})

function setup() {
  const bridge = installBridge()
  localStorage.setItem('norvan:desktop_config', JSON.stringify({ serverUrl: GATEWAY }))
  let exchanges = 0
  bridge.routes.set('POST /api/auth/client/exchange-token', async (req) => {
    exchanges++
    const body = req.data as Record<string, string>
    await new Promise((r) => setTimeout(r, 5))
    if (body.codeVerifier !== sessionStorage.getItem('norvan_pkce_verifier')) return reply(400, { message: 'PKCE 校验失败' })
    return reply(200, { data: { token: `tok-${body.code}`, refreshToken: 'r', expiresIn: 1200, userInfo: { username: 'alice', fullname: 'Alice' } } })
  })
  bridge.routes.set('GET /api/client/profile', () => reply(200, { data: { virtualIp: '100.90.128.10' } }))
  return { bridge, exchanges: () => exchanges }
}

describe('sign-in', () => {
  it('opens the login page with an S256 challenge of the stored verifier', async () => {
    const { bridge } = setup()
    const signin = useSignInStore()
    await signin.start(`${GATEWAY}///`)
    const url = new URL(bridge.app.OpenExternal.mock.calls[0][0] as string)
    expect(url.origin + url.pathname).toBe(`${GATEWAY}/login`)
    expect(url.searchParams.get('redirect_uri')).toBe('norvan://auth-callback')
    expect(url.searchParams.get('code_challenge_method')).toBe('S256')
    expect(url.searchParams.get('code_challenge')).toBe(await challengeOf(localStorage.getItem('norvan_pkce_verifier')!))
    expect(signin.phase).toBe('waiting_callback')
  })

  it.each([
    ['', '请输入接入网关地址（例如 https://ztna.example.com）'],
    ['ftp://gw', '接入网关地址必须以 http:// 或 https:// 开头'],
  ])('refuses the gateway %j', async (gw, text) => {
    const { bridge } = setup()
    await useSignInStore().start(gw)
    expect(bridge.app.OpenExternal).not.toHaveBeenCalled()
    expect(useToastStore().toasts.map((t) => t.text)).toEqual([text])
  })

  it('a browser that cannot be opened returns to idle with the reason', async () => {
    const { bridge } = setup()
    bridge.app.OpenExternal.mockRejectedValue(new Error('no browser'))
    const signin = useSignInStore()
    await signin.start(GATEWAY)
    expect(signin.phase).toBe('idle')
    expect(useToastStore().toasts[0].text).toBe('无法唤起浏览器: no browser')
  })

  it('exchanges a code once: replays and a second code during the exchange are ignored', async () => {
    const { exchanges } = setup()
    const signin = useSignInStore()
    await signin.start(GATEWAY)
    const first = signin.handleCallback('norvan://auth-callback?code=c1')
    const during = signin.handleCallback('norvan://auth-callback?code=c2')
    await Promise.all([first, during])
    await signin.handleCallback('"norvan://auth-callback?code=c1"')
    expect(exchanges()).toBe(1)
    const auth = useAuthStore()
    expect(auth.token).toBe('tok-c1')
    expect(auth.user?.fullname).toBe('Alice')
    expect(auth.tokenExpiresAt! - Date.now()).toBeGreaterThan(1100 * 1000)
    expect(localStorage.getItem('norvan_pkce_verifier')).toBeNull()
    expect(useToastStore().toasts.map((t) => t.text)).toContain('欢迎回来，Alice！设备安全认证通过')
  })

  it('a callback with no stored verifier does nothing and shows nothing', async () => {
    const { bridge, exchanges } = setup()
    await useSignInStore().handleCallback('norvan://auth-callback?code=stale')
    await useSignInStore().handleCallback('norvan://auth-callback#token=planted')
    expect(exchanges()).toBe(0)
    expect(bridge.requests).toEqual([])
    expect(useAuthStore().isAuthenticated).toBe(false)
    expect(useToastStore().toasts).toEqual([])
  })

  it('a token callback signs in with its lifetime', async () => {
    const { bridge } = setup()
    bridge.routes.set('GET /api/user/profile', () => reply(200, { data: { username: 'bob', name: 'Bob B' } }))
    const signin = useSignInStore()
    await signin.start(GATEWAY)
    await signin.handleCallback('norvan://auth-callback#token=t9&expires_in=600')
    const auth = useAuthStore()
    expect(auth.token).toBe('t9')
    expect(auth.user).toMatchObject({ username: 'bob', fullname: 'Bob B' })
    expect(Math.round((auth.tokenExpiresAt! - Date.now()) / 1000)).toBe(600)
    expect(useToastStore().toasts.map((t) => t.text)).toContain('欢迎回来，Bob B！设备授权成功')
  })

  it.each([
    ['a reply without token', reply(200, { data: { userInfo: {} } }), '授权服务未能签发会话凭据'],
    ['the server saw the code twice', reply(409, { message: '授权码正在处理中，请勿重复请求' }), null],
    ['an HTML error page', reply(500, '<html>boom</html>'), 'Request failed with status code 500'],
  ])('failure: %s', async (_, answer, toast) => {
    const { bridge } = setup()
    bridge.routes.set('POST /api/auth/client/exchange-token', () => answer)
    const signin = useSignInStore()
    await signin.start(GATEWAY)
    useToastStore().toasts = []
    await signin.handleCallback('norvan://auth-callback?code=x')
    expect(signin.phase).toBe('idle')
    expect(useAuthStore().isAuthenticated).toBe(false)
    expect(useToastStore().toasts.map((t) => t.text)).toEqual(toast ? [toast] : [])
  })

  it('a callback with neither code nor token fails with the fixed text; cancel drops the verifier', async () => {
    setup()
    const signin = useSignInStore()
    await signin.start(GATEWAY)
    useToastStore().toasts = []
    await signin.handleCallback('norvan://auth-callback?error=denied')
    expect(useToastStore().toasts.map((t) => t.text)).toEqual(['授权回调中未包含有效授权码'])
    signin.cancel()
    expect(localStorage.getItem('norvan_pkce_verifier')).toBeNull()
    expect(sessionStorage.getItem('norvan_pkce_verifier')).toBeNull()
  })

  it('collects a pending callback from the program', async () => {
    const { bridge } = setup()
    const signin = useSignInStore()
    await signin.start(GATEWAY)
    bridge.app.GetPendingAuthCallback.mockResolvedValueOnce('norvan://auth-callback?code=p1')
    await signin.collectPending()
    expect(useAuthStore().token).toBe('tok-p1')
  })
})
