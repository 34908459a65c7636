// Small shared helpers for values that arrive from the server or the program.
import { isRecord } from './storage'

export const OFFLINE_TEXT = '当前设备未连接到网络，请检查网络连接'
export const DEFAULT_TOKEN_LIFETIME_S = 36000

export function isOffline(): boolean {
  return typeof navigator !== 'undefined' && navigator.onLine === false
}

// A positive number of seconds from a number or a numeric text; `fallback` otherwise.
export function seconds(v: unknown, fallback: number): number {
  const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v
  return typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : fallback
}

// The lifetime a token reply carries (`expires_in`, else `expiresIn`), or the default.
export function lifetimeOf(payload: Record<string, unknown>): number {
  return seconds(payload.expires_in, seconds(payload.expiresIn, DEFAULT_TOKEN_LIFETIME_S))
}

export function nonEmptyText(v: unknown): string | undefined {
  return typeof v === 'string' && v.trim() !== '' ? v : undefined
}

export function record(v: unknown): Record<string, unknown> {
  return isRecord(v) ? v : {}
}

export function isHttpURL(s: string): boolean {
  return /^https?:\/\//i.test(s)
}

export function stripScheme(url: string): string {
  return url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '')
}

export const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))
