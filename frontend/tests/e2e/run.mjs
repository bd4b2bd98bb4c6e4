// End-to-end: the real backend (--headless, a fresh data folder with a local
// profile, devcore from the development seed as its core) driven through
// Debian's Chromium as a user would. Screenshots go to build/e2e-artifacts/.
//
//   node tests/e2e/run.mjs <path to the Tevrolan executable> [artifacts folder]
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'

const exe = resolve(process.argv[2] ?? '')
const artifacts = resolve(process.argv[3] ?? '../build/e2e-artifacts')
mkdirSync(artifacts, { recursive: true })

const root = mkdtempSync(join(tmpdir(), 'tev-e2e-'))
const dataDir = join(root, 'data')
const runtimeDir = join(root, 'run')
mkdirSync(runtimeDir, { mode: 0o700 })

// A local profile, as the profile store keeps it, selected in the preferences.
const profileId = '1700000000000'
mkdirSync(join(dataDir, 'Subscriptions', 'origin'), { recursive: true })
mkdirSync(join(dataDir, 'profiles'), { recursive: true })
mkdirSync(join(dataDir, 'Settings'), { recursive: true })
const profile = 'mixed-port: 7890\nproxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n'
writeFileSync(join(dataDir, 'Subscriptions', `${profileId}.yaml`), profile)
writeFileSync(join(dataDir, 'Subscriptions', 'origin', `${profileId}.yaml`), profile)
writeFileSync(join(dataDir, 'profiles', 'index.json'), JSON.stringify([
  { id: profileId, name: 'Домашний профиль', url: '', type: 'local', upload: 0, download: 0, total: 0, expire: 0, updated: 1700000000 },
], null, 2))
writeFileSync(join(dataDir, 'Settings', 'user_behavior.json'), JSON.stringify({ activeConfig: profileId, appLogLevel: 'debug' }, null, 2))

const env = { ...process.env, XDG_RUNTIME_DIR: runtimeDir, TEV_PROXY_STORE: join(root, 'proxy.json') }
const app = spawn(exe, ['--headless', '--data-dir', dataDir], { env, stdio: ['ignore', 'pipe', 'pipe'] })
let out = ''
let err = ''
app.stdout.on('data', (d) => (out += d))
app.stderr.on('data', (d) => (err += d))
const exited = new Promise((res) => app.on('exit', (code) => res(code)))

async function waitFor(fn, what, ms = 20000) {
  const end = Date.now() + ms
  for (;;) {
    const v = await fn()
    if (v) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

let browser
let failed = false
try {
  const url = await waitFor(() => out.match(/http:\/\/127\.0\.0\.1:\d+\/auth\?token=[0-9a-f]+/)?.[0], 'the start URL')
  const token = url.split('token=')[1]
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] })
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 } })
  const page = await context.newPage()
  const pageErrors = []
  page.on('pageerror', (e) => pageErrors.push(String(e)))
  await page.goto(url)
  assert.ok(!page.url().includes('token'), 'the token left the address bar')

  // The home page: sidebar, core state, the selected profile.
  await page.getByText('Журнал', { exact: true }).waitFor()
  await page.getByTestId('core-state').getByText('Ядро выключено').waitFor()
  await page.getByTestId('config-card').getByText('Домашний профиль').waitFor()
  assert.equal(await page.locator('nav a').count(), 2)

  // Theme: the backend's stored theme (none yet: dark), then light, kept over a reload.
  await waitFor(() => page.evaluate(() => document.documentElement.classList.contains('dark')), 'the dark theme')
  await page.screenshot({ path: join(artifacts, 'home-dark.png') })
  await page.getByTestId('theme-switch').click()
  await waitFor(() => page.evaluate(() => !document.documentElement.classList.contains('dark')), 'the light theme')
  await waitFor(() => { try { return readFileSync(join(dataDir, 'theme_setting.txt'), 'utf8').trim() === 'light' } catch { return false } }, 'theme_setting.txt')
  await page.reload()
  await page.getByTestId('core-state').waitFor()
  await waitFor(() => page.evaluate(() => !document.documentElement.classList.contains('dark')), 'the light theme after a reload')
  await page.screenshot({ path: join(artifacts, 'home-light.png') })

  // Logs: the application's entries, the page's own console output, the tabs.
  await page.evaluate(() => console.warn('e2e: запись страницы'))
  await page.getByRole('link', { name: 'Журнал' }).click()
  const list = page.getByTestId('log-list')
  await list.locator('li[data-source="app"]').first().waitFor()
  await page.evaluate(() => console.warn('e2e: запись страницы после открытия'))
  await list.getByText('e2e: запись страницы после открытия').waitFor()
  await page.getByRole('tab', { name: 'Приложение' }).click()
  await waitFor(async () => (await list.locator('li[data-source=""]').count()) === 0, 'the application tab')
  assert.ok((await list.locator('li[data-source="app"]').count()) > 0)
  await page.getByRole('tab', { name: 'Ядро' }).click()
  await waitFor(async () => (await list.locator('li[data-source="app"]').count()) === 0, 'the core tab')
  assert.equal(await list.locator('li[data-source="core"]').count(), 0, 'no core log stream yet')
  await page.getByRole('tab', { name: 'Все' }).click()
  await list.locator('li[data-source="app"]').first().waitFor()
  await page.screenshot({ path: join(artifacts, 'logs-light.png') })
  await page.getByTestId('theme-switch').click()
  await waitFor(() => page.evaluate(() => document.documentElement.classList.contains('dark')), 'the dark theme again')
  await page.screenshot({ path: join(artifacts, 'logs-dark.png') })

  // The token never reaches a log.
  const logs = await page.evaluate(() => fetch('/api/call/GetRecentLogs', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '[]' }).then((r) => r.json()))
  assert.ok(Array.isArray(logs.result) && logs.result.length > 0)
  assert.ok(!JSON.stringify(logs).includes(token), 'the token is in the process log')
  assert.ok(!err.includes(token), 'the token is on standard error')
  assert.deepEqual(pageErrors, [])

  // Quit from the page: the process ends by itself, with code 0.
  await page.evaluate(() => fetch('/api/call/Quit', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '[]' }))
  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), 10000))])
  assert.equal(code, 0, 'exit code after Quit')
  console.log('e2e: all checks passed; screenshots in', artifacts)
} catch (e) {
  failed = true
  console.error('e2e FAILED:', e)
  console.error('--- backend stdout ---\n' + out + '\n--- backend stderr ---\n' + err)
} finally {
  await browser?.close()
  if (app.exitCode === null) app.kill('SIGKILL')
  rmSync(root, { recursive: true, force: true })
}
process.exit(failed ? 1 : 0)
