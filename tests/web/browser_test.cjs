// The browser pages in headless Chromium, against the gateway and robot
// that gateway_web_browser_test started (it passes them in the
// environment). Each step throws with what it saw; the exit status says
// whether all held.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');
const WebSocket = require('ws');

const { WEB_URL, TOKEN, ROBOT, SESSION, WORK, SCREENSHOT } = process.env;
const STEP_MS = 30000;

function step(name) {
  console.log(`step: ${name}`);
}

async function until(what, fn, ms = STEP_MS) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The terminal's lines, as xterm.js holds them.
async function lines(page) {
  return page.evaluate(() => {
    const b = window.rpaTerm.buffer.active;
    const out = [];
    for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
    return out;
  });
}

async function waitLine(page, re, what) {
  return until(what, async () => (await lines(page)).find((l) => re.test(l)));
}

// Cross-origin WebSocket with the operator's own cookie: refused.
function wsRefused(url, headers) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, { headers, rejectUnauthorized: false });
    ws.on('open', () => { ws.close(); resolve('opened'); });
    ws.on('unexpected-response', (req, res) => resolve(res.statusCode));
    ws.on('error', (e) => resolve(`error ${e.message}`));
  });
}

let lastPage = null;

async function main() {
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--ignore-certificate-errors', '--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'rpa-chromium-'));
  args.push(`--user-data-dir=${profile}`);
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', args, headless: true,
    acceptInsecureCerts: true, defaultViewport: { width: 1000, height: 640 } });
  try {
    const page = await browser.newPage();
    lastPage = page;
    page.setDefaultTimeout(STEP_MS);
    const cspViolations = [];
    page.on('console', (m) => {
      if (process.env.VERBOSE) console.log(`console ${new Date().toISOString()}: ${m.text()}`); if (/Content Security Policy/.test(m.text())) cspViolations.push(m.text()); });

    step('a wrong token is refused');
    await page.goto(`${WEB_URL}/`);
    await page.waitForSelector('#token');
    await page.type('#token', 'not-the-token');
    const [wrong] = await Promise.all([page.waitForNavigation(), page.click('#signin')]);
    if (wrong.status() !== 401) throw new Error(`wrong token: status ${wrong.status()}`);
    const err = await page.$eval('#error', (e) => e.textContent);
    if (!/Unknown token/.test(err)) throw new Error(`wrong token: page says ${err}`);

    step('sign in; the robot appears in the list');
    // The pace after a wrong token (100 ms at first) is waited out.
    await new Promise((r) => setTimeout(r, 300));
    await page.type('#token', TOKEN);
    await Promise.all([page.waitForNavigation(), page.click('#signin')]);
    await page.waitForSelector(`tr[data-machine-id="${ROBOT}"]`);
    const cookies = await page.cookies();
    const session = cookies.find((c) => c.name === 'rpa_session');
    if (!session || !session.httpOnly || !session.secure || session.sameSite !== 'Strict' || session.session) {
      throw new Error(`session cookie: ${JSON.stringify(session)}`);
    }
    if (await page.evaluate(() => document.cookie.includes('rpa_session'))) throw new Error('cookie readable by script');
    await page.type('#filter', 'no-such-robot');
    await until('the filter to hide the robot', async () => !(await page.$(`tr[data-machine-id="${ROBOT}"]`)));
    await page.click('#filter', { clickCount: 3 });
    await page.keyboard.press('Backspace');
    await page.waitForSelector(`tr[data-machine-id="${ROBOT}"]`);

    step('cross-origin requests and WebSockets are refused');
    const cookie = `rpa_session=${session.value}`;
    const host = new URL(WEB_URL).host;
    const wsUrl = `wss://${host}/ws/attach?robot=${ROBOT}&session=${SESSION}`;
    const cross = await wsRefused(wsUrl, { Cookie: cookie, Origin: 'https://evil.example' });
    if (cross !== 403) throw new Error(`cross-origin WebSocket: ${cross}`);
    const noCookie = await wsRefused(wsUrl, { Origin: WEB_URL });
    if (noCookie !== 401) throw new Error(`WebSocket without a session: ${noCookie}`);
    const post = await page.evaluate(async (robot) => {
      const r = await fetch(`/api/robots/${robot}/sessions`, { method: 'POST' });  // no CSRF token
      return r.status;
    }, ROBOT);
    if (post !== 403) throw new Error(`POST without CSRF token: ${post}`);

    step('a page that stops acknowledging output is dropped by the stall rule');
    {
      const csrf = await page.evaluate(async () => (await (await fetch('/api/me')).json()).csrf);
      const created = await page.evaluate(async (robot, token) => {
        const r = await fetch(`/api/robots/${robot}/sessions`, { method: 'POST', headers: { 'X-CSRF-Token': token } });
        return r.json();
      }, ROBOT, csrf);
      if (!created.id) throw new Error(`new session: ${JSON.stringify(created)}`);
      const ended = await new Promise((resolve, reject) => {
        const ws = new WebSocket(`wss://${host}/ws/attach?robot=${ROBOT}&session=${created.id}`,
          { headers: { Cookie: cookie, Origin: WEB_URL }, rejectUnauthorized: false });
        const timer = setTimeout(() => reject(new Error('not dropped')), 60000);
        ws.on('message', (data, binary) => {
          if (binary) return;  // never acknowledged
          const m = JSON.parse(data.toString());
          if (m.t === 'joined') ws.send(JSON.stringify({ t: 'in', d: "head -c 20000000 /dev/zero | tr '\\0' x\r" }));
          if (m.t === 'end') { clearTimeout(timer); resolve(m); ws.close(); }
        });
        ws.on('error', reject);
      });
      if (ended.code !== 8 || !/stopped reading/.test(ended.message)) throw new Error(`dropped with ${JSON.stringify(ended)}`);
      await page.evaluate(async (robot, id, token) => {
        await fetch(`/api/robots/${robot}/sessions/${id}`, { method: 'DELETE', headers: { 'X-CSRF-Token': token } });
      }, ROBOT, created.id, csrf);
    }

    step('a terminal: type and read 42');
    await page.goto(`${WEB_URL}/term?robot=${ROBOT}&session=${SESSION}`);
    await page.waitForSelector('body[data-state="attached"]');
    await page.focus('#terminal textarea');
    await page.keyboard.type('echo $((6*7))\n');
    await waitLine(page, /^42\s*$/, '42 in the terminal');

    step('the gRPC operator on the same session: its command shows here');
    await waitLine(page, /^cli-15\s*$/, 'the other operator\'s output');

    step('window sizes follow the browser');
    for (const [width, height] of [[700, 420], [1100, 700]]) {
      await page.setViewport({ width, height });
      const size = await until('the terminal to refit', async () => {
        const s = await page.evaluate(() => [window.rpaTerm.rows, window.rpaTerm.cols]);
        return s;
      });
      await until(`stty size to say ${size.join(' ')}`, async () => {
        const [rows, cols] = await page.evaluate(() => [window.rpaTerm.rows, window.rpaTerm.cols]);
        await page.keyboard.type('stty size\n');
        await new Promise((r) => setTimeout(r, 300));
        return (await lines(page)).some((l) => l.trim() === `${rows} ${cols}`);
      });
    }
    if (SCREENSHOT) {
      await page.setViewport({ width: 900, height: 520 });
      await page.keyboard.type('clear; uname -s; echo $((6*7)); ls / | head -5\n');
      await waitLine(page, /^Linux\s*$/, 'uname');
      await page.screenshot({ path: SCREENSHOT });
    }

    step('the gateway restarts: the page reconnects by itself');
    fs.writeFileSync(path.join(WORK, 'restart-request'), '1');
    await page.waitForSelector('body[data-state="reconnecting"]');
    const banner = await page.$eval('#status', (e) => e.textContent);
    if (!/reconnecting/.test(banner)) throw new Error(`while down the page says: ${banner}`);
    await until('the restart', async () => fs.existsSync(path.join(WORK, 'restart-done')), 90000);
    console.log(`restart done ${new Date().toISOString()}`);
    await page.waitForSelector('body[data-state="attached"]', { timeout: 20000 });
    await waitLine(page, /^42\s*$/, 'the screen as it was');
    await page.focus('#terminal textarea');
    await until('a command after the reconnect', async () => {
      await page.keyboard.type('echo after-$((2+3))\n');
      await new Promise((r) => setTimeout(r, 500));
      return (await lines(page)).some((l) => l.trim() === 'after-5');
    }, 60000);

    step('a recording plays');
    await page.goto(`${WEB_URL}/recordings?robot=${ROBOT}`);
    await page.waitForSelector('a.recording');
    // The newest of this session's (the other session of the stall step
    // has one too).
    const picked = await page.evaluate((session) => {
      const a = [...document.querySelectorAll('a.recording')].find((x) => x.textContent.replace(/-/g, '').startsWith(session));
      if (a) a.click();
      return !!a;
    }, SESSION);
    if (!picked) throw new Error('no recording of the session listed');
    await until('the player to show the session', async () =>
      page.evaluate(() => (document.querySelector('#player') || {}).textContent || '').then((t) => /after-5|cli-15/.test(t)), 60000);

    if (cspViolations.length) throw new Error(`CSP violations: ${cspViolations.join('; ')}`);
    step('sign out');
    await page.goto(`${WEB_URL}/`);
    await page.waitForSelector('#signout button');
    await until('the CSRF field', async () => page.$eval('#signout input.csrf', (e) => e.value));
    await Promise.all([page.waitForNavigation(), page.click('#signout button')]);
    if (!/\/signin$/.test(page.url())) throw new Error(`after sign-out: ${page.url()}`);
    const r = await page.evaluate(async () => (await fetch('/api/robots')).status);
    if (r !== 401) throw new Error(`after sign-out the API answers ${r}`);
    console.log('browser test: all steps passed');
  } catch (e) {
    if (lastPage) {
      const seen = await lastPage.evaluate(() => `${location.href} state=${document.body.dataset.state} ` +
        `status=${(document.getElementById('status') || {}).textContent}`).catch(() => '');
      e.message += ` [page: ${seen}]`;
    }
    throw e;
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`FAILED: ${e.stack || e}`);
  process.exit(1);
});
