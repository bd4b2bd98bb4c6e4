// Records as the backend sends them (JSON keys of the facade).
export interface AppState {
  isRunning: boolean
  isAdmin: boolean
  platform: string
  mode: string
  theme: string
  hideLogs: boolean
  appLogLevel: string
  logLevel?: string
  desiredSystemProxy: boolean
  desiredTun: boolean
  actualSystemProxy: boolean
  actualTun: boolean
  systemProxy: boolean
  tun: boolean
  version: string
  appVersion: string
  activeConfig: string
  activeConfigName: string
  activeConfigType: string
  delayRetention: boolean
  delayRetentionTime: string
  updateReady: boolean
  newAppVersion: string
  updateDownloaded: boolean
  downloadedPath: string
}

export interface AppBehavior {
  closeToTray: boolean
  logLevel: string
  appLogLevel: string
  [key: string]: unknown
}

export interface LogEntry {
  type: string
  source?: string
  payload: string
  time: string
}

// One proxy group as the core (or, while it is stopped, the profile) reports it.
export interface ProxyGroup {
  name?: string
  type: string
  now?: string
  all?: string[]
}

// One entry of "proxy-state-sync": a group's current choice.
export interface ProxyGroupState {
  name: string
  type: string
  now: string
}

// GetInitialData: the groups for the pages that choose nodes.
export interface InitialData {
  mode: string
  groups: Record<string, ProxyGroup>
  activeConfig: string
  isOffline: boolean
  groupOrder?: string[]
}

// "traffic-data": the live rates and the running totals.
export interface TrafficSnapshot {
  up: string
  down: string
  upRaw: number
  downRaw: number
  uploadTotal: string
  downloadTotal: string
  uploadTotalRaw: number
  downloadTotalRaw: number
}

export interface ConnectionMetadata {
  network: string
  type: string
  sourceIP: string
  destinationIP: string
  sourcePort: string
  destinationPort: string
  host: string
}

// One open connection of the core, with its figures formatted.
export interface Connection {
  id: string
  metadata: ConnectionMetadata
  upload: number
  download: number
  start: string
  chains: string[]
  rule: string
  rulePayload: string
  uploadStr: string
  downloadStr: string
  durationStr: string
}

// "connections-update" and GetConnections.
export interface ConnectionsSnapshot {
  connections: Connection[]
}

// GetOutboundIP / GetOutboundIPForRoute: the public addresses traffic leaves
// under. `mode` is "tun-route", "proxy" or "direct"; `complete` is false for
// the answer to a route that is no longer the current one.
export interface OutboundIPResult {
  preferred: string
  ipv4: string
  ipv6: string
  mode: string
  source: string
  source4: string
  source6: string
  message: string
  message4: string
  message6: string
  complete: boolean
}

// GetLocalConfigs: one profile of the index.
export interface SubIndexItem {
  id: string
  name: string
  title?: string
  url: string
  type: string // "remote" or "local"
  upload: number
  download: number
  total: number
  expire: number // Unix seconds, 0 if none
  updated: number // Unix seconds
}

// ProbeSubURL: what a URL serves.
export interface SubProbe {
  kind: string // "clash", "xray" or "unknown"
  nodeCount: number
  error?: string
}

// ReadConfigText: a profile's text and where it lies.
export interface ConfigText {
  id: string
  name: string
  type: string
  content: string
  path: string
}

export interface NetworkConfig {
  port: number
  mixedPort: number
  ipv6: boolean
  unifiedDelay: boolean
  tcpConcurrent: boolean
  tcpKeepAlive: boolean
  tcpKeepAliveInterval: number
  testUrl: string
  externalController: string
  allowLan: boolean
  hosts: string
  [key: string]: unknown
}

export interface DNSConfig {
  enable: boolean
  listen: string
  ipv6: boolean
  enhancedMode: string
  defaultNameserver: string[]
  nameserver: string[]
  fallback: string[]
  [key: string]: unknown
}

export interface TunConfig {
  stack: string
  device: string
  autoRoute: boolean
  autoDetect: boolean
  dnsHijack: string[]
  strictRoute: boolean
  mtu: number
  gso: boolean
  [key: string]: unknown
}
