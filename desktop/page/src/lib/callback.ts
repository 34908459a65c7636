// Reading the sign-in callback URL that the browser hands back through the norvan://
// scheme. The URL comes from outside (any program can open a norvan:// link), so every
// value is optional and nothing here trusts it.

export interface CallbackValues {
  code: string
  token: string
  refreshToken: string
  expiresIn: string
}

const MAX_URL = 8192

// The URL without blanks and one quote character at each end; '' when not ours.
export function normaliseCallback(raw: unknown): string {
  if (typeof raw !== 'string' || raw.length > MAX_URL) return ''
  let url = raw.trim()
  if (/^["']/.test(url)) url = url.slice(1)
  if (/["']$/.test(url)) url = url.slice(0, -1)
  return url.toLowerCase().startsWith('norvan://') ? url : ''
}

function fromParams(p: URLSearchParams): CallbackValues {
  return {
    code: p.get('code') ?? '',
    token: p.get('token') ?? '',
    refreshToken: p.get('refresh_token') ?? '',
    expiresIn: p.get('expires_in') ?? '',
  }
}

function byPattern(part: string): CallbackValues {
  const pick = (name: string) => {
    const m = new RegExp(`(?:^|[?&#])${name}=([^&#]*)`).exec(part)
    if (!m) return ''
    try {
      return decodeURIComponent(m[1].replace(/\+/g, ' '))
    } catch {
      return m[1]
    }
  }
  return { code: pick('code'), token: pick('token'), refreshToken: pick('refresh_token'), expiresIn: pick('expires_in') }
}

// The values from the query, or from the fragment when the query has neither a code nor a
// token.
export function parseCallback(url: string): CallbackValues {
  try {
    const u = new URL(url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, 'http://callback.invalid/'))
    const q = fromParams(u.searchParams)
    if (q.code || q.token) return q
    return fromParams(new URLSearchParams(u.hash.replace(/^#/, '')))
  } catch {
    const q = url.indexOf('?')
    const h = url.indexOf('#')
    const query = q >= 0 ? url.slice(q, h > q ? h : undefined) : ''
    const fromQuery = byPattern(query)
    if (fromQuery.code || fromQuery.token) return fromQuery
    return byPattern(h >= 0 ? url.slice(h) : '')
  }
}
