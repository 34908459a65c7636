// The update check: the version document of the download service, compared with the local
// version. The service's address is a build setting (NORVAN_UPDATE_URL); without one the
// check fails as an unreachable service would, instead of calling an address that does not
// exist.
import { norvanAPI } from './bridge'
import { record } from './net'
import { isRecord, text } from './storage'

export const UPDATE_URL: string = typeof __NORVAN_UPDATE_URL__ === 'string' ? __NORVAN_UPDATE_URL__ : ''
export const CHECK_FAILED = '检查更新失败，无法连接版本服务器'

interface Parsed {
  nums: number[]
  pre: string[] | null
}

function parse(v: string): Parsed {
  let s = v.trim().replace(/^v/i, '')
  const plus = s.indexOf('+')
  if (plus >= 0) s = s.slice(0, plus)
  const dash = s.indexOf('-')
  const main = dash >= 0 ? s.slice(0, dash) : s
  const pre = dash >= 0 ? s.slice(dash + 1).split('.') : null
  const nums = main.split('.').map((p) => (/^\d+$/.test(p) ? Number(p) : 0))
  return { nums, pre }
}

function compareIdentifiers(a: string, b: string): number {
  const an = /^\d+$/.test(a)
  const bn = /^\d+$/.test(b)
  if (an && bn) return Math.sign(Number(a) - Number(b))
  if (an) return -1
  if (bn) return 1
  return a < b ? -1 : a > b ? 1 : 0
}

// Negative when a < b, 0 when equal, positive when a > b.
export function compareVersions(a: string, b: string): number {
  const x = parse(a)
  const y = parse(b)
  for (let i = 0; i < Math.max(x.nums.length, y.nums.length); i++) {
    const d = (x.nums[i] ?? 0) - (y.nums[i] ?? 0)
    if (d) return Math.sign(d)
  }
  if (!x.pre && !y.pre) return 0
  if (!x.pre) return 1
  if (!y.pre) return -1
  for (let i = 0; i < Math.max(x.pre.length, y.pre.length); i++) {
    if (x.pre[i] === undefined) return -1
    if (y.pre[i] === undefined) return 1
    const c = compareIdentifiers(x.pre[i], y.pre[i])
    if (c) return c
  }
  return 0
}

class ServiceError extends Error {}

export interface UpdateInfo {
  version: string
  releaseDate: string
  notes: string
  url: string
}

export type UpdateResult = { kind: 'latest'; message: string } | { kind: 'available'; info: UpdateInfo }

function fallbackURL(): string {
  try {
    return new URL('norvan-desktop-latest', UPDATE_URL).toString()
  } catch {
    return ''
  }
}

export function platformKey(osName: string, osArch: string): string {
  const os = osName.toLowerCase()
  const arm = /arm|aarch/i.test(osArch)
  if (os.startsWith('win')) return arm ? 'windows_arm64' : 'windows_x64'
  if (os.startsWith('mac') || os === 'darwin') return arm ? 'macos_arm64' : 'macos_x64'
  return 'linux_deb'
}

export function readVersionDocument(doc: unknown, osName: string, osArch: string): UpdateInfo {
  const root = record(doc)
  const d = isRecord(root.desktop) ? root.desktop : root
  const platforms = record(d.platforms)
  const entry = record(platforms[platformKey(osName, osArch)])
  return {
    version: text(d.version) || '1.0.0',
    releaseDate: text(d.release_date),
    notes: text(d.release_notes),
    url: text(entry.url) || fallbackURL(),
  }
}

export async function checkForUpdate(fetcher: typeof fetch = fetch, url: string = UPDATE_URL): Promise<UpdateResult> {
  const info = await norvanAPI()
    .getDeviceInfo()
    .catch(() => ({}) as Record<string, string>)
  const local = info.appVersion ?? ''
  if (!local || local === '0.0.0') throw new Error('无法读取本地客户端版本')
  if (!url) throw new Error(CHECK_FAILED)
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), 10_000)
  let doc: unknown
  try {
    const res = await fetcher(url, { cache: 'no-store', signal: controller.signal })
    if (!res.ok) throw new ServiceError(`连接版本分发服务器异常 (HTTP ${res.status})`)
    doc = await res.json()
  } catch (e) {
    if (controller.signal.aborted) throw new Error('检查更新超时，请检查网络连接')
    // The browser's own failure texts (network, JSON) mean nothing to the user.
    throw new Error(e instanceof ServiceError ? e.message : CHECK_FAILED)
  } finally {
    clearTimeout(timer)
  }
  const remote = readVersionDocument(doc, info.osName ?? '', info.osArch ?? '')
  if (compareVersions(remote.version, local) > 0) return { kind: 'available', info: remote }
  return { kind: 'latest', message: `当前已是最新版本 (v${local})` }
}
