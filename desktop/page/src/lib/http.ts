// The page's HTTP client. The page never talks to the network itself: every request goes
// through the program's `HttpRequest`, which is free of the browser's cross-origin rules.
// Replies of 400 and more become `HttpError`s carrying the status and the body.
import { norvanAPI } from './bridge'
import { errorText, isRecord } from './storage'
import { pageUserAgent } from './version'

export const HTTP_BRIDGE_NOT_READY = '原生 HTTP 桥接尚未就绪'
export const NETWORK_ERROR = '网络连接异常'

export class HttpError extends Error {
  status: number
  body: unknown
  constructor(message: string, status: number, body: unknown = undefined) {
    super(message)
    this.name = 'HttpError'
    this.status = status
    this.body = body
  }
}

export function statusOf(e: unknown): number | undefined {
  return e instanceof HttpError ? e.status : undefined
}

export interface RequestOptions {
  method?: string
  url: string
  baseURL?: string
  params?: Record<string, unknown>
  data?: unknown
  headers?: Record<string, string>
  timeoutMs?: number
}

export interface HttpResponse<T = unknown> {
  status: number
  data: T
}

export function trimTrailingSlashes(s: string): string {
  return s.replace(/\/+$/, '')
}

export function isAbsoluteURL(url: string): boolean {
  return /^[a-z][a-z0-9+.-]*:/i.test(url)
}

export function buildURL(url: string, baseURL?: string, params?: Record<string, unknown>): string {
  let full = url
  if (!isAbsoluteURL(url) && baseURL) full = `${trimTrailingSlashes(baseURL)}/${url.replace(/^\/+/, '')}`
  const pairs = Object.entries(params ?? {}).filter(([, v]) => v !== null && v !== undefined)
  if (pairs.length) {
    const query = pairs.map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`).join('&')
    full += (full.includes('?') ? '&' : '?') + query
  }
  return full
}

function bodyOf(data: unknown): unknown {
  if (typeof data !== 'string') return data
  try {
    return JSON.parse(data)
  } catch {
    return data
  }
}

// The server's payload: the reply's `data` member, or the reply itself without one.
export function payloadOf(body: unknown): unknown {
  if (isRecord(body) && 'data' in body && body.data !== undefined) return body.data
  return body
}

function withTimeout<T>(p: Promise<T>, ms: number | undefined): Promise<T> {
  if (!ms) return p
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new HttpError(`请求超时 (${Math.round(ms / 1000)}s)`, 0)), ms)
    p.then(
      (v) => {
        clearTimeout(timer)
        resolve(v)
      },
      (e) => {
        clearTimeout(timer)
        reject(e)
      },
    )
  })
}

export async function httpRequest<T = unknown>(opts: RequestOptions): Promise<HttpResponse<T>> {
  const api = norvanAPI()
  if (!api.hasMethod('HttpRequest')) throw new HttpError(HTTP_BRIDGE_NOT_READY, 500)
  const ua = pageUserAgent()
  const headers: Record<string, string> = { 'User-Agent': ua, 'X-User-Agent': ua, ...(opts.headers ?? {}) }
  const req = {
    method: (opts.method ?? 'GET').toUpperCase(),
    url: buildURL(opts.url, opts.baseURL, opts.params),
    headers,
    ...(opts.data !== undefined ? { data: bodyOf(opts.data) } : {}),
  }
  let res
  try {
    res = await withTimeout(api.httpRequest(req), opts.timeoutMs)
  } catch (e) {
    if (e instanceof HttpError) throw e
    throw new HttpError(errorText(e, NETWORK_ERROR), 500)
  }
  const status = isRecord(res) && typeof res.status === 'number' ? res.status : 0
  const data = isRecord(res) ? res.data : undefined
  if (status >= 400 || status === 0) {
    const message =
      isRecord(data) && typeof data.message === 'string' && data.message
        ? data.message
        : `Request failed with status code ${status}`
    throw new HttpError(message, status, data)
  }
  return { status, data: data as T }
}
