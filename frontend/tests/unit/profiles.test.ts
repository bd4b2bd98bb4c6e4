import { describe, expect, it } from 'vitest'
import {
  cursorPosition, expiryText, formatBytes, nameFromPath, parseHeaderLines, probeVerdict, profileTypeLabel, textStats, updatedText,
  usageText,
} from '../../src/lib/profiles'

describe('profile card texts', () => {
  it('labels the type and shows traffic only with a limit', () => {
    expect(profileTypeLabel('remote')).toBe('Подписка')
    expect(profileTypeLabel('local')).toBe('Локальный файл')
    expect(usageText({ upload: 0, download: 0, total: 0 })).toBe('')
    expect(usageText({ upload: 512 * 1024, download: 512 * 1024, total: 10 * 1024 ** 3 })).toBe('1.00 MB / 10.00 GB')
  })

  it('formats byte counts', () => {
    const cases: [number, string][] = [[0, '0 B'], [-5, '0 B'], [NaN, '0 B'], [1023, '1023 B'], [1536, '1.50 KB'], [1024 ** 5, '1024.00 TB']]
    for (const [n, want] of cases) expect(formatBytes(n), String(n)).toBe(want)
  })

  it('shows an expiry date only when there is one', () => {
    expect(expiryText(0)).toBe('')
    const d = new Date(2030, 0, 5, 12)
    expect(expiryText(d.getTime() / 1000)).toBe('05.01.2030')
  })

  it('names an imported file after its base name', () => {
    const cases: [string, string][] = [
      ['/tmp/home.yaml', 'home'], ['C:\\Users\\me\\Work Profile.YML', 'Work Profile'], [' plain ', 'plain'], ['dir/', ''], ['', ''],
    ]
    for (const [path, want] of cases) expect(nameFromPath(path), path).toBe(want)
  })
})

describe('editor position', () => {
  it('gives the line and column of an offset, from 1', () => {
    const text = 'a: 1\nbb: 2\n\nпривет'
    const cases: [number, number, number][] = [[0, 1, 1], [3, 1, 4], [5, 2, 1], [9, 2, 5], [11, 3, 1], [12, 4, 1], [14, 4, 3], [999, 4, 7], [-3, 1, 1]]
    for (const [offset, line, column] of cases) expect(cursorPosition(text, offset), String(offset)).toEqual({ line, column })
  })

  it('counts lines and characters', () => {
    expect(textStats('')).toEqual({ lines: 0, chars: 0 })
    expect(textStats('a: 1\nb: 2\n')).toEqual({ lines: 3, chars: 10 })
    expect(textStats('ключ: 😀')).toEqual({ lines: 1, chars: 7 })
  })
})

describe('adding a subscription', () => {
  it('reads request headers line by line', () => {
    const cases: [string, Record<string, string>, string][] = [
      ['', {}, ''],
      ['X-Token: abc\n\n  User-Agent :  Clash/1  ', { 'X-Token': 'abc', 'User-Agent': 'Clash/1' }, ''],
      ['A: 1\r\nA: 2', { A: '2' }, ''],
      ['Url: https://x.example:8443/p', { Url: 'https://x.example:8443/p' }, ''],
      ['Empty:', { Empty: '' }, ''],
      ['X-Token: abc\nno colon', {}, 'Строка 2: нужен вид «Имя: значение»'],
      [': value', {}, 'Строка 1: нужен вид «Имя: значение»'],
      ['Two words: x', {}, 'Строка 1: нужен вид «Имя: значение»'],
    ]
    for (const [text, headers, error] of cases) {
      expect(parseHeaderLines(text), JSON.stringify(text)).toEqual({ headers, error })
    }
  })

  it('adds a Clash profile, offers to convert an Xray document with nodes, refuses the rest', () => {
    expect(probeVerdict({ kind: 'clash', nodeCount: 0 })).toEqual({ add: true, convert: false, message: '' })
    const cases: [Parameters<typeof probeVerdict>[0], boolean, RegExp][] = [
      [{ kind: 'xray', nodeCount: 3 }, true, /Xray \(узлов и групп: 3\)\. Сконвертировать/],
      [{ kind: 'xray', nodeCount: 0 }, false, /Xray, но в ней нет узлов/],
      [{ kind: 'unknown', nodeCount: 0, error: 'HTTP 404' }, false, /^Не удалось загрузить подписку: HTTP 404$/],
      [{ kind: 'unknown', nodeCount: 0 }, false, /нет конфигурации Clash/],
    ]
    for (const [probe, convert, want] of cases) {
      const v = probeVerdict(probe)
      expect(v.add, probe.kind).toBe(false)
      expect(v.convert, JSON.stringify(probe)).toBe(convert)
      expect(v.message).toMatch(want)
    }
  })

  it('shows when a subscription was refreshed', () => {
    expect(updatedText(0)).toBe('')
    const d = new Date(2031, 11, 24, 9, 5)
    expect(updatedText(d.getTime() / 1000)).toBe('24.12.2031 09:05')
  })
})
