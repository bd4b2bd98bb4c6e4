import { describe, expect, it } from 'vitest'
import { chainText, destination, filterConnections, isProxied } from '../../src/lib/connections'
import { parseTraffic, zeroTraffic } from '../../src/lib/traffic'
import type { Connection } from '../../src/store/types'

function conn(id: string, chains: string[], rule = 'Match', meta: Partial<Connection['metadata']> = {}): Connection {
  return {
    id, chains, rule, rulePayload: '', upload: 0, download: 0, start: '', uploadStr: '0 B', downloadStr: '0 B', durationStr: '00:00',
    metadata: { network: 'tcp', type: 'HTTP', sourceIP: '127.0.0.1', destinationIP: '', sourcePort: '5000', destinationPort: '443', host: 'example.com', ...meta },
  }
}

describe('connection list', () => {
  it.each([
    { chains: ['node-a', 'Proxy'], rule: 'Match', proxied: true },
    { chains: ['DIRECT'], rule: 'Match', proxied: false },
    { chains: [' direct '], rule: 'Match', proxied: false },
    { chains: ['node-a'], rule: 'REJECT', proxied: false },
    { chains: ['REJECT-DROP'], rule: 'Match', proxied: false },
    { chains: [], rule: 'Match', proxied: false },
  ])('$chains with rule $rule proxied: $proxied', ({ chains, rule, proxied }) => {
    expect(isProxied(conn('x', chains, rule))).toBe(proxied)
  })

  it('filters by route, keeping the order', () => {
    const list = [conn('a', ['node']), conn('b', ['DIRECT']), conn('c', ['node2', 'G'])]
    expect(filterConnections(list, 'all').map((c) => c.id)).toEqual(['a', 'b', 'c'])
    expect(filterConnections(list, 'proxy').map((c) => c.id)).toEqual(['a', 'c'])
    expect(filterConnections(list, 'direct').map((c) => c.id)).toEqual(['b'])
  })

  it('names the destination and the route', () => {
    expect(destination(conn('a', [], 'x', { host: '', destinationIP: '2001:db8::1', destinationPort: '80' }))).toBe('[2001:db8::1]:80')
    expect(destination(conn('a', [], 'x', { host: 'example.com', destinationPort: '' }))).toBe('example.com')
    expect(chainText(conn('a', ['node-b', 'Auto', 'Proxy']))).toBe('Proxy → Auto → node-b')
  })
})

describe('traffic events', () => {
  it('takes a whole snapshot and refuses a broken one', () => {
    const good = { ...zeroTraffic(), up: '1.50 KB/s', upRaw: 1536, uploadTotalRaw: 10, uploadTotal: '10 B' }
    expect(parseTraffic(good)).toEqual(good)
    expect(parseTraffic({ ...good, upRaw: 'x' })).toBeNull()
    expect(parseTraffic({ ...good, down: undefined })).toBeNull()
    expect(parseTraffic({ ...good, downRaw: Number.NaN })).toBeNull()
    expect(parseTraffic(null)).toBeNull()
  })
})
