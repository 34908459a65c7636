// The private resources the user may reach ("/api/app/my-apps"), read defensively: a
// resource without a name or an address is still shown with what it has.
import { isRecord, text } from './storage'

export interface PrivateResource {
  name: string
  target: string // the alias or destination shown under the name
  address: string // the virtual address or name to copy
  alias: string // shown as "别名: " when it differs from the address
  port: string
  mode: string
}

function str(v: unknown): string {
  return typeof v === 'number' && Number.isFinite(v) ? String(v) : text(v)
}

export function readPrivateResources(payload: unknown): PrivateResource[] {
  const list = isRecord(payload) ? payload.privateResources : Array.isArray(payload) ? payload : undefined
  if (!Array.isArray(list)) return []
  return list.filter(isRecord).map((r) => {
    const alias = str(r.alias)
    const aliasAddress = str(r.aliasAddress)
    const address = aliasAddress || alias
    return {
      name: str(r.name) || alias || str(r.destination) || '-',
      target: alias || str(r.destination),
      address,
      alias: alias && aliasAddress && alias !== aliasAddress ? alias : '',
      port: str(r.destinationPort) || str(r.tcpPortRange) || '全端口',
      mode: r.mode === 'direct' ? '直连路由' : '零信任代理',
    }
  })
}
