// The user's settings, saved whole under "norvan:desktop_config" on every change. Stored
// values override the defaults key by key, and only when they have the default's type, so a
// corrupt or foreign entry falls back to the defaults instead of breaking the page.
import { defineStore } from 'pinia'
import { isRecord, readJSON, writeJSON } from '../lib/storage'

export const CONFIG_KEY = 'norvan:desktop_config'
export const DEFAULT_MTU = 1420
export const MTU_MIN = 1280
export const MTU_MAX = 1500

export interface DesktopConfig {
  serverUrl: string
  autoLaunch: boolean
  autoConnect: boolean
  dnsOverride: boolean
  dnsTunnel: boolean
  primaryDns: string
  secondaryDns: string
  mtu: number
  forceRelay: boolean
  splitTunnel: boolean
  bypassLan: boolean
}

export function defaultConfig(): DesktopConfig {
  return {
    serverUrl: '',
    autoLaunch: false,
    autoConnect: false,
    dnsOverride: true,
    dnsTunnel: true,
    primaryDns: '1.1.1.1',
    secondaryDns: '8.8.8.8',
    mtu: DEFAULT_MTU,
    forceRelay: false,
    splitTunnel: true,
    bypassLan: true,
  }
}

export function loadConfig(): DesktopConfig {
  const config = defaultConfig()
  const stored = readJSON(CONFIG_KEY)
  if (!isRecord(stored)) return config
  const target = config as unknown as Record<string, unknown>
  for (const key of Object.keys(config)) {
    const value = stored[key]
    if (typeof value === typeof target[key] && (typeof value !== 'number' || Number.isFinite(value))) {
      target[key] = value
    }
  }
  return config
}

export const useConfigStore = defineStore('config', {
  state: (): DesktopConfig => loadConfig(),
  actions: {
    save() {
      const c: Record<string, unknown> = {}
      for (const key of Object.keys(defaultConfig())) c[key] = (this.$state as unknown as Record<string, unknown>)[key]
      writeJSON(CONFIG_KEY, c)
    },
    set<K extends keyof DesktopConfig>(key: K, value: DesktopConfig[K]) {
      ;(this.$state as DesktopConfig)[key] = value
      this.save()
    },
    resetMtu() {
      this.set('mtu', DEFAULT_MTU)
    },
  },
})
