// The traffic figures as the page keeps them: "traffic-data" payloads are
// checked field by field, so that a malformed event cannot blank the card.
import type { TrafficSnapshot } from '../store/types'

export function zeroTraffic(): TrafficSnapshot {
  return {
    up: '0 B/s', down: '0 B/s', upRaw: 0, downRaw: 0,
    uploadTotal: '0 B', downloadTotal: '0 B', uploadTotalRaw: 0, downloadTotalRaw: 0,
  }
}

// The snapshot in `payload`, or null when it is not one.
export function parseTraffic(payload: unknown): TrafficSnapshot | null {
  if (typeof payload !== 'object' || payload === null) return null
  const p = payload as Record<string, unknown>
  const texts = ['up', 'down', 'uploadTotal', 'downloadTotal'] as const
  const numbers = ['upRaw', 'downRaw', 'uploadTotalRaw', 'downloadTotalRaw'] as const
  if (!texts.every((k) => typeof p[k] === 'string')) return null
  if (!numbers.every((k) => typeof p[k] === 'number' && Number.isFinite(p[k]))) return null
  const out = zeroTraffic()
  for (const k of texts) out[k] = p[k] as string
  for (const k of numbers) out[k] = p[k] as number
  return out
}
