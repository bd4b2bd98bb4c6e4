// A control's busy state: shown only when the call takes longer than 300 ms,
// so quick calls do not flicker.
import { ref } from 'vue'

export function useBusy(delayMs = 300) {
  const busy = ref(false)
  async function run<T>(fn: () => Promise<T>): Promise<T> {
    const timer = setTimeout(() => (busy.value = true), delayMs)
    try {
      return await fn()
    } finally {
      clearTimeout(timer)
      busy.value = false
    }
  }
  return { busy, run }
}
