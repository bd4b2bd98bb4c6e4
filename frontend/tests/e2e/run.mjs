// End-to-end: the real backend (--headless, a fresh data folder with a local
// profile, devcore from the development seed as its core) driven through
// Debian's Chromium as a user would: theme, logs, the node choice, the
// system proxy switch with real requests through the core to a local site
// (directly and through an upstream proxy node), the traffic figures, the
// connection list with closing a connection, the routing mode, the profile
// list with subscriptions and the configuration editor, and the settings.
// Screenshots go to build/e2e-artifacts/.
//
//   node tests/e2e/run.mjs <path to the Tevrolan executable> [artifacts folder]
import { spawn } from 'node:child_process'
import http from 'node:http'
import net from 'node:net'
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'

const exe = resolve(process.argv[2] ?? '')
const artifacts = resolve(process.argv[3] ?? '../build/e2e-artifacts')
mkdirSync(artifacts, { recursive: true })

const root = mkdtempSync(join(tmpdir(), 'tev-e2e-'))
const dataDir = join(root, 'data')
const runtimeDir = join(root, 'run')
mkdirSync(runtimeDir, { mode: 0o700 })

// The site the requests go to, an address-echo service for the console's
// outbound-IP card, and an upstream HTTP proxy (the node "node-b") that
// counts the tunnels it opens to the site.
const listen = (server) => new Promise((res) => server.listen(0, '127.0.0.1', () => res(server.address().port)))
// "/big" sends 300 KB; "/hold" sends a little and keeps the connection
// open until the client goes.
const held = []
// "/sub" is a subscription whose provider tells its title and traffic
// (subUsedGB of 10 GB used); "/sub-page" a provider's web page.
let subUsedGB = 1
const subProfile = `proxies:
  - {name: sub-a, type: http, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: SUB, type: select, proxies: [sub-a, DIRECT]}
rules:
  - MATCH,SUB
`
// "/xray" an Xray client configuration whose one outbound is the upstream
// HTTP proxy (known once it listens).
let upstreamPort = 0
const xrayDocument = () => JSON.stringify({
  remarks: 'Xray-узел',
  outbounds: [
    { protocol: 'http', tag: 'proxy', settings: { servers: [{ address: '127.0.0.1', port: upstreamPort }] } },
    { protocol: 'freedom', tag: 'direct' },
  ],
})
// "/geo/<file>" stands in for the geodata downloads of the first start (the
// development seed has none, as a fresh installation without them).
const geoFetched = []
const site = http.createServer((req, res) => {
  if (req.url === '/big') return res.end(Buffer.alloc(300 * 1024, 'b'))
  if (req.url.startsWith('/geo/')) {
    geoFetched.push(req.url.slice('/geo/'.length))
    return res.end(Buffer.alloc(4096, 'g'))
  }
  if (req.url === '/sub') {
    res.writeHead(200, {
      'Content-Type': 'text/yaml',
      'profile-title': 'base64:' + Buffer.from('Провайдер').toString('base64'),
      'subscription-userinfo': `upload=0; download=${subUsedGB * 1024 ** 3}; total=${10 * 1024 ** 3}; expire=1900000000`,
    })
    return res.end(subProfile)
  }
  if (req.url === '/xray') {
    res.writeHead(200, { 'Content-Type': 'application/json' })
    return res.end(xrayDocument())
  }
  if (req.url === '/sub-page') {
    res.writeHead(200, { 'Content-Type': 'text/html' })
    return res.end('<!DOCTYPE html><html><body>Личный кабинет</body></html>')
  }
  if (req.url === '/hold') {
    res.writeHead(200, { 'Content-Type': 'text/plain' })
    res.write('начало')
    held.push(res)
    return
  }
  res.end('привет от сайта')
})
const sitePort = await listen(site)
let echoes = 0
const echo = http.createServer((req, res) => {
  echoes++
  res.end(req.socket.remoteAddress + '\n')
})
const echoPort = await listen(echo)
// The upstream also knows the site by a name of its own, which only a
// request that came through it can reach.
let tunnels = 0
let xrayTunnels = 0
const xraySite = 'xray-site.test'
const upstream = http.createServer()
upstream.on('connect', (req, socket, head) => {
  if (req.url === `127.0.0.1:${sitePort}`) tunnels++
  if (req.url === `${xraySite}:${sitePort}`) xrayTunnels++
  const [name, port] = req.url.split(':')
  const host = name === xraySite ? '127.0.0.1' : name
  const out = net.connect(Number(port), host, () => {
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n')
    out.write(head)
    out.pipe(socket)
    socket.pipe(out)
  })
  out.on('error', () => socket.destroy())
  socket.on('error', () => out.destroy())
})
upstreamPort = await listen(upstream)

