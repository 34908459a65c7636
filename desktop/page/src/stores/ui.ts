// Which tab of the main window is shown.
import { defineStore } from 'pinia'

export const TABS = [
  { key: 'connect', label: '安全连接' },
  { key: 'network', label: '网络与 DNS' },
  { key: 'peers', label: '节点与拓扑' },
  { key: 'logs', label: '运行日志' },
  { key: 'diagnostics', label: '诊断与状态' },
  { key: 'general', label: '通用设置' },
  { key: 'about', label: '关于 Norvan' },
] as const

export type TabKey = (typeof TABS)[number]['key']

export const useUiStore = defineStore('ui', {
  state: () => ({ tab: 'connect' as TabKey }),
  actions: {
    selectTab(key: string) {
      if (TABS.some((t) => t.key === key)) this.tab = key as TabKey
    },
  },
})
