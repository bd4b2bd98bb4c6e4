// The pages in the sidebar's order. Pages not built yet are not listed.
import type { RouteRecordRaw } from 'vue-router'
import HomePage from './home/HomePage.vue'
import LogsPage from './logs/LogsPage.vue'
import ConnectionsPage from './connections/ConnectionsPage.vue'

export interface PageEntry {
  name: string
  path: string
  label: string
}

// The full order: home, proxies, chains, connections, logs, rules, subs, workshop, settings.
export const PAGES: PageEntry[] = [
  { name: 'home', path: '/', label: 'Консоль' },
  { name: 'connections', path: '/connections', label: 'Соединения' },
  { name: 'logs', path: '/logs', label: 'Журнал' },
]

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'home', component: HomePage },
  { path: '/connections', name: 'connections', component: ConnectionsPage },
  { path: '/logs', name: 'logs', component: LogsPage },
  { path: '/:rest(.*)*', redirect: '/' },
]
