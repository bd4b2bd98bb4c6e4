// The page's own console output, forwarded as "log-message" events, so that
// it shows in the log view like the backend's entries.
import { clockText } from './time'

type Emit = (event: string, ...args: unknown[]) => void

const TYPES = { log: 'info', info: 'info', warn: 'warning', error: 'error', debug: 'debug' } as const

export function formatConsoleArgs(args: unknown[]): string {
  return args
    .map((a) => {
      if (a instanceof Error) return a.stack ?? String(a)
      if (typeof a === 'object' && a !== null) {
        try {
          return JSON.stringify(a)
        } catch {
          return String(a)
        }
      }
      return String(a)
    })
    .join(' ')
}

export function forwardConsole(target: Console, emit: Emit): void {
  // Shared by every method: a listener that logs in any way must not loop.
  let inside = false
  for (const method of Object.keys(TYPES) as (keyof typeof TYPES)[]) {
    const original = target[method].bind(target)
    target[method] = (...args: unknown[]) => {
      original(...args)
      if (inside) return
      inside = true
      try {
        emit('log-message', { type: TYPES[method], payload: formatConsoleArgs(args), time: clockText() })
      } finally {
        inside = false
      }
    }
  }
}
