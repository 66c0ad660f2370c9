// The page's half of web_bench: keystroke echo through xterm.js and the
// WebSocket (from the key given to xterm.js to its echo parsed), then the
// time to render MEGABYTES of output (from the command to its end marker
// on screen).
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const { WEB_URL, ROBOT, SESSION } = process.env;
const KEYS = Number(process.env.KEYS || 500);
const MEGABYTES = Number(process.env.MEGABYTES || 50);

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'rpa-chromium-'));
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--ignore-certificate-errors', `--user-data-dir=${profile}`];
  if (process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', args, acceptInsecureCerts: true,
    defaultViewport: { width: 1200, height: 800 } });
  try {
    const page = await browser.newPage();
    await page.goto(`${WEB_URL}/signin`);
    await Promise.all([page.waitForNavigation(), page.click('#signin')]);  // a loopback gateway without tokens
    await page.goto(`${WEB_URL}/term?robot=${ROBOT}&session=${SESSION}`);
    await page.waitForSelector('body[data-state="attached"]');
    const echo = await page.evaluate(async (keys) => {
      const term = window.rpaTerm;
      const out = [];
      const parsed = () => new Promise((r) => { const d = term.onWriteParsed(() => { d.dispose(); r(); }); });
      for (let i = 0; i < keys; i++) {
        if (i % 64 === 0) { term.input('\x15'); await parsed(); }
        const t0 = performance.now();
        term.input(String.fromCharCode(97 + (i % 26)));
        await parsed();
        out.push((performance.now() - t0) * 1000);
      }
      return out.sort((a, b) => a - b);
    }, KEYS);
    const pct = (p) => echo[Math.min(echo.length - 1, Math.floor(p * echo.length))].toFixed(0);
    console.log(`bench web_browser_echo_p50 ours=${pct(0.5)} unit=us`);
    console.log(`bench web_browser_echo_p99 ours=${pct(0.99)} unit=us`);
    const seconds = await page.evaluate(async (mb) => {
      const term = window.rpaTerm;
      term.input('\x15');
      const t0 = performance.now();
      term.input(`head -c ${mb * 1000000} /dev/zero | tr '\\0' 'x'; echo; echo end-$((40+2))\r`);
      await new Promise((resolve) => {
        const check = () => {
          const b = term.buffer.active;
          for (let i = Math.max(0, b.length - term.rows); i < b.length; i++) {
            if (b.getLine(i).translateToString(true) === 'end-42') return resolve();
          }
          setTimeout(check, 20);
        };
        check();
      });
      return (performance.now() - t0) / 1000;
    }, MEGABYTES);
    console.log(`bench web_render_${MEGABYTES}mb ours=${seconds.toFixed(2)} unit=s`);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
