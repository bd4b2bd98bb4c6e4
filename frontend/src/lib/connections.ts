// The connection list's rules: which connections are proxied, the filters,
// and how a connection is named and routed in the list.
import type { Connection } from '../store/types'

export type ConnectionFilter = 'all' | 'proxy' | 'direct'

const BUILT_IN = new Set(['DIRECT', 'REJECT', 'REJECT-DROP'])

function builtIn(name: string | undefined): boolean {
  return BUILT_IN.has((name ?? '').trim().toUpperCase())
}

// Proxied: a chain whose final outbound, and a rule that, is no built-in.
// The backend counts proxied traffic by the same rule.
export function isProxied(c: Connection): boolean {
  if (!c.chains || c.chains.length === 0) return false
  return !builtIn(c.chains[0]) && !builtIn(c.rule)
}

export function filterConnections(list: Connection[], filter: ConnectionFilter): Connection[] {
  if (filter === 'all') return list
  return list.filter((c) => isProxied(c) === (filter === 'proxy'))
}

// The destination as the user knows it: the host name, else the address,
// with the port.
export function destination(c: Connection): string {
  const m = c.metadata
  const name = m.host || m.destinationIP || '?'
  const host = name.includes(':') && !name.startsWith('[') ? `[${name}]` : name
  return m.destinationPort ? `${host}:${m.destinationPort}` : host
}

export function source(c: Connection): string {
  const m = c.metadata
  return m.sourcePort ? `${m.sourceIP}:${m.sourcePort}` : m.sourceIP
}

// The route from the first group matched to the final outbound.
export function chainText(c: Connection): string {
  return [...(c.chains ?? [])].reverse().join(' → ')
}
