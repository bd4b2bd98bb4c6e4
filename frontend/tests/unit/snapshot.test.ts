import { describe, expect, it } from 'vitest'
import { applySnapshot, initialState } from '../../src/store/snapshot'

const none = () => null

describe('store start values', () => {
  it('come from local and session storage, else the defaults', () => {
    const s = initialState(none, null)
    expect(s).toMatchObject({ theme: 'light', uiMode: 'lite', hideLogs: false, mode: 'rule', logLevel: 'error', appLogLevel: 'info', systemProxy: false, tun: false, activeConfigId: '', delayRetention: true, delayRetentionTime: 'long' })
    const stored: Record<string, string> = { norvikan_theme: 'dark', norvikan_uiMode: 'full', norvikan_hideLogs: 'true', norvikan_activeConfigId: '42' }
    const t = initialState((k) => stored[k] ?? null, { systemProxy: true, tun: false })
    expect(t).toMatchObject({ theme: 'dark', uiMode: 'full', hideLogs: true, activeConfigId: '42', systemProxy: true })
  })
})

describe('snapshots', () => {
  it('set the desired switches from the first snapshot only', () => {
    const s0 = initialState(none, null)
    const first = applySnapshot(s0, { desiredSystemProxy: true, desiredTun: true }, true).next
    expect([first.systemProxy, first.tun]).toEqual([true, true])
    const later = applySnapshot(first, { desiredSystemProxy: false, desiredTun: false, actualSystemProxy: true }, false).next
    expect([later.systemProxy, later.tun, later.actualSystemProxy]).toEqual([true, true, true])
  })

  it('prefer camel-case keys and fall back from actual to plain switches', () => {
    const s0 = initialState(none, null)
    const { next } = applySnapshot(s0, { IsRunning: false, isRunning: true, Mode: 'direct', systemProxy: true, tun: true, actualTun: false }, false)
    expect(next.isRunning).toBe(true)
    expect(next.mode).toBe('direct')
    expect(next.actualSystemProxy).toBe(true)
    expect(next.actualTun).toBe(false)
  })

  it('normalise log levels and map the active profile', () => {
    const s0 = initialState(none, null)
    const { next } = applySnapshot(s0, { logLevel: 'warning', appLogLevel: 'trace', activeConfig: '1700', activeConfigName: 'Дом', activeConfigType: 'local' }, false)
    expect([next.logLevel, next.appLogLevel]).toEqual(['warn', 'debug'])
    expect([next.activeConfigId, next.activeConfigName, next.activeConfigType]).toEqual(['1700', 'Дом', 'local'])
  })

  it('report a change of the actual switches or the run state only', () => {
    const s0 = initialState(none, null)
    expect(applySnapshot(s0, { theme: 'dark', mode: 'global' }, false).stateChanged).toBe(false)
    expect(applySnapshot(s0, { isRunning: true }, false).stateChanged).toBe(true)
    expect(applySnapshot(s0, { actualTun: true }, false).stateChanged).toBe(true)
  })

  it('ignore payloads that are not records', () => {
    const s0 = initialState(none, null)
    expect(applySnapshot(s0, null, true).next).toBe(s0)
    expect(applySnapshot(s0, 'x', true).next).toBe(s0)
  })
})
