// The client for the control server's API routes that need the user's session: it adds
// the bearer token and, on a 401, refreshes the token once and repeats the request. While a
// refresh runs, other requests that got a 401 wait for it instead of starting their own, so
// a burst of 401s costs one refresh.
import { useAuthStore } from '../stores/auth'
import { httpRequest, HttpError, HttpResponse, RequestOptions } from './http'
import { isOffline, OFFLINE_TEXT } from './net'
import { pageUserAgent } from './version'

export const REFRESH_ROUTE = '/api/auth/refresh-token'
export const EXCHANGE_ROUTE = '/api/auth/client/exchange-token'

function needsNoRefresh(url: string): boolean {
  const path = url.split('?')[0]
  return path.endsWith(REFRESH_ROUTE) || path.endsWith(EXCHANGE_ROUTE)
}

export interface ApiRequestOptions extends RequestOptions {
  token?: string // use this token instead of the stored one
}

function send<T>(opts: ApiRequestOptions, token: string): Promise<HttpResponse<T>> {
  const auth = useAuthStore()
  const ua = pageUserAgent()
  const headers: Record<string, string> = { 'User-Agent': ua, 'X-User-Agent': ua, ...(opts.headers ?? {}) }
  if (token && !Object.keys(headers).some((h) => h.toLowerCase() === 'authorization')) headers.Authorization = `Bearer ${token}`
  return httpRequest<T>({ ...opts, baseURL: opts.baseURL ?? auth.baseURL(), headers })
}

export async function apiRequest<T = unknown>(opts: ApiRequestOptions): Promise<HttpResponse<T>> {
  if (isOffline()) throw new HttpError(OFFLINE_TEXT, 0)
  const auth = useAuthStore()
  const sentWith = opts.token ?? auth.token
  try {
    return await send<T>(opts, sentWith)
  } catch (e) {
    if (!(e instanceof HttpError) || e.status !== 401 || needsNoRefresh(opts.url)) throw e
    if (!auth.refreshToken) throw e
    // Another request may have refreshed already while this one was in flight.
    const fresh = auth.token && auth.token !== sentWith ? auth.token : await auth.refreshAuthToken()
    return send<T>(opts, fresh)
  }
}