// A local profile, as the profile store keeps it, selected in the preferences.
const profileId = '1700000000000'
mkdirSync(join(dataDir, 'Subscriptions', 'origin'), { recursive: true })
mkdirSync(join(dataDir, 'profiles'), { recursive: true })
mkdirSync(join(dataDir, 'Settings'), { recursive: true })
const profile = `mixed-port: 7890
proxies:
  - {name: node-a, type: http, server: 127.0.0.1, port: 9}
  - {name: node-b, type: http, server: 127.0.0.1, port: ${upstreamPort}}
proxy-groups:
  - {name: PROXY, type: select, proxies: [node-a, node-b, DIRECT]}
rules:
  - MATCH,PROXY
`
writeFileSync(join(dataDir, 'Subscriptions', `${profileId}.yaml`), profile)
writeFileSync(join(dataDir, 'Subscriptions', 'origin', `${profileId}.yaml`), profile)
writeFileSync(join(dataDir, 'profiles', 'index.json'), JSON.stringify([
  { id: profileId, name: 'Домашний профиль', url: '', type: 'local', upload: 0, download: 0, total: 0, expire: 0, updated: 1700000000 },
], null, 2))
const geoLink = (file) => `http://127.0.0.1:${sitePort}/geo/${file}`
writeFileSync(join(dataDir, 'Settings', 'user_behavior.json'), JSON.stringify({
  activeConfig: profileId, appLogLevel: 'debug', geoIpLink: geoLink('geoip.metadb'), geoSiteLink: geoLink('geosite.dat'),
  mmdbLink: geoLink('country.mmdb'), asnLink: geoLink('asn.dat'),
}, null, 2))

// The outbound-IP check asks the local echo; its IPv6 list a port where
// nothing listens.
const env = {
  ...process.env, XDG_RUNTIME_DIR: runtimeDir, TEV_PROXY_STORE: join(root, 'proxy.json'),
  TEV_IP_ECHO_V4: `http://127.0.0.1:${echoPort}/ip`, TEV_IP_ECHO_V6: `http://[::1]:${echoPort}/ip`,
}
// From the executable's folder: a build under the temporary folder (a clone
// in /tmp) counts as a development run, whose program folder (where the
// development seed lies) is the working folder.
const app = spawn(exe, ['--headless', '--data-dir', dataDir], { env, cwd: dirname(exe), stdio: ['ignore', 'pipe', 'pipe'] })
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

// A GET of the local site through the system proxy's address; `onResponse`
// sees the response as soon as its head arrives.
function viaProxy(proxyPort, path = '/', onResponse = () => {}, siteHost = '127.0.0.1') {
  return new Promise((res, rej) => {
    const req = http.request({ host: '127.0.0.1', port: proxyPort, path: `http://${siteHost}:${sitePort}${path}`, headers: { Host: `${siteHost}:${sitePort}` } }, (r) => {
      onResponse(r)
      let body = ''
      r.setEncoding('utf8')
      r.on('data', (d) => (body += d))
      r.on('error', () => {})
      r.on('close', () => res({ status: r.statusCode, body, cut: !r.complete }))
    })
    req.on('error', rej)
    req.end()
  })
}

