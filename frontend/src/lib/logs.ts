// The log view's rules: at most the newest 500 entries; tabs by source;
// core entries filtered by the core's level, application entries by the
// application's.
import { shouldShow } from './logLevel'
import type { LogEntry } from '../store/types'

export const MAX_LOG_ENTRIES = 500
export type LogTab = 'all' | 'core' | 'app'

export function appendLogs(list: LogEntry[], more: LogEntry[]): LogEntry[] {
  const next = list.concat(more)
  return next.length > MAX_LOG_ENTRIES ? next.slice(next.length - MAX_LOG_ENTRIES) : next
}

export function visibleLogs(
  list: LogEntry[],
  tab: LogTab,
  logLevel: string,
  appLogLevel: string,
): LogEntry[] {
  return list.filter((e) => {
    const source = e.source ?? ''
    if (tab !== 'all' && source !== tab) return false
    if (source === 'core') return shouldShow(logLevel, e.type)
    if (source === 'app') return shouldShow(appLogLevel, e.type)
    return true
  })
}
