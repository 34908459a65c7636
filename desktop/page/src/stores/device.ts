// The device information of the program (name, system, version, fingerprint), read once.
import { defineStore } from 'pinia'
import { DeviceInfo, norvanAPI } from '../lib/bridge'

export const useDeviceStore = defineStore('device', {
  state: () => ({ info: null as DeviceInfo | null, loading: false }),
  getters: {
    version: (s) => s.info?.appVersion ?? '',
  },
  actions: {
    async load() {
      if (this.info || this.loading) return
      this.loading = true
      try {
        this.info = await norvanAPI().getDeviceInfo()
      } catch {
        this.info = null
      } finally {
        this.loading = false
      }
    },
  },
})
