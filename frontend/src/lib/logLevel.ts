// Log levels as the backend has them: names, ranks and the filter rule.
export type Level = 'debug' | 'info' | 'warn' | 'error'

const RANK: Record<Level, number> = { debug: 0, info: 1, warn: 2, error: 3 }

// "warning" -> warn, "trace" -> debug, "fatal"/"panic" -> error, anything
// else outside the four names -> info.
export function normalizeLevel(level: unknown): Level {
  const l = String(level ?? '').trim().toLowerCase()
  switch (l) {
    case 'debug':
    case 'trace':
      return 'debug'
    case 'warn':
    case 'warning':
      return 'warn'
    case 'error':
    case 'fatal':
    case 'panic':
      return 'error'
    default:
      return 'info'
  }
}

export function levelRank(level: unknown): number {
  return RANK[normalizeLevel(level)]
}

// True when `level` is at least as severe as `min`.
export function shouldShow(min: unknown, level: unknown): boolean {
  return levelRank(level) >= levelRank(min)
}
