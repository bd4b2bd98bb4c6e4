import { describe, expect, it } from 'vitest'
import { appendLogs, visibleLogs, MAX_LOG_ENTRIES } from '../../src/lib/logs'
import { formatConsoleArgs, forwardConsole } from '../../src/lib/console'
import type { LogEntry } from '../../src/store/types'

const entry = (source: string | undefined, type: string, payload = 'x'): LogEntry => ({ source, type, payload, time: '12:00:00' })

describe('log view', () => {
  it('keeps only the newest 500 entries', () => {
    const many = Array.from({ length: 501 }, (_, i) => entry('app', 'info', String(i)))
    const kept = appendLogs([], many)
    expect(kept).toHaveLength(MAX_LOG_ENTRIES)
    expect(kept[0].payload).toBe('1')
    expect(appendLogs(kept, [entry("core", "info", "new")])[MAX_LOG_ENTRIES - 1].payload).toBe('new')
  })

  it('filters by tab and by each source level', () => {
    const list = [entry('core', 'info'), entry('core', 'error'), entry('app', 'debug'), entry('app', 'warning'), entry(undefined, 'info')]
    expect(visibleLogs(list, 'all', 'warn', 'info').map((e) => `${e.source}:${e.type}`)).toEqual(['core:error', 'app:warning', 'undefined:info'])
    expect(visibleLogs(list, 'core', 'debug', 'info')).toHaveLength(2)
    expect(visibleLogs(list, 'app', 'error', 'debug').map((e) => e.type)).toEqual(['debug', 'warning'])
  })
})

describe('console forwarding', () => {
  it('joins arguments, objects as JSON, errors as their stack', () => {
    const err = new Error('boom')
    expect(formatConsoleArgs(['a', 1, { k: true }, null])).toBe('a 1 {"k":true} null')
    expect(formatConsoleArgs([err])).toBe(err.stack)
  })

  it('emits log-message with the mapped type and a clock time, without looping', () => {
    const seen: unknown[] = []
    const fake = { log: () => {}, info: () => {}, warn: () => {}, error: () => {}, debug: () => {} } as unknown as Console
    forwardConsole(fake, (name, payload) => {
      seen.push([name, payload])
      fake.warn('inside the listener')
    })
    fake.warn('осторожно', 2)
    fake.log('x')
    expect(seen).toHaveLength(2)
    const [name, payload] = seen[0] as [string, { type: string; payload: string; time: string }]
    expect(name).toBe('log-message')
    expect(payload.type).toBe('warning')
    expect(payload.payload).toBe('осторожно 2')
    expect(payload.time).toMatch(/^\d\d:\d\d:\d\d$/)
    expect((seen[1] as [string, { type: string }])[1].type).toBe('info')
  })
})
