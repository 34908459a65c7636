// The daemon's diagnostic report, read defensively, and the bundle the user can copy.
import { isRecord, text } from './storage'

export type CheckStatus = 'pass' | 'warn' | 'fail'

export interface DiagnosticItem {
  key: string
  name: string
  status: CheckStatus
  message: string
  latencyMs: number
}

export interface DiagnosticReport {
  items: DiagnosticItem[]
  overallStatus: CheckStatus
  summary: string
  timestamp: string
}

function status(v: unknown): CheckStatus {
  return v === 'fail' ? 'fail' : v === 'warn' ? 'warn' : 'pass'
}

export function readReport(v: unknown): DiagnosticReport | null {
  if (!isRecord(v) || !Array.isArray(v.items)) return null
  return {
    items: v.items.filter(isRecord).map((i) => ({
      key: text(i.key),
      name: text(i.name) || text(i.key),
      status: status(i.status),
      message: text(i.message),
      latencyMs: typeof i.latencyMs === 'number' && Number.isFinite(i.latencyMs) ? i.latencyMs : 0,
    })),
    overallStatus: status(v.overallStatus),
    summary: text(v.summary),
    timestamp: text(v.timestamp),
  }
}

export const OVERALL_TOAST: Record<CheckStatus, string> = {
  pass: '网络诊断完成，专网状态良好',
  warn: '诊断完成，存在部分提示项',
  fail: '诊断发现异常，请查看详情排查',
}

export const OVERALL_BANNER: Record<CheckStatus, string> = {
  pass: '全部网络链路检测正常',
  warn: '网络基础连通，但存在部分警告项',
  fail: '检测发现网络连通异常',
}
