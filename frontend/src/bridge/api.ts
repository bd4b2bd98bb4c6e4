// Typed wrappers of the facade methods the pages use.
import { call } from './index'
import type { AppBehavior, AppState, ConnectionsSnapshot, InitialData, LogEntry, OutboundIPResult } from '../store/types'

export const api = {
  getAppState: () => call<AppState>('GetAppState'),
  syncState: () => call<null>('SyncState'),
  getAppBehavior: () => call<AppBehavior>('GetAppBehavior'),
  saveThemePreference: (dark: boolean) => call<null>('SaveThemePreference', dark),
  getRecentLogs: () => call<LogEntry[]>('GetRecentLogs'),
  clearLogs: () => call<null>('ClearLogs'),
  startStreamingLogs: () => call<null>('StartStreamingLogs'),
  getConnections: () => call<ConnectionsSnapshot>('GetConnections'),
  startConnectionMonitor: () => call<null>('StartConnectionMonitor'),
  stopConnectionMonitor: () => call<null>('StopConnectionMonitor'),
  closeConnection: (id: string) => call<null>('CloseConnection', id),
  closeAllConnections: () => call<null>('CloseAllConnections'),
  flushFakeIP: () => call<null>('FlushFakeIP'),
  resetTrafficTotals: () => call<null>('ResetTrafficTotals'),
  toggleSystemProxy: (on: boolean) => call<null>('ToggleSystemProxy', on),
  updateClashMode: (mode: string) => call<null>('UpdateClashMode', mode),
  getInitialData: () => call<InitialData>('GetInitialData'),
  getMainSelector: () => call<string>('GetMainSelector'),
  selectProxy: (group: string, node: string) => call<null>('SelectProxy', group, node),
  restartCore: () => call<null>('RestartCore'),
  getOutboundIP: (force: boolean) => call<OutboundIPResult>('GetOutboundIP', force),
  getOutboundIPForRoute: (force: boolean, route: string) =>
    call<OutboundIPResult>('GetOutboundIPForRoute', force, route),
  hideMainWindow: () => call<null>('HideMainWindow'),
  quit: () => call<null>('Quit'),
  window: {
    minimise: () => call<null>('WindowMinimise'),
    toggleMaximise: () => call<null>('WindowToggleMaximise'),
    unmaximise: () => call<null>('WindowUnmaximise'),
    isMaximised: () => call<boolean>('WindowIsMaximised'),
    getSize: () => call<{ width: number; height: number }>('WindowGetSize'),
    setSize: (w: number, h: number) => call<null>('WindowSetSize', w, h),
    setMinSize: (w: number, h: number) => call<null>('WindowSetMinSize', w, h),
    center: () => call<null>('WindowCenter'),
    setBackgroundColour: (r: number, g: number, b: number, a: number) =>
      call<null>('WindowSetBackgroundColour', r, g, b, a),
    setDarkTheme: (dark: boolean) => call<null>('WindowSetDarkTheme', dark),
  },
}
