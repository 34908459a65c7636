// The daemon's recent log entries as the page keeps them: read defensively, at most 1000,
// filtered by a search text and a level, and copied as plain lines.
import { isRecord } from './storage'

export const MAX_LOG_ENTRIES = 1000

export interface LogEntry {
  id: number | string
  timestamp: string
  level: string
  message: string
}

export function readLogEntries(v: unknown): LogEntry[] {
  if (!Array.isArray(v)) return []
  const entries = v.filter(isRecord).map((e, i) => ({
    id: typeof e.id === 'number' || typeof e.id === 'string' ? e.id : i,
    timestamp: typeof e.timestamp === 'string' ? e.timestamp : '',
    level: typeof e.level === 'string' ? e.level : '',
    message: typeof e.message === 'string' ? e.message : String(e.message ?? ''),
  }))
  return entries.slice(-MAX_LOG_ENTRIES)
}

export type LevelFilter = 'all' | 'info' | 'warn' | 'error'

export function levelClass(level: string): 'warn' | 'error' | 'info' {
  const l = level.toLowerCase()
  if (l.startsWith('warn')) return 'warn'
  if (l === 'error' || l === 'fatal') return 'error'
  return 'info'
}

export function filterLogs(entries: LogEntry[], search: string, level: LevelFilter): LogEntry[] {
  const q = search.trim().toLowerCase()
  return entries.filter((e) => {
    if (level !== 'all' && levelClass(e.level) !== level) return false
    if (!q) return true
    return e.message.toLowerCase().includes(q) || e.timestamp.includes(search.trim())
  })
}

export function logLines(entries: LogEntry[]): string {
  return entries.map((e) => `[${e.timestamp}] [${(e.level || 'INFO').toUpperCase()}] ${e.message}`).join('\n')
}
