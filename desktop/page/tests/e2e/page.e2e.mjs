// The built page in headless Chromium, its bridge a FakeApp forwarding to the real daemon
// and the real fake control server of the end-to-end world: sign in through the server's
// login form, connect, every tab, the compact panel, disconnect, sign out. Screenshots of
// each view go to --artifacts. Runs inside the world's client namespace (run-in-world).
//   node page.e2e.mjs --world STATE/world.json --page BUILD/page --artifacts DIR
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { readFileSync, mkdirSync } from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { chromium } from 'playwright-core'
import { FakeApp, PAGE_BRIDGE } from './fake-app.mjs'

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc), []))
const world = JSON.parse(readFileSync(args.world, 'utf8'))
const artifacts = args.artifacts
mkdirSync(artifacts, { recursive: true })
const GATEWAY = world.controlURL
const scenario = JSON.parse(readFileSync(path.join(world.dir, 'scenario.json'), 'utf8'))

// The admin endpoint listens on loopback inside the router namespace.
function admin(method, route, body) {
  const cmd = ['netns', 'exec', world.namespaces.router, 'curl', '-sf', '-X', method, `${world.adminURL}${route}`]
  if (body) cmd.push('-d', JSON.stringify(body))
  return JSON.parse(execFileSync('ip', cmd, { encoding: 'utf8' }) || 'null')
}

// The built page over HTTP on loopback (module scripts do not load from file://).
function servePage(dir) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' }
  const server = http.createServer((req, res) => {
    const p = new URL(req.url, 'http://x').pathname
    const file = path.join(dir, p === '/' ? 'index.html' : path.normalize(p).replace(/^(\.\.[/\\])+/, ''))
    let body
    try {
      body = readFileSync(file)
    } catch {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' }).end(body)
  })
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r(server)))
}

const results = []
async function step(name, fn) {
  const t0 = Date.now()
  try {
    await fn()
    results.push([name, true])
    console.log(`ok   ${name} (${Date.now() - t0} ms)`)
  } catch (e) {
    results.push([name, false])
    console.log(`FAIL ${name}: ${e.stack ?? e}`)
    throw e
  }
}

const server = await servePage(args.page)
const base = `http://127.0.0.1:${server.address().port}/`
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true })
const context = await browser.newContext({ viewport: { width: 800, height: 540 }, locale: 'zh-CN' })
const pages = new Set()
const app = new FakeApp({
  apiSocket: world.apiSocket,
  emit: (name, payload) => {
    for (const p of pages) p.evaluate(([n, d]) => window.__fakeEmit?.(n, d), [name, payload]).catch(() => undefined)
  },
})
await context.exposeBinding('__fakeBridgeCall', async (_src, method, callArgs) => {
  const fn = app[method]
  if (typeof fn !== 'function') throw new Error(`no bound method ${method}`)
  return fn.apply(app, callArgs)
})
await context.addInitScript(PAGE_BRIDGE)
const openPage = async (hash = '') => {
  const p = await context.newPage()
  p.on('pageerror', (e) => console.log(`page error: ${e.message}`))
  pages.add(p)
  await p.goto(base + hash)
  return p
}
app.startPoll()
// Screenshots without the toasts of earlier steps (a click dismisses one).
const shot = async (p, name) => {
  await p.locator('.toast').evaluateAll((els) => els.forEach((e) => e.click())).catch(() => undefined)
  await p.screenshot({ path: path.join(artifacts, `${name}.png`) })
}
const toastTexts = (p) => p.locator('.toast').allTextContents()

