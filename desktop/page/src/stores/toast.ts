// Short messages at the top of the window; each disappears after a few seconds.
import { defineStore } from 'pinia'

export type ToastKind = 'info' | 'success' | 'warning' | 'error'

export interface Toast {
  id: number
  kind: ToastKind
  text: string
}

let nextId = 1

export const useToastStore = defineStore('toast', {
  state: () => ({ toasts: [] as Toast[] }),
  actions: {
    show(kind: ToastKind, text: string, ms = 3500) {
      const id = nextId++
      this.toasts.push({ id, kind, text })
      if (this.toasts.length > 4) this.toasts.shift()
      setTimeout(() => this.dismiss(id), ms)
    },
    dismiss(id: number) {
      this.toasts = this.toasts.filter((t) => t.id !== id)
    },
    info(text: string) {
      this.show('info', text)
    },
    success(text: string) {
      this.show('success', text)
    },
    warning(text: string) {
      this.show('warning', text)
    },
    error(text: string) {
      this.show('error', text, 5000)
    },
  },
})
