// Display helpers shared by the views: plain functions of their inputs.
import { isRecord } from './storage'

const two = (n: number) => String(Math.floor(n)).padStart(2, '0')

export function formatDuration(totalSeconds: number): string {
  const s = Number.isFinite(totalSeconds) && totalSeconds > 0 ? Math.floor(totalSeconds) : 0
  return `${two(s / 3600)}:${two((s % 3600) / 60)}:${two(s % 60)}`
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B'
  let v = bytes
  let i = 0
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024
    i++
  }
  return `${Number(v.toFixed(1))} ${UNITS[i]}`
}

export function formatRate(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`
}

function maskToPrefix(mask: string): number | null {
  const parts = mask.split('.')
  if (parts.length !== 4) return null
  let bits = 0
  let seenZero = false
  for (const p of parts) {
    if (!/^\d{1,3}$/.test(p)) return null
    const n = Number(p)
    if (n > 255) return null
    for (let b = 7; b >= 0; b--) {
      if (n & (1 << b)) {
        if (seenZero) return null
        bits++
      } else seenZero = true
    }
  }
  return bits
}

// "a.b.c.d/32" and "a.b.c.d/255.255.255.255" become "a.b.c.d"; a dotted mask becomes its
// prefix length.
export function formatRoute(route: string): string {
  const r = route.trim()
  const slash = r.indexOf('/')
  if (slash < 0) return r
  const addr = r.slice(0, slash)
  const mask = r.slice(slash + 1)
  if (mask === '32' || mask === '255.255.255.255') return addr
  if (mask.includes('.')) {
    const prefix = maskToPrefix(mask)
    return prefix === null ? r : `${addr}/${prefix}`
  }
  return r
}

export function isHostRoute(route: string): boolean {
  const r = route.trim()
  return r.endsWith('/32') || r.endsWith('/255.255.255.255')
}

export interface PathChip {
  label: string
  hint: string
  kind: 'local' | 'p2p' | 'relay' | 'gateway'
}

export function pathChip(peers: unknown): PathChip {
  const list = isRecord(peers) ? Object.values(peers).filter(isRecord) : []
  const n = list.length
  const connected = list.filter((p) => p.connected === true)
  if (connected.some((p) => p.isLocal === true))
    return { kind: 'local', label: `局域网直连 (${n} 节点)`, hint: '当前处于同局域网直连模式，延迟极低' }
  if (connected.some((p) => p.holepunchConnected === true))
    return { kind: 'p2p', label: `P2P 直连 (${n} 节点)`, hint: '已通过 NAT 打洞建立端到端直连通道，高速低时延' }
  if (connected.some((p) => p.isRelay === true))
    return { kind: 'relay', label: `中继转发 (${n} 节点)`, hint: '由于防火墙/NAT限制，当前由公网安全中继节点协助转发加密数据' }
  return { kind: 'gateway', label: `安全网关 (${n} 节点)`, hint: '当前通过企业安全网关加密接入内部专网' }
}

// A site's round trip in whole milliseconds from the status's nanoseconds, or null when
// there is none to show.
export function rttMs(rttNs: unknown, up: boolean): number | null {
  if (!up || typeof rttNs !== 'number' || !Number.isFinite(rttNs) || rttNs <= 0) return null
  return Math.round(rttNs / 1_000_000)
}

export function latencyLevel(ms: number): 'ok' | 'warning' | 'danger' {
  if (ms > 180) return 'danger'
  if (ms > 80) return 'warning'
  return 'ok'
}

export function isIPv4(s: string): boolean {
  const parts = s.split('.')
  return parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)
}

export function isIPv6(s: string): boolean {
  if (!s.includes(':') || !/^[0-9a-fA-F:.]+$/.test(s)) return false
  const doubles = s.split('::').length - 1
  if (doubles > 1) return false
  let groups = s.split(':').filter((g) => g !== '')
  let slots = 8
  const last = groups[groups.length - 1]
  if (last && last.includes('.')) {
    if (!isIPv4(last)) return false
    groups = groups.slice(0, -1)
    slots = 6
  }
  if (!groups.every((g) => /^[0-9a-fA-F]{1,4}$/.test(g))) return false
  if (doubles === 1) return groups.length < slots
  return groups.length === slots && !s.startsWith(':') && !s.endsWith(':')
}

export function isIPAddress(s: string): boolean {
  return isIPv4(s) || isIPv6(s)
}

// "HH:MM:SS" from an RFC 3339 time stamp (the eight characters after "T").
export function timeOfStamp(stamp: unknown): string {
  if (typeof stamp !== 'string') return ''
  const t = stamp.indexOf('T')
  return t >= 0 ? stamp.slice(t + 1, t + 9) : stamp
}

export interface RoutedNetworks {
  networks: string[]
  hosts: string[]
}

// The networks routed through the tunnel in split mode: the profile's networks (or, without
// them, the daemon's) merged with the daemon's network routes, and the host routes apart.
export function routedNetworks(profileAllowed: string[], daemonRoutes: string[]): RoutedNetworks {
  const isDefault = (r: string) => r.trim().startsWith('0.0.0.0')
  const daemonNets = daemonRoutes.filter((r) => !isHostRoute(r) && !isDefault(r))
  const networks: string[] = []
  for (const r of [...profileAllowed.filter((r) => !isHostRoute(r)), ...daemonNets]) {
    const shown = formatRoute(r)
    if (!networks.includes(shown)) networks.push(shown)
  }
  const hosts: string[] = []
  for (const r of [...profileAllowed, ...daemonRoutes].filter(isHostRoute)) {
    const shown = formatRoute(r)
    if (!hosts.includes(shown)) hosts.push(shown)
  }
  return { networks, hosts }
}
