// The outbound address as the console shows it: which route the page
// expects from the state it holds, how a route is named, and the last
// complete result kept in local storage between runs.
import type { OutboundIPResult } from '../store/types'

export const OUTBOUND_IP_KEY = 'norvikan_outboundIP'

export interface RouteState {
  isRunning: boolean
  actualSystemProxy: boolean
  actualTun: boolean
}

// The route the backend takes for this state: TUN, then the system proxy,
// both only while the core runs.
export function expectedRoute(s: RouteState): string {
  if (!s.isRunning) return 'direct'
  if (s.actualTun) return 'tun-route'
  if (s.actualSystemProxy) return 'proxy'
  return 'direct'
}

export function routeLabel(mode: string): string {
  switch (mode) {
    case 'proxy':
      return 'через прокси'
    case 'tun-route':
      return 'через TUN'
    case 'direct':
      return 'напрямую'
    default:
      return ''
  }
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

// A stored result, or null when there is none or it is not a result.
export function parseStoredOutboundIP(raw: string | null): OutboundIPResult | null {
  if (!raw) return null
  let v: unknown
  try {
    v = JSON.parse(raw)
  } catch {
    return null
  }
  if (!v || typeof v !== 'object') return null
  const o = v as Record<string, unknown>
  const r: OutboundIPResult = {
    preferred: text(o.preferred), ipv4: text(o.ipv4), ipv6: text(o.ipv6), mode: text(o.mode),
    source: text(o.source), source4: text(o.source4), source6: text(o.source6),
    message: text(o.message), message4: text(o.message4), message6: text(o.message6),
    complete: o.complete === true,
  }
  return r.complete ? r : null
}