const readJSON = (file) => { try { return JSON.parse(readFileSync(file, 'utf8')) } catch { return null } }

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
  assert.equal(await page.locator('nav a').count(), 5)
  // The outbound address, checked directly while the core is stopped.
  const ipCard = page.getByTestId('outbound-ip-card')
  await ipCard.getByTestId('outbound-ip').getByText('127.0.0.1').waitFor()
  await ipCard.getByText('Проверено напрямую').waitFor()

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

  // The main selector's node, chosen while the core is stopped: remembered.
  const callApi = (method, ...args) => page.evaluate(([m, a]) => fetch(`/api/call/${m}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(a) }).then((r) => r.json()), [method, args])
  await page.getByRole('link', { name: 'Консоль' }).click()
  const choice = page.getByTestId('node-choice').locator('select')
  await waitFor(async () => (await choice.inputValue()) === 'node-a', 'the first node, offline')
  await choice.selectOption('node-b')
  await waitFor(() => readJSON(join(dataDir, 'offline_nodes.json'))?.[profileId]?.PROXY === 'node-b', 'the remembered choice')

  // The proxy switch starts the core; the remembered node reaches it, and a
  // request through the proxy goes through node-b to the site.
  await page.getByTestId('proxy-card').getByRole('switch').click()
  await page.getByTestId('core-state').getByText('Ядро запущено').waitFor()
  const proxyStore = join(root, 'proxy.json')
  await waitFor(() => readJSON(proxyStore)?.ProxyEnable === 1, 'the system proxy on')
  // The first start fetched the missing geodata, each file once.
  assert.deepEqual([...geoFetched].sort(), ['asn.dat', 'country.mmdb', 'geoip.metadb', 'geosite.dat'])
  const proxyPort = Number(readJSON(proxyStore).ProxyServer.split(':').pop())
  await waitFor(async () => {
    const d = (await callApi('GetInitialData')).result
    return d && !d.isOffline && d.groups.PROXY?.now === 'node-b'
  }, 'the replayed choice in the core')
  let r = await viaProxy(proxyPort)
  assert.equal(r.status, 200)
  assert.equal(r.body, 'привет от сайта')
  assert.equal(tunnels, 1, 'the request went through node-b')
  await waitFor(async () => (await choice.inputValue()) === 'node-b', 'the page showing the core\'s choice')
  // The card checks again through the core, and "Обновить" asks anew.
  await ipCard.getByText('Проверено через прокси').waitFor()
  const asked = echoes
  await ipCard.getByRole('button', { name: 'Обновить' }).click()
  await waitFor(() => echoes > asked, 'a forced outbound-IP check')
  await ipCard.getByTestId('outbound-ip').getByText('127.0.0.1').waitFor()

  // Traffic: 300 KB through the core show in the totals and the rates.
  r = await viaProxy(proxyPort, '/big')
  assert.equal(r.body.length, 300 * 1024)
  const totalDown = page.getByTestId('total-down')
  await waitFor(async () => /^\d+(\.\d\d)? KB$/.test(await totalDown.innerText()) && parseFloat(await totalDown.innerText()) >= 150, 'the download total')
  assert.match(await page.getByTestId('sidebar-rates').innerText(), /B\/s/)
  await page.screenshot({ path: join(artifacts, 'home-running-dark.png') })
  await page.getByTestId('traffic-card').getByRole('button', { name: 'Сбросить счётчики' }).click()
  await waitFor(async () => (await totalDown.innerText()) === '0 B', 'the reset totals')

  // Connections: a held request is listed, its details open, and closing
  // it on the page cuts it.
  let holdResponse = null
  const holding = viaProxy(proxyPort, '/hold', (res) => (holdResponse = res))
  await waitFor(() => holdResponse, 'the held response')
  await page.getByRole('link', { name: 'Соединения' }).click()
  const connList = page.getByTestId('connection-list')
  const row = connList.locator('tbody tr', { hasText: `127.0.0.1:${sitePort}` })
  await row.first().waitFor()
  await row.first().click()
  const details = page.getByTestId('connection-details')
  await details.getByText('PROXY → node-b').waitFor()
  await details.getByText('Длительность').waitFor()
  await page.getByRole('tab', { name: 'Напрямую' }).click()
  await waitFor(async () => (await row.count()) === 0, 'the direct filter hiding the proxied connection')
  await page.getByRole('tab', { name: 'Через прокси' }).click()
  await row.first().waitFor()
  await page.screenshot({ path: join(artifacts, 'connections-dark.png') })
  await page.getByTestId('theme-switch').click()
  await waitFor(() => page.evaluate(() => !document.documentElement.classList.contains('dark')), 'the light theme')
  await page.screenshot({ path: join(artifacts, 'connections-light.png') })
  await page.getByTestId('theme-switch').click()
  await row.first().getByRole('button', { name: 'Закрыть' }).click()
  const cut = await Promise.race([holding, new Promise((res) => setTimeout(() => res('timeout'), 10000))])
  assert.notEqual(cut, 'timeout', 'closing on the page ended the request')
  assert.ok(cut.cut, 'the held request was cut')
  await waitFor(async () => (await row.count()) === 0, 'the closed connection gone from the list')
  for (const h of held) h.destroy()
  await page.getByRole('link', { name: 'Консоль' }).click()

  // Global mode keeps GLOBAL on the user's node.
  const tunnelsBefore = tunnels
  await page.getByTestId('mode-card').getByRole('radio', { name: 'Глобальный' }).click()
  await waitFor(async () => (await callApi('GetInitialData')).result?.groups.GLOBAL?.now === 'node-b', 'GLOBAL on node-b')
  r = await viaProxy(proxyPort)
  assert.equal(r.body, 'привет от сайта')
  assert.equal(tunnels, tunnelsBefore + 1, 'global mode used node-b')

  // Back to rules and to DIRECT, chosen on the page while the core runs.
  await page.getByTestId('mode-card').getByRole('radio', { name: 'Правила' }).click()
  await waitFor(async () => (await page.getByTestId('mode-card').getByRole('radio', { name: 'Правила' }).getAttribute('aria-checked')) === 'true', 'rule mode')
  await choice.selectOption('DIRECT')
  await waitFor(async () => (await callApi('GetInitialData')).result?.groups.PROXY?.now === 'DIRECT', 'DIRECT in the core')
  r = await viaProxy(proxyPort)
  assert.equal(r.body, 'привет от сайта')
  assert.equal(tunnels, tunnelsBefore + 1, 'DIRECT bypassed node-b')
  // Remembered once the core took it.
  await waitFor(() => readJSON(join(dataDir, 'offline_nodes.json'))?.[profileId]?.PROXY === 'DIRECT', 'the remembered DIRECT')

  // Off again: the proxy setting is taken back and the core stops.
  await page.getByTestId('proxy-card').getByRole('switch').click()
  await page.getByTestId('core-state').getByText('Ядро выключено').waitFor()
  await waitFor(() => readJSON(proxyStore)?.ProxyEnable === 0, 'the system proxy off')
  await page.getByTestId('theme-switch').click()
  await waitFor(() => page.evaluate(() => !document.documentElement.classList.contains('dark')), 'the light theme')
  await page.screenshot({ path: join(artifacts, 'home-stopped-light.png') })

  // Profiles: a local file imported by its path, renamed, made active,
  // edited (a broken text is refused and the file stays as it was), deleted.
  const importFile = join(root, 'imported.yaml')
  const imported = `mixed-port: 7890
proxies:
  - {name: imp-a, type: http, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: MAIN, type: select, proxies: [imp-a, DIRECT]}
rules:
  - MATCH,MAIN
`
  writeFileSync(importFile, imported)
  const indexFile = join(dataDir, 'profiles', 'index.json')
  await page.getByRole('link', { name: 'Подписки' }).click()
  const cards = page.getByTestId('profile-card')
  const homeCard = cards.filter({ hasText: 'Домашний профиль' })
  await homeCard.getByTestId('active-badge').waitFor()
  // A path that does not exist: the backend's refusal, nothing added.
  await page.getByTestId('import-path').fill(join(root, 'missing.yaml'))
  await page.getByRole('button', { name: 'Импортировать' }).click()
  await page.getByRole('dialog', { name: 'Ошибка' }).waitFor()
  await page.getByRole('dialog', { name: 'Ошибка' }).getByRole('button', { name: 'ОК' }).click()
  assert.equal(readJSON(indexFile).length, 1)
  await page.getByTestId('import-path').fill(importFile)
  await page.getByTestId('import-name').fill('Импортированный')
  await page.getByRole('button', { name: 'Импортировать' }).click()
  const card = cards.filter({ hasText: 'Импортированный' })
  await card.waitFor()
  const importedId = await card.getAttribute('data-id')
  assert.equal(readJSON(indexFile).find((p) => p.id === importedId)?.name, 'Импортированный')
  const importedPath = join(dataDir, 'Subscriptions', `${importedId}.yaml`)
  assert.equal(readFileSync(importedPath, 'utf8'), imported)

  await card.getByRole('button', { name: 'Переименовать' }).click()
  const renameDialog = page.getByRole('dialog', { name: 'Переименовать профиль' })
  await renameDialog.getByTestId('name-input').fill('Рабочий профиль')
  await renameDialog.getByRole('button', { name: 'Сохранить' }).click()
  const renamed = cards.filter({ hasText: 'Рабочий профиль' })
  await renamed.waitFor()
  await waitFor(async () => (await renameDialog.count()) === 0, 'the rename dialog closed')
  assert.equal(readJSON(indexFile).find((p) => p.id === importedId)?.name, 'Рабочий профиль')

  await renamed.getByRole('button', { name: 'Сделать активным' }).click()
  await renamed.getByTestId('active-badge').waitFor()
  await waitFor(async () => (await homeCard.getByTestId('active-badge').count()) === 0, 'the old profile no longer marked')
  await waitFor(() => readJSON(join(dataDir, 'Settings', 'user_behavior.json'))?.activeConfig === importedId, 'the new active profile stored')
  // A subscription by its URL: a web page is named as such before anything
  // is stored; the profile arrives with the provider's title and traffic,
  // and a refresh of one or of all follows the provider.
  await page.getByTestId('sub-url').fill(`http://127.0.0.1:${sitePort}/sub-page`)
  await page.getByTestId('sub-add').click()
  const notAdded = page.getByRole('dialog', { name: 'Подписка не добавлена' })
  await notAdded.getByText('нет конфигурации Clash').waitFor()
  await notAdded.getByRole('button', { name: 'ОК' }).click()
  assert.equal(readJSON(indexFile).length, 2)
  await page.getByTestId('sub-url').fill(`http://127.0.0.1:${sitePort}/sub`)
  await page.getByTestId('sub-add').click()
  const subCard = cards.filter({ hasText: 'Провайдер' })
  await subCard.getByText('Трафик: 1.00 GB / 10.00 GB').waitFor()
  await page.getByTestId('sub-status').getByText('Подписка добавлена: узлов 1.').waitFor()
  const subEntry = readJSON(indexFile).find((p) => p.type === 'remote')
  assert.equal(subEntry.url, `http://127.0.0.1:${sitePort}/sub`)
  assert.equal(subEntry.expire, 1900000000)
  assert.equal(readFileSync(join(dataDir, 'Subscriptions', `${subEntry.id}.yaml`), 'utf8'), subProfile)
  subUsedGB = 2
  await subCard.getByTestId('refresh-one').click()
  await subCard.getByText('Трафик: 2.00 GB / 10.00 GB').waitFor()
  subUsedGB = 3
  await page.getByTestId('refresh-all').click()
  await subCard.getByText('Трафик: 3.00 GB / 10.00 GB').waitFor()
  await page.getByTestId('refresh-all').getByText('Обновить все').waitFor()
  // An Xray document: the page offers to convert it; the converted profile
  // lands and the core runs it, a request through the proxy going through
  // its one node (the upstream) to the site.
  await page.getByTestId('sub-url').fill(`http://127.0.0.1:${sitePort}/xray`)
  await page.getByTestId('sub-name').fill('Из Xray')
  await page.getByTestId('sub-add').click()
  const offer = page.getByRole('dialog', { name: 'Конвертация Xray' })
  await offer.getByText(/узлов и групп: 3\)\. Сконвертировать её в формат mihomo/).waitFor()
  await offer.getByRole('button', { name: 'ОК' }).click()
  await page.getByTestId('sub-status').getByText('Подписка добавлена: узлов 3.').waitFor()
  const xrayEntry = readJSON(indexFile).find((p) => p.url.endsWith('/xray'))
  assert.equal(xrayEntry?.convert, true)
  assert.match(readFileSync(join(dataDir, 'Subscriptions', `${xrayEntry.id}.yaml`), 'utf8'), /^# Сконвертировано из Xray клиентом Tevrolan\n\nmixed-port: 7890\n/)
  const xrayCard = cards.filter({ hasText: 'Из Xray' })
  await xrayCard.getByRole('button', { name: 'Сделать активным' }).click()
  await xrayCard.getByTestId('active-badge').waitFor()
  await page.getByRole('link', { name: 'Консоль' }).click()
  await page.getByTestId('proxy-card').getByRole('switch').click()
  await page.getByTestId('core-state').getByText('Ядро запущено').waitFor()
  await waitFor(() => readJSON(proxyStore)?.ProxyEnable === 1, 'the system proxy on for the converted profile')
  // By name: the converted profile sends local addresses directly.
  r = await viaProxy(Number(readJSON(proxyStore).ProxyServer.split(':').pop()), '/', () => {}, xraySite)
  assert.equal(r.status, 200)
  assert.equal(r.body, 'привет от сайта')
  assert.equal(xrayTunnels, 1, 'the request went through the converted node')
  await page.getByTestId('proxy-card').getByRole('switch').click()
  await page.getByTestId('core-state').getByText('Ядро выключено').waitFor()
  await page.getByRole('link', { name: 'Подписки' }).click()
  await renamed.getByRole('button', { name: 'Сделать активным' }).click()
  await renamed.getByTestId('active-badge').waitFor()
  await page.screenshot({ path: join(artifacts, 'subs-light.png') })
  await page.getByTestId('theme-switch').click()
  await waitFor(() => page.evaluate(() => document.documentElement.classList.contains('dark')), 'the dark theme')
  await page.screenshot({ path: join(artifacts, 'subs-dark.png') })

  await renamed.getByRole('button', { name: 'Редактировать' }).click()
  await page.getByRole('heading', { name: 'Редактор конфигурации' }).waitFor()
  const editor = page.getByTestId('editor-text')
  await waitFor(async () => (await editor.inputValue()) === imported, 'the profile text in the editor')
  await page.getByTestId('editor-name').getByText('Рабочий профиль').waitFor()
  await page.getByRole('button', { name: 'Проверить' }).click()
  await page.getByTestId('editor-check').getByText('Синтаксис YAML верный').waitFor()
  // A rule pointing at a group that does not exist: refused on checking and on saving.
  await editor.fill(imported.replace('MATCH,MAIN', 'MATCH,NOWHERE'))
  await page.getByRole('button', { name: 'Проверить' }).click()
  await page.getByTestId('editor-check').getByText(/^Ошибка YAML: /).waitFor()
  // Leaving with unsaved changes asks; "Отмена" stays in the editor.
  await page.getByRole('link', { name: 'Настройки' }).click()
  const leave = page.getByRole('dialog', { name: 'Несохранённые изменения' })
  await leave.getByRole('button', { name: 'Отмена' }).click()
  assert.match(page.url(), /#\/editor\//)
  assert.match(await editor.inputValue(), /NOWHERE/)
  await page.getByRole('button', { name: 'Сохранить' }).click()
  const saveError = page.getByRole('dialog', { name: 'Ошибка' })
  await saveError.waitFor()
  assert.match(await saveError.innerText(), /NOWHERE/)
  await page.screenshot({ path: join(artifacts, 'editor-error-dark.png') })
  await saveError.getByRole('button', { name: 'ОК' }).click()
  assert.equal(readFileSync(importedPath, 'utf8'), imported, 'the refused text was not written')
  // Fixed, with a second node in the group: saved as typed.
  const fixed = imported
    .replace('port: 9}\n', 'port: 9}\n  - {name: imp-b, type: http, server: 127.0.0.1, port: 10}\n')
    .replace('[imp-a, DIRECT]', '[imp-a, imp-b, DIRECT]')
  await editor.fill(fixed)
  await page.getByRole('button', { name: 'Сохранить' }).click()
  await page.getByRole('status').getByText('Сохранено').waitFor()
  assert.equal(readFileSync(importedPath, 'utf8'), fixed)
  await page.getByTestId('theme-switch').click()
  await waitFor(() => page.evaluate(() => !document.documentElement.classList.contains('dark')), 'the light theme')
  await page.screenshot({ path: join(artifacts, 'editor-light.png') })
  await page.getByRole('button', { name: '← Назад' }).click()

  // Deleting the active profile: confirmed, its file and entry gone, no active profile left.
  await renamed.getByRole('button', { name: 'Удалить' }).click()
  const confirmDelete = page.getByRole('dialog', { name: 'Удаление профиля' })
  await confirmDelete.getByText('Рабочий профиль', { exact: false }).waitFor()
  await confirmDelete.getByRole('button', { name: 'ОК' }).click()
  await waitFor(async () => (await renamed.count()) === 0, 'the deleted card gone')
  assert.equal(readJSON(indexFile).some((p) => p.id === importedId), false)
  await waitFor(() => { try { readFileSync(importedPath); return false } catch { return true } }, 'the deleted file gone')
  await waitFor(() => readJSON(join(dataDir, 'Settings', 'user_behavior.json'))?.activeConfig === '', 'no active profile')
  await homeCard.waitFor()

  // Settings: a refused port never reaches the backend; a DNS change is
  // stored and comes back after a reload.
  await page.getByRole('link', { name: 'Настройки' }).click()
  const mixedPort = page.getByTestId('mixed-port')
  await waitFor(async () => (await mixedPort.inputValue()) === '7890', 'the network settings')
  await page.screenshot({ path: join(artifacts, 'settings-light.png') })
  await mixedPort.fill('70000')
  await page.getByTestId('network-settings').getByRole('button', { name: 'Сохранить' }).click()
  const refused = page.getByRole('dialog', { name: 'Проверьте настройки' })
  await refused.getByText(/Смешанный порт/).waitFor()
  await refused.getByRole('button', { name: 'ОК' }).click()
  assert.equal((await callApi('GetNetworkConfig')).result.mixedPort, 7890)
  const servers = page.getByTestId('dns-nameserver')
  assert.equal(await servers.inputValue(), (await callApi('GetDNSConfig')).result.nameserver.join('\n'))
  await servers.fill('https://1.1.1.1/dns-query\n\n  tls://8.8.8.8  \n')
  await page.getByTestId('dns-mode').selectOption('redir-host')
  await page.getByTestId('dns-settings').getByRole('button', { name: 'Сохранить' }).click()
  await page.getByTestId('dns-settings').getByRole('status').getByText('Настройки сохранены').waitFor()
  const storedDNS = (await callApi('GetDNSConfig')).result
  assert.deepEqual(storedDNS.nameserver, ['https://1.1.1.1/dns-query', 'tls://8.8.8.8'])
  assert.equal(storedDNS.enhancedMode, 'redir-host')
  assert.ok(storedDNS.fakeIpFilter.length > 0, 'the keys the form does not show were kept')
  await page.reload()
  await waitFor(async () => (await page.getByTestId('dns-nameserver').inputValue()) === 'https://1.1.1.1/dns-query\ntls://8.8.8.8', 'the saved servers after a reload')
  assert.equal(await page.getByTestId('dns-mode').inputValue(), 'redir-host')

  // Behaviour: the automatic delay test switched on with a refused interval
  // first; saved, the backend starts one about 3 s later, and the page's
  // other preferences stay as they were.
  const behaviorForm = page.getByTestId('behavior-settings')
  await waitFor(async () => (await page.getByTestId('sub-ua').inputValue()) === 'clash-verge', 'the behaviour settings')
  const before = (await callApi('GetAppBehavior')).result
  assert.equal(before.autoDelayTest, false)
  await page.getByTestId('auto-delay-test').click()
  await page.getByTestId('auto-delay-interval').fill('0')
  await behaviorForm.getByRole('button', { name: 'Сохранить' }).click()
  const badInterval = page.getByRole('dialog', { name: 'Проверьте настройки' })
  await badInterval.getByText(/Интервал автотеста/).waitFor()
  await badInterval.getByRole('button', { name: 'ОК' }).click()
  assert.equal((await callApi('GetAppBehavior')).result.autoDelayTest, false, 'a refused form reached the backend')
  await page.getByTestId('auto-delay-interval').fill('45')
  await page.getByTestId('app-log-level').selectOption('info')
  await behaviorForm.getByRole('button', { name: 'Сохранить' }).click()
  await behaviorForm.getByRole('status').getByText('Настройки сохранены').waitFor()
  const saved = (await callApi('GetAppBehavior')).result
  assert.equal(saved.autoDelayTest, true)
  assert.equal(saved.autoDelayTestInterval, 45)
  assert.equal(saved.appLogLevel, 'info')
  assert.equal(saved.activeMode, before.activeMode, 'a preference the form does not show was kept')
  const triggered = async () => ((await callApi('GetRecentLogs')).result ?? []).some((e) => e.payload === 'Triggering auto delay test, reason: enabled')
  await waitFor(triggered, 'the automatic delay test 3 s after switching it on', 15000)
  await page.reload()
  await waitFor(async () => (await page.getByTestId('auto-delay-interval').inputValue()) === '45', 'the saved interval after a reload')
  await page.getByTestId('theme-switch').click()
  await waitFor(() => page.evaluate(() => document.documentElement.classList.contains('dark')), 'the dark theme')
  await page.screenshot({ path: join(artifacts, 'settings-dark.png') })
  await page.getByTestId('tun-settings').getByRole('button', { name: 'Сохранить' }).scrollIntoViewIfNeeded()
  await page.screenshot({ path: join(artifacts, 'settings-tun-dark.png') })
  await page.getByTestId('network-settings').scrollIntoViewIfNeeded()
  await page.screenshot({ path: join(artifacts, 'settings-network-dark.png') })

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
  site.close()
  echo.close()
  upstream.close()
  rmSync(root, { recursive: true, force: true })
}
process.exit(failed ? 1 : 0)
