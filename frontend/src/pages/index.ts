// The pages in the sidebar's order. Pages not built yet are not listed.
import type { RouteRecordRaw } from 'vue-router'
import HomePage from './home/HomePage.vue'
import LogsPage from './logs/LogsPage.vue'
import ConnectionsPage from './connections/ConnectionsPage.vue'
import SubsPage from './subs/SubsPage.vue'
import EditorPage from './editor/EditorPage.vue'
import SettingsPage from './settings/SettingsPage.vue'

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
  { name: 'subs', path: '/subs', label: 'Подписки' },
  { name: 'settings', path: '/settings', label: 'Настройки' },
]

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'home', component: HomePage },
  { path: '/connections', name: 'connections', component: ConnectionsPage },
  { path: '/logs', name: 'logs', component: LogsPage },
  { path: '/subs', name: 'subs', component: SubsPage },
  // Reached from the profile list only, so not in the sidebar.
  { path: '/editor/:id', name: 'editor', component: EditorPage },
  { path: '/settings', name: 'settings', component: SettingsPage },
  { path: '/:rest(.*)*', redirect: '/' },
]
