import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { createRouter, createWebHashHistory } from 'vue-router'
import '@fontsource/inter/latin-400.css'
import '@fontsource/inter/cyrillic-400.css'
import '@fontsource/inter/latin-600.css'
import '@fontsource/inter/cyrillic-600.css'
import '@fontsource/jetbrains-mono/latin-400.css'
import '@fontsource/jetbrains-mono/cyrillic-400.css'
import './styles/theme.css'
import App from './App.vue'
import { routes } from './pages'
import { connectEvents, emitLocal } from './bridge'
import { forwardConsole } from './lib/console'
import { useAppStore } from './store/app'
import { useTrafficStore } from './store/traffic'

forwardConsole(console, emitLocal)

const app = createApp(App)
app.use(createPinia())
app.use(createRouter({ history: createWebHashHistory(), routes }))
connectEvents()
useTrafficStore()
useAppStore()
  .start()
  .catch((e) => console.error('состояние не получено:', e))
app.mount('#app')
