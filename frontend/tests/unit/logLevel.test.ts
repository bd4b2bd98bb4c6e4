import { describe, expect, it } from 'vitest'
import { levelRank, normalizeLevel, shouldShow } from '../../src/lib/logLevel'

describe('log levels', () => {
  it.each([
    ['debug', 'debug'],
    ['trace', 'debug'],
    ['info', 'info'],
    ['  Warning ', 'warn'],
    ['WARN', 'warn'],
    ['error', 'error'],
    ['fatal', 'error'],
    ['panic', 'error'],
    ['', 'info'],
    ['verbose', 'info'],
    [undefined, 'info'],
  ])('%j normalises to %s', (input, want) => {
    expect(normalizeLevel(input)).toBe(want)
  })

  it('ranks and filters like the backend', () => {
    expect([levelRank('debug'), levelRank('info'), levelRank('warning'), levelRank('panic')]).toEqual([0, 1, 2, 3])
    expect(shouldShow('warn', 'info')).toBe(false)
    expect(shouldShow('warn', 'fatal')).toBe(true)
    for (const l of ['trace', 'info', 'warn', 'error', 'whatever']) expect(shouldShow('debug', l)).toBe(true)
  })
})