let page
let failed = false
try {
  page = await openPage()

  await step('sign-in view with the gateway and branding', async () => {
    await page.getByText('零信任安全访问').first().waitFor()
    await page.fill('[data-test=gateway]', GATEWAY)
    await page.getByText('演示专网').waitFor()
    await page.getByText('安全网络核心服务已就绪').waitFor()
    await shot(page, 'signin')
  })

  await step('sign in through the login form and the norvan:// callback', async () => {
    await page.click('[data-test=login]')
    await page.getByText('等待完成身份认证').waitFor()
    await shot(page, 'signin-waiting')
    const loginURL = app.opened.at(-1)
    assert.ok(loginURL.startsWith(`${GATEWAY}/login?redirect_uri=norvan%3A%2F%2Fauth-callback&code_challenge=`), loginURL)
    // The system browser: the server's real form, submitted in a browser page of its own.
    const browserPage = await context.newPage()
    await browserPage.goto(loginURL)
    await browserPage.fill('input[name=username]', 'demo')
    await browserPage.fill('input[name=password]', 'demo-password')
    const redirect = browserPage.waitForResponse((r) => r.url().endsWith('/login') && r.status() === 302)
    await browserPage.click('button[type=submit]').catch(() => undefined)
    const callback = (await redirect).headers().location
    assert.match(callback, /^norvan:\/\/auth-callback\?code=/)
    await browserPage.close()
    // The browser starts the program with the callback, which hands it to this instance.
    app.HandleAuthDeepLink(`"${callback}"`)
    await page.locator('[data-test=user-name]').getByText('演示用户').waitFor()
    // The same callback again (a replay) changes nothing and says nothing.
    app.HandleAuthDeepLink(callback)
    await page.waitForTimeout(300)
    assert.ok(!(await toastTexts(page)).some((t) => t.includes('失败')))
    assert.equal(admin('GET', '/web').exchanges, 1)
  })

  await step('a blocked device cannot connect', async () => {
    admin('POST', '/web', { profile: { isBlocked: true } })
    await page.click('[data-test=connect-switch]')
    await page.locator('[data-test=connection-error]').getByText('当前客户端设备已被管理员隔离阻断').waitFor()
    admin('POST', '/web', { profile: scenario.web.profile })
  })

  await step('connect: protected, with address, duration and path', async () => {
    await page.click('[data-test=connect-switch]')
    await page.getByText('已受零信任安全访问保护').waitFor({ timeout: 30000 })
    await page.locator('[data-test=address-chip]').getByText('100.90.128.10').waitFor()
    // Traffic through the tunnel to a host behind each site, for the counters to show. The
    // first sample with traffic is the baseline, so ping, let a status pass, ping again.
    // The wireguard-go site cannot answer path tests, so the client moves it to the relay a
    // few seconds after connecting; a ping that falls into the switch is tried again.
    const pingHost = (host) => {
      for (let attempt = 1; ; attempt++) {
        try {
          execFileSync('ping', ['-n', '-q', '-c', '3', '-i', '0.2', '-W', '3', host])
          return
        } catch (err) {
          if (attempt === 5) throw err
          execFileSync('sleep', ['1'])
        }
      }
    }
    const ping = () => ['10.51.0.1', '10.52.0.1'].forEach(pingHost)
    ping()
    await page.waitForTimeout(2200)
    ping()
    await page.waitForFunction(() => !document.body.innerText.includes('累计上传: 0 B'), null, { timeout: 10000 })
    await page.waitForTimeout(1200)
    await shot(page, 'tab-connect')
  })

  await step('sites: the two sites of the world with their state', async () => {
    await page.click('[data-tab=peers]')
    await page.locator('[data-site="1"]').getByText('site-1').waitFor({ timeout: 20000 })
    await page.locator('[data-site="2"]').getByText('site-2').waitFor()
    await page.locator('[data-test=apps-table]').getByText('内部应用门户').waitFor()
    await shot(page, 'tab-peers')
  })

  await step('network: routes and private domains from the daemon', async () => {
    await page.click('[data-tab=network]')
    await page.locator('[data-test=routed-networks]').getByText('10.51.0.0/16').waitFor({ timeout: 10000 })
    await page.locator('[data-test=match-domains]').getByText('*.site-one.internal').waitFor()
    await shot(page, 'tab-network')
  })

  await step('logs: the daemon\'s lines', async () => {
    await page.click('[data-tab=logs]')
    await page.locator('.log-line').first().waitFor({ timeout: 10000 })
    await shot(page, 'tab-logs')
  })

  await step('diagnostics: the daemon\'s report', async () => {
    await page.click('[data-tab=diagnostics]')
    // A daemon without the diagnostics handler answers 501: the page says so and stays usable.
    await page.locator('[data-test=diagnostics-banner], [data-test=diagnostics-failure]').first().waitFor({ timeout: 30000 })
    await shot(page, 'tab-diagnostics')
  })

  await step('general settings', async () => {
    await page.click('[data-tab=general]')
    assert.equal(await page.inputValue('[data-test=general-gateway]'), GATEWAY)
    await shot(page, 'tab-general')
  })

  await step('about: version and the update check', async () => {
    await page.click('[data-tab=about]')
    await page.locator('[data-test=about-version]').getByText('v1.5.2').waitFor()
    await page.click('[data-test=check-update]')
    await page.locator('.toast').getByText('检查更新失败，无法连接版本服务器').waitFor()
    await shot(page, 'tab-about')
  })

  await step('compact panel while connected', async () => {
    const compact = await context.newPage()
    await compact.setViewportSize({ width: 380, height: 520 })
    compact.on('pageerror', (e) => console.log(`page error: ${e.message}`))
    pages.add(compact)
    await compact.goto(base + '#tray')
    await compact.getByText('受零信任安全保护').waitFor({ timeout: 10000 })
    await compact.waitForTimeout(1200)
    await shot(compact, 'compact')
    pages.delete(compact)
    await compact.close()
  })

  await step('status events with 200 sites: script time per event', async () => {
    await page.click('[data-tab=peers]')
    const peers = Object.fromEntries(
      Array.from({ length: 200 }, (_, i) => [String(i + 1), { siteId: i + 1, name: `site-${i + 1}`, connected: i % 3 !== 0, rtt: (i % 250) * 1e6, endpoint: `10.50.${i % 250}.2:51820`, isRelay: i % 2 === 0, isLocal: false, holepunchConnected: false }]),
    )
    app.stopPoll()
    // In the page: from the event to the end of the microtasks it queued, which include
    // Vue's whole update (store, computed rows, the table's DOM); layout and paint come
    // later and are not script. Vue schedules its flush before our continuation.
    const measure = (count, vary = false) =>
      page.evaluate(async ({ events, peers, vary }) => {
        // Events come a second apart: let the page render and settle before each one.
        const settle = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 20)))
        let total = 0
        for (let i = 0; i < events; i++) {
          const sites = structuredClone(peers)
          for (const p of Object.values(sites)) {
            p.lastSeen = new Date().toISOString()
            if (vary) p.rtt += (i % 7) * 1e6
          }
          const status = { connected: true, registered: true, terminated: false, txBytes: 5000 * i, rxBytes: 7000 * i, peers: sites, networkSettings: { ipv4_addresses: ['100.90.128.10'] } }
          await settle()
          const t0 = performance.now()
          window.__fakeEmit('event:daemon-status-updated', { status, online: true, socketPath: 'x' })
          await null
          await null
          total += performance.now() - t0
        }
        return total / events
      }, { events: 60, peers: Object.fromEntries(Object.entries(peers).slice(0, count)), vary })
    await measure(200) // warm-up: the first event builds the 200 rows
    const changing = await measure(200, true)
    const steady = await measure(200)
    const two = await measure(2, true)
    console.log(`bench: status event, script time per event on the sites tab: ${changing.toFixed(3)} ms with 200 sites whose round trips all change, ${steady.toFixed(3)} ms with 200 unchanged sites, ${two.toFixed(3)} ms with 2 changing (60 events each)`)
    await measure(200)
    // Only the rows in view are in the page; the keyboard reaches the last one, and the
    // spacers keep the scroll height the same whichever rows are rendered.
    const box = page.locator('[data-test=peers-scroll]')
    const rendered = () => page.locator('tr[data-site]').count()
    assert.ok((await rendered()) < 40, `rows rendered at the top: ${await rendered()}`)
    const heightAtTop = await box.evaluate((el) => el.scrollHeight)
    await shot(page, 'tab-peers-200')
    await box.focus()
    await page.keyboard.press('End')
    await page.locator('[data-site="200"]').getByText('site-200').waitFor()
    assert.ok((await rendered()) < 40, `rows rendered at the end: ${await rendered()}`)
    assert.ok(Math.abs((await box.evaluate((el) => el.scrollHeight)) - heightAtTop) <= 2)
    assert.ok(await box.evaluate((el) => {
      const last = el.querySelector('[data-site="200"]').getBoundingClientRect()
      const view = el.getBoundingClientRect()
      return last.bottom <= view.bottom + 1 && last.top >= view.top
    }), 'the last site is in the scroll box\'s view')
    await shot(page, 'tab-peers-200-end')
    await page.keyboard.press('Home')
    await page.locator('[data-site="1"]').getByText('site-1').waitFor()
    app.startPoll()
  })

  await step('disconnect', async () => {
    await page.click('[data-tab=connect]')
    await page.getByText('已受零信任安全访问保护').waitFor({ timeout: 10000 })
    await page.click('[data-test=connect-switch]')
    await page.getByText('安全专网未连接').waitFor({ timeout: 10000 })
    const status = await app.GetStatus()
    assert.equal(status.connected, false)
  })

  await step('sign out', async () => {
    await page.click('[data-test=sign-out]')
    await page.click('[data-test=confirm-sign-out]')
    await page.locator('[data-test=login]').waitFor()
    assert.equal(await page.evaluate(() => localStorage.getItem('norvan:desktop_auth')), null)
  })
} catch {
  failed = true
  if (page) await shot(page, 'failure').catch(() => undefined)
} finally {
  app.stopPoll()
  await browser.close()
  server.close()
}
const passed = results.filter(([, ok]) => ok).length
console.log(`${passed} passed, ${results.length - passed} failed`)
process.exit(failed ? 1 : 0)
