// Reading and writing the page's local and session storage. Storage may hold anything
// (another version, a hand edit, a full disk): every read falls back to a default and
// every write failure is swallowed, so a bad entry never leaves the page blank.

type Store = 'local' | 'session'

function area(which: Store): Storage | null {
  try {
    return which === 'local' ? window.localStorage : window.sessionStorage
  } catch {
    return null
  }
}

export function readText(key: string, which: Store = 'local'): string | null {
  try {
    return area(which)?.getItem(key) ?? null
  } catch {
    return null
  }
}

export function writeText(key: string, value: string, which: Store = 'local'): void {
  try {
    area(which)?.setItem(key, value)
  } catch {
    /* storage full or disabled: the value lives in memory only */
  }
}

export function removeKey(key: string, which: Store = 'local'): void {
  try {
    area(which)?.removeItem(key)
  } catch {
    /* nothing to remove */
  }
}

// The parsed JSON value under `key`, or undefined when missing or not JSON.
export function readJSON(key: string, which: Store = 'local'): unknown {
  const text = readText(key, which)
  if (text == null) return undefined
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

export function writeJSON(key: string, value: unknown, which: Store = 'local'): void {
  writeText(key, JSON.stringify(value), which)
}

export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

// A list of the non-empty texts in `v` (anything else is dropped).
export function textList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x.trim() !== '') : []
}

export function text(v: unknown, fallback = ''): string {
  return typeof v === 'string' ? v : fallback
}

export function errorText(e: unknown, fallback: string): string {
  if (e instanceof Error && e.message) return e.message
  if (typeof e === 'string' && e) return e
  if (isRecord(e) && typeof e.message === 'string' && e.message) return e.message
  return fallback
}
