// How an AppState snapshot ("app-state-sync" or GetAppState) changes the
// page's store. Pure, so the rules are tested without a page.
import { normalizeLevel, type Level } from '../lib/logLevel'
import type { AppState } from './types'

// Fields taken over from a snapshot as they come, when they have their type.
const TEXTS = [
  'platform',
  'activeConfigName',
  'activeConfigType',
  'version',
  'appVersion',
  'delayRetentionTime',
  'newAppVersion',
  'downloadedPath',
] as const
const FLAGS = [
  'isRunning',
  'hideLogs',
  'isAdmin',
  'delayRetention',
  'updateReady',
  'updateDownloaded',
] as const

export interface StoreState
  extends Pick<AppState, (typeof TEXTS)[number] | (typeof FLAGS)[number]> {
  mode: string // never empty
  theme: string // never empty
  uiMode: string
  systemProxy: boolean // desired
  tun: boolean // desired
  actualSystemProxy: boolean
  actualTun: boolean
  logLevel: Level
  appLogLevel: Level
  activeConfigId: string
}

export interface ControlIntent {
  systemProxy: boolean
  tun: boolean
}

export function initialState(
  local: (key: string) => string | null,
  intent: ControlIntent | null,
): StoreState {
  return {
    isRunning: false,
    platform: '',
    mode: 'rule',
    theme: local('norvikan_theme') ?? 'light',
    uiMode: local('norvikan_uiMode') ?? 'lite',
    hideLogs: local('norvikan_hideLogs') === 'true',
    systemProxy: intent?.systemProxy ?? false,
    tun: intent?.tun ?? false,
    actualSystemProxy: false,
    actualTun: false,
    logLevel: 'error',
    appLogLevel: 'info',
    activeConfigId: local('norvikan_activeConfigId') ?? '',
    activeConfigName: '',
    activeConfigType: '',
    version: '',
    appVersion: '',
    isAdmin: false,
    delayRetention: true,
    delayRetentionTime: 'long',
    updateReady: false,
    newAppVersion: '',
    updateDownloaded: false,
    downloadedPath: '',
  }
}

// The camel-case key wins over its capitalised twin.
function pick(payload: Record<string, unknown>, key: string): unknown {
  if (key in payload && payload[key] !== undefined) return payload[key]
  const capital = key[0].toUpperCase() + key.slice(1)
  return payload[capital]
}

function text(v: unknown, fallback: string): string {
  return typeof v === 'string' ? v : fallback
}
function flag(v: unknown, fallback: boolean): boolean {
  return typeof v === 'boolean' ? v : fallback
}

export interface Applied {
  next: StoreState
  // The actual switches or the core's run state changed.
  stateChanged: boolean
}

export function applySnapshot(
  prev: StoreState,
  raw: unknown,
  first: boolean,
): Applied {
  if (typeof raw !== 'object' || raw === null) return { next: prev, stateChanged: false }
  const p = raw as Record<string, unknown>
  const get = (k: string) => pick(p, k)
  const next: StoreState = { ...prev }
  for (const k of TEXTS) next[k] = text(get(k), prev[k])
  for (const k of FLAGS) next[k] = flag(get(k), prev[k])
  next.mode = text(get('mode'), prev.mode) || prev.mode
  next.theme = text(get('theme'), prev.theme) || prev.theme
  if (first) {
    next.systemProxy = flag(get('desiredSystemProxy'), prev.systemProxy)
    next.tun = flag(get('desiredTun'), prev.tun)
  }
  next.actualSystemProxy = flag(get('actualSystemProxy') ?? get('systemProxy'), prev.actualSystemProxy)
  next.actualTun = flag(get('actualTun') ?? get('tun'), prev.actualTun)
  if (get('logLevel') !== undefined) next.logLevel = normalizeLevel(get('logLevel'))
  if (get('appLogLevel') !== undefined) next.appLogLevel = normalizeLevel(get('appLogLevel'))
  next.activeConfigId = text(get('activeConfig'), prev.activeConfigId)
  const stateChanged =
    next.isRunning !== prev.isRunning ||
    next.actualSystemProxy !== prev.actualSystemProxy ||
    next.actualTun !== prev.actualTun
  return { next, stateChanged }
}
