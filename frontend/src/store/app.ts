// The page's one store: the state snapshot, the desired and actual
// switches, the shared dialog. Filled from GetAppState at start and from
// every "app-state-sync".
import { defineStore } from 'pinia'
import { reactive, ref } from 'vue'
import { api } from '../bridge/api'
import { on } from '../bridge'
import { readLocal, readSession, writeLocal, writeSession } from '../lib/storage'
import { errorText } from '../lib/errors'
import { applySnapshot, initialState, type ControlIntent, type StoreState } from './snapshot'

const INTENT_KEY = 'norvikan_control_intent'

export interface ModalState {
  visible: boolean
  title: string
  message: string
  detail: string
  danger: boolean
  confirm: boolean
  resolve: ((ok: boolean) => void) | null
}

function readIntent(): ControlIntent | null {
  const raw = readSession(INTENT_KEY)
  if (!raw) return null
  try {
    const v = JSON.parse(raw)
    return { systemProxy: v.systemProxy === true, tun: v.tun === true }
  } catch {
    return null
  }
}

export const useAppStore = defineStore('app', () => {
  const state = reactive<StoreState>(initialState(readLocal, readIntent()))
  const snapshots = ref(0)
  const stateChanges = ref(0)
  const modal = reactive<ModalState>({
    visible: false, title: '', message: '', detail: '', danger: false, confirm: false, resolve: null,
  })

  function rememberIntent() {
    writeSession(INTENT_KEY, JSON.stringify({ systemProxy: state.systemProxy, tun: state.tun }))
  }

  function applyTheme() {
    const dark = state.theme === 'dark'
    document.documentElement.classList.toggle('dark', dark)
    writeLocal('norvikan_theme', state.theme)
  }

  function apply(payload: unknown) {
    const { next, stateChanged } = applySnapshot(state, payload, snapshots.value === 0)
    Object.assign(state, next)
    snapshots.value++
    if (stateChanged) stateChanges.value++
    document.documentElement.classList.toggle('mac', state.platform === 'darwin')
    if (state.activeConfigId) writeLocal('norvikan_activeConfigId', state.activeConfigId)
    writeLocal('norvikan_hideLogs', String(state.hideLogs))
    applyTheme()
  }

  async function refresh() {
    apply(await api.getAppState())
    try {
      const b = await api.getAppBehavior()
      apply({ logLevel: b.logLevel, appLogLevel: b.appLogLevel })
    } catch {
      // The levels keep their start values.
    }
  }

  async function start() {
    on('app-state-sync', (s) => apply(s))
    on('clash-exited', () => {
      state.isRunning = false
      api.syncState().catch(() => undefined)
    })
    on('bridge-reconnected', () => {
      refresh().catch(() => undefined)
    })
    on('notify-error', (text) => showAlert('Ошибка', String(text), '', true))
    await refresh()
  }

  async function setTheme(dark: boolean) {
    state.theme = dark ? 'dark' : 'light'
    applyTheme()
    await Promise.allSettled([
      api.window.setDarkTheme(dark),
      dark ? api.window.setBackgroundColour(17, 17, 17, 255) : api.window.setBackgroundColour(242, 242, 242, 255),
      api.saveThemePreference(dark),
    ])
  }

  function setDesired(change: Partial<ControlIntent>) {
    if (change.systemProxy !== undefined) state.systemProxy = change.systemProxy
    if (change.tun !== undefined) state.tun = change.tun
    rememberIntent()
  }

  function showAlert(title: string, message: string, detail = '', danger = false): Promise<boolean> {
    return openModal(title, message, detail, danger, false)
  }
  // A failed call, in the danger style.
  function showError(e: unknown): Promise<boolean> {
    return showAlert('Ошибка', errorText(e), '', true)
  }
  function confirm(title: string, message: string, detail = '', danger = false): Promise<boolean> {
    return openModal(title, message, detail, danger, true)
  }
  function openModal(title: string, message: string, detail: string, danger: boolean, isConfirm: boolean) {
    modal.resolve?.(false)
    return new Promise<boolean>((resolve) => {
      Object.assign(modal, { visible: true, title, message, detail, danger, confirm: isConfirm, resolve })
    })
  }
  function closeModal(ok: boolean) {
    const r = modal.resolve
    Object.assign(modal, { visible: false, resolve: null })
    r?.(ok)
  }

  return { state, modal, snapshots, stateChanges, start, refresh, apply, setTheme, setDesired, showAlert, showError, confirm, closeModal }
})
