import { describe, expect, it } from 'vitest'
import { expectedRoute, parseStoredOutboundIP, routeLabel } from '../../src/lib/outboundIP'

describe('expected route', () => {
  it('follows TUN, then the system proxy, only while the core runs', () => {
    const cases: [boolean, boolean, boolean, string][] = [
      // isRunning, actualSystemProxy, actualTun, route
      [true, false, true, 'tun-route'],
      [true, true, true, 'tun-route'],
      [true, true, false, 'proxy'],
      [true, false, false, 'direct'],
      [false, true, false, 'direct'],
      [false, false, true, 'direct'],
    ]
    for (const [isRunning, actualSystemProxy, actualTun, want] of cases) {
      expect(expectedRoute({ isRunning, actualSystemProxy, actualTun }), JSON.stringify({ isRunning, actualSystemProxy, actualTun })).toBe(want)
    }
  })

  it('names each route in Russian', () => {
    expect(['proxy', 'tun-route', 'direct', ''].map(routeLabel)).toEqual(['через прокси', 'через TUN', 'напрямую', ''])
  })
})

describe('stored result', () => {
  it('is read back only when it is a complete result', () => {
    const full = { preferred: '2001:db8::1', ipv4: '192.0.2.1', ipv6: '2001:db8::1', mode: 'proxy', source: 'a', source4: 'b', source6: 'a', message: '', message4: '', message6: '', complete: true }
    expect(parseStoredOutboundIP(JSON.stringify(full))).toEqual(full)
    expect(parseStoredOutboundIP(JSON.stringify({ ...full, complete: false }))).toBeNull()
    expect(parseStoredOutboundIP(JSON.stringify({ preferred: 1, complete: true }))?.preferred).toBe('')
    for (const raw of [null, '', 'not json', '42', 'null']) expect(parseStoredOutboundIP(raw)).toBeNull()
  })
})
