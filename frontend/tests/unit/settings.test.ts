import { describe, expect, it } from 'vitest'
import { behaviorFormError, dnsFormError, hostsError, linesToList, listToLines, networkFormError, portError, tunFormError } from '../../src/lib/settings'

describe('one item a line', () => {
  it('trims, drops blank lines and round-trips a list', () => {
    expect(linesToList('  1.1.1.1 \r\n\n https://dns.google/dns-query\n   \n')).toEqual(['1.1.1.1', 'https://dns.google/dns-query'])
    expect(linesToList('')).toEqual([])
    expect(listToLines(['a', 'b'])).toBe('a\nb')
    expect(listToLines(null)).toBe('')
    const list = ['tls://8.8.8.8:853', '223.5.5.5']
    expect(linesToList(listToLines(list))).toEqual(list)
  })
})

describe('port', () => {
  it('accepts whole numbers in range and refuses the rest', () => {
    const cases: [unknown, boolean][] = [
      ['7890', true], [1, true], [65535, true], [' 80 ', true],
      ['0', false], ['65536', false], ['-1', false], ['78.5', false], ['', false], ['abc', false], [null, false],
    ]
    for (const [value, ok] of cases) expect(portError(value, 'Порт') === '', String(value)).toBe(ok)
    expect(portError('0', 'Порт', 0)).toBe('')
    expect(portError('99999', 'Смешанный порт')).toContain('Смешанный порт')
  })
})

describe('hosts', () => {
  it('wants "домен: IP" on every line that is not blank or a comment', () => {
    const cases: [string, string][] = [
      ['', ''],
      ['example.lan: 192.168.1.10\n\n# комментарий\nv6.lan: ::1', ''],
      ['router.lan 192.168.1.1', 'Строка 1'],
      ['a.lan: 1.1.1.1\nb.lan：2.2.2.2', 'латинским'],
      ['a.lan: 1.1.1.1\nb.lan:   ', 'Строка 2: не указан IP'],
      [': 1.1.1.1', 'не указан домен'],
    ]
    for (const [text, want] of cases) {
      const got = hostsError(text)
      if (want === '') expect(got, text).toBe('')
      else expect(got, text).toContain(want)
    }
  })
})

describe('network form', () => {
  const good = { mixedPort: '7890', externalController: '127.0.0.1:9090', testUrl: 'http://www.gstatic.com/generate_204', hosts: '' }
  it('passes a sound form and names the first problem of a bad one', () => {
    const cases: [Partial<typeof good>, string][] = [
      [{}, ''],
      [{ externalController: '' }, ''],
      [{ externalController: 'http://127.0.0.1:9090/' }, ''],
      [{ mixedPort: '70000' }, 'Смешанный порт'],
      [{ externalController: '127.0.0.1' }, 'хост:порт'],
      [{ externalController: '127.0.0.1:0' }, 'Внешний контроллер'],
      [{ testUrl: 'www.gstatic.com' }, 'http://'],
      [{ hosts: 'broken' }, 'Строка 1'],
    ]
    for (const [change, want] of cases) {
      const got = networkFormError({ ...good, ...change })
      if (want === '') expect(got, JSON.stringify(change)).toBe('')
      else expect(got, JSON.stringify(change)).toContain(want)
    }
  })
})

describe('DNS form', () => {
  const good = { enable: true, enhancedMode: 'fake-ip', nameserver: 'https://doh.pub/dns-query', defaultNameserver: '223.5.5.5' }
  it('refuses what the core would refuse, only while DNS is on', () => {
    const cases: [Partial<typeof good>, string][] = [
      [{}, ''],
      [{ enhancedMode: 'redir-host' }, ''],
      [{ nameserver: ' \n ' }, 'nameserver'],
      [{ defaultNameserver: '' }, 'default-nameserver'],
      [{ enhancedMode: 'magic' }, 'magic'],
      [{ enable: false, nameserver: '', defaultNameserver: '' }, ''],
    ]
    for (const [change, want] of cases) {
      const got = dnsFormError({ ...good, ...change })
      if (want === '') expect(got, JSON.stringify(change)).toBe('')
      else expect(got, JSON.stringify(change)).toContain(want)
    }
  })
})

describe('TUN form', () => {
  it('checks the MTU range and the adapter name', () => {
    const cases: [string | number, string, boolean][] = [
      ['1430', 'NORVIKAN', true], [9000, '', true], ['575', 'tun0', false], ['65536', 'tun0', false],
      ['abc', 'tun0', false], ['1500', 'my tun', false], ['1500', 'a/b', false],
    ]
    for (const [mtu, device, ok] of cases) expect(tunFormError({ mtu, device }) === '', `${mtu} ${device}`).toBe(ok)
  })
})

describe('behaviour form', () => {
  const good = { subUA: 'clash-verge', autoDelayTest: true, autoDelayTestInterval: '30', longConnectionMinSeconds: '60' }
  it('wants a user agent and whole positive minutes and seconds', () => {
    const cases: [Partial<typeof good>, string][] = [
      [{}, ''],
      [{ subUA: '  ' }, 'User-Agent'],
      [{ autoDelayTestInterval: '0' }, 'Интервал автотеста'],
      [{ autoDelayTestInterval: '1.5' }, 'Интервал автотеста'],
      [{ autoDelayTestInterval: '' }, 'Интервал автотеста'],
      [{ autoDelayTest: false, autoDelayTestInterval: '' }, ''],
      [{ longConnectionMinSeconds: '-5' }, 'Длительное соединение'],
    ]
    for (const [change, want] of cases) {
      const got = behaviorFormError({ ...good, ...change })
      if (want === '') expect(got, JSON.stringify(change)).toBe('')
      else expect(got, JSON.stringify(change)).toContain(want)
    }
  })
})
