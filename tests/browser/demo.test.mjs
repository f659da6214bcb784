// Browser tests of the product as its users meet it: tools/run.sh serves the
// demo device with lighttpd on a free port, and Debian's chromium, driven by
// Playwright, logs in, reads, changes, downloads and uploads through the web
// interface. Screenshots of the login and start pages go to the build
// directory (ZEZEZ_BUILD_DIR, default build/).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(process.env.ZEZEZ_BUILD_DIR || path.join(repo, 'build'));
const LOGIN = 'admin';
const PASSWORD = 'kvelda-demo';
const STEP_MS = 30000;

let demoDir;
let server;
let serverLog = '';
let base;
let browser;

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts tools/run.sh and resolves once it has printed the address.
function startDemo(port) {
  return new Promise((resolve, reject) => {
    server = spawn(path.join(repo, 'tools/run.sh'), [], {
      cwd: repo,
      env: { ...process.env, ZEZEZ_PORT: String(port), ZEZEZ_DEMO_DIR: demoDir },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const timer = setTimeout(() => reject(new Error('the demo did not start:\n' + serverLog)), 300000);
    const seen = (chunk) => {
      serverLog += chunk;
      const m = /(http:\/\/127\.0\.0\.1:\d+\/)/.exec(serverLog);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    server.stdout.on('data', seen);
    server.stderr.on('data', (chunk) => { serverLog += chunk; });
    server.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the demo ended with ${code}:\n${serverLog}`));
    });
  });
}

function stopDemo() {
  if (!server || server.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    server.once('exit', resolve);
    server.kill('SIGTERM');
  });
}

function device() {
  return JSON.parse(fs.readFileSync(path.join(demoDir, 'device/device.json'), 'utf8'));
}

async function newPage() {
  const context = await browser.newContext({ acceptDownloads: true });
  return context.newPage();
}

// Waits until the element's text contains `text`.
async function waitText(page, selector, text) {
  await page.waitForFunction(
    ([s, t]) => {
      const node = document.querySelector(s);
      return node && node.textContent.includes(t);
    },
    [selector, text],
    { timeout: STEP_MS },
  );
}

// Submits the login form and waits for the page that follows it.
async function login(page, name, password) {
  await page.fill('#update_login', name);
  await page.fill('#update_password', password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#login-submit')]);
}

async function loggedIn() {
  const page = await newPage();
  await page.goto(base);
  await login(page, LOGIN, PASSWORD);
  assert.equal(await page.getAttribute('body', 'data-page'), 'start');
  return page;
}

before(async () => {
  fs.mkdirSync(path.join(buildDir, 'screenshots'), { recursive: true });
  demoDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zezez-browser-'));
  base = await startDemo(await freePort());
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // Playwright gives every launch a fresh --user-data-dir of its own.
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  await stopDemo();
  if (demoDir) fs.rmSync(demoDir, { recursive: true, force: true });
});

test('a wrong password shows the message on the login page, in the device language', { timeout: 60000 }, async () => {
  const page = await newPage();
  await page.setViewportSize({ width: 1100, height: 720 });
  await page.goto(base);
  assert.equal(await page.getAttribute('body', 'data-page'), 'login');
  assert.equal(await page.isVisible('#login-error'), false);
  assert.equal(await page.inputValue('#lang'), 'eng');
  await page.screenshot({ path: path.join(buildDir, 'screenshots/login.png') });

  await login(page, LOGIN, 'not-the-password');
  assert.equal(await page.getAttribute('body', 'data-page'), 'login');
  assert.equal(await page.isVisible('#login-error'), true);
  assert.match(await page.textContent('#login-error'), /wrong/);

  // A language chosen on the page comes back from the handler as "lang".
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.selectOption('#lang', 'tur')]);
  assert.equal(await page.getAttribute('body', 'data-lang'), 'tur');
  assert.equal(await page.textContent('h1'), 'Cihaza giriş yapın');
  await page.context().close();
});

test('the right password opens the start page, which polls the device and shows its state', { timeout: 60000 }, async () => {
  const page = await loggedIn();
  await page.setViewportSize({ width: 1280, height: 1000 });
  await waitText(page, '#card-internet', '100.72.18.44');
  const text = await page.textContent('main');
  for (const value of [
    'PPPoE', 'IPoE', '10.160.4.23', '18432 / 1024 kbit/s', '92%', // snapshot: ATM line, services, "%" undoubled
    '192.168.1.1', 'fd5c:7a21:93e0::1/64', // LAN bridge, IPv4 and IPv6
    'Kvelda-3C52-5G', 'TR', // Wi-Fi records and country
    'Demo Mobile', '10.64.12.0/24', // LTE
    'KVELDA-USB', 'version 3.3.0 available', '3.2.7', // USB, update state, version record
  ]) {
    assert.ok(text.includes(value), `start page lacks ${value}`);
  }
  await page.screenshot({ path: path.join(buildDir, 'screenshots/start.png'), fullPage: true });

  // Another poll follows by itself, with the token and the header.
  const poll = await page.waitForRequest((r) => r.method() === 'POST' && /v2=y/.test(r.postData() || ''),
    { timeout: 10000 });
  assert.equal(poll.headers()['x-csrf-token'], 'qolvi');
  assert.match(poll.postData(), /(^|&)rq=2&.*res_config_id0=50/);
  assert.match(poll.postData(), /tokenget=\d+/);

  // Without the header the handler answers nothing (lighttpd makes that an
  // error): the server's mapping of X-CSRF-Token is what lets the polls through.
  const ask = (header) => page.evaluate(async (withHeader) => {
    const headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
    if (withHeader) headers['X-CSRF-Token'] = 'qolvi';
    const r = await fetch(zezez.cgi(), { method: 'POST', headers, body: 'v2=y&rq=0&tokenget=' + zezez.token() });
    return { status: r.status, text: await r.text() };
  }, header);
  const [bare, mapped] = [await ask(false), await ask(true)];
  assert.equal(mapped.status, 200);
  assert.match(mapped.text, /"deviceResponse": true/);
  assert.notEqual(bare.status, 200);
  assert.doesNotMatch(bare.text, /deviceResponse/);

  await page.goto(base + 'zezez.cgi?viewmode=mobile');
  assert.equal(await page.getAttribute('body', 'data-page'), 'start-mobile');
  await waitText(page, '#card-internet', '100.72.18.44');
  await page.context().close();
});

test('the information page shows the identifiers and the WAN services', { timeout: 60000 }, async () => {
  const page = await loggedIn();
  await page.goto(base + 'zezez.cgi?v2_view=info.html');
  const text = await page.textContent('main');
  for (const value of ['a4:91:b1:3c:52:10', 'fd5c:7a21:93e0::1', 'KV2400-A1 rev. C', 'TR', '8/35', 'PPPoE', 'IPoE']) {
    assert.ok(text.includes(value), `information page lacks ${value}`);
  }
  assert.match(text, /[0-9a-f]{40}/);
  await page.context().close();
});

test('a changed Wi-Fi setting and a new forwarding rule reach the device', { timeout: 60000 }, async () => {
  const page = await loggedIn();
  await page.goto(base + 'zezez.cgi?v2_view=settings.html');
  await page.waitForSelector('#wifi1-ssid', { timeout: STEP_MS });
  assert.equal(await page.inputValue('#wifi1-ssid'), 'Kvelda-3C52-5G');
  await page.fill('#wifi1-ssid', 'Garden 5G');
  await page.selectOption('#wifi1-channel', '100');
  await page.click('#wifi1-save');
  await waitText(page, '#wifi1-msg', 'Saved.');
  const wifi = device().objects['50'].records;
  assert.deepEqual(wifi[1], ['5GHz', 'Garden 5G', 'wpa2-psk', 'correct-horse-42', '100', '1']);
  assert.equal(wifi[0][1], 'Kvelda-3C52');

  await page.fill('#fw-name', 'Printer');
  await page.fill('#fw-ext', '9100');
  await page.fill('#fw-ip', '192.168.1.50');
  await page.fill('#fw-int', '9100');
  await page.click('#forward-add button');
  await waitText(page, '#forwarding', 'Printer');
  assert.deepEqual(device().objects['51'].records.at(-1), ['Printer', 'tcp', '9100', '192.168.1.50', '9100', '1']);

  // What was saved is what the page reads back.
  await page.reload();
  await page.waitForSelector('#wifi1-ssid', { timeout: STEP_MS });
  assert.equal(await page.inputValue('#wifi1-ssid'), 'Garden 5G');
  await page.context().close();
});

test('the backup downloads under its stamped name, and the log exports', { timeout: 60000 }, async () => {
  const page = await loggedIn();
  await page.goto(base + 'zezez.cgi?v2_view=maintenance.html');
  const [backup] = await Promise.all([page.waitForEvent('download', { timeout: STEP_MS }), page.click('#backup')]);
  assert.match(backup.suggestedFilename(), /^KV-2400_Home_Gateway_3\.2\.7_\d{4}(\.\d{2}){5}_config\.xml$/);
  const saved = path.join(demoDir, 'backup.xml');
  await backup.saveAs(saved);
  assert.deepEqual(fs.readFileSync(saved), fs.readFileSync(path.join(repo, 'demo/config.xml')));
  assert.equal(fs.existsSync(path.join(demoDir, 'tmp/config.xml')), false, 'a sent backup is removed');
  await waitText(page, '#backup-msg', 'Saved as');

  const [log] = await Promise.all([page.waitForEvent('download', { timeout: STEP_MS }), page.click('#log-export')]);
  assert.equal(log.suggestedFilename(), 'syslog.txt');
  await log.saveAs(path.join(demoDir, 'syslog.txt'));
  assert.match(fs.readFileSync(path.join(demoDir, 'syslog.txt'), 'utf8'), /PPP session established on atm0\n/);
  await page.context().close();
});

test('firmware and configuration files upload with progress and their result', { timeout: 120000 }, async () => {
  const page = await loggedIn();
  await page.goto(base + 'zezez.cgi?v2_view=maintenance.html');

  // Not a multiple of the page size, so the last chunk is a short one.
  const firmware = path.join(demoDir, 'kv2400-3.3.0.bin');
  fs.writeFileSync(firmware, randomBytes(3 * 1024 * 1024 + 1234));
  await page.setInputFiles('#firmware-file', firmware);
  await page.click('#firmware-form button');
  await page.waitForSelector('#firmware-msg[data-result]', { timeout: 90000 });
  assert.equal(await page.getAttribute('#firmware-msg', 'data-result'), '20');
  assert.equal(await page.isVisible('#firmware-progress'), true);
  assert.equal(await page.$eval('#firmware-progress', (bar) => bar.value), 100);
  assert.ok(fs.readFileSync(path.join(demoDir, 'device/firmware.bin')).equals(fs.readFileSync(firmware)),
    'the firmware image differs from the file uploaded');

  const config = path.join(demoDir, 'restore.xml');
  fs.copyFileSync(path.join(repo, 'demo/config.xml'), config);
  await page.setInputFiles('#config-file', config);
  await page.click('#config-form button');
  await page.waitForSelector('#config-msg[data-result]', { timeout: STEP_MS });
  assert.equal(await page.getAttribute('#config-msg', 'data-result'), '20');
  assert.equal(fs.existsSync(path.join(demoDir, 'tmp/restore.xml')), false, 'an applied upload is removed');
  await page.context().close();
});

// A page served from another origin (a second lighttpd on another port of
// the same host, so the browser attaches the administrator's cookies) submits
// the upload form and the login form to the demo. Each is answered as a plain
// visit: the device receives no firmware, and the session keeps its login.
test('forms that another site submits reach nothing on the device', { timeout: 90000 }, async () => {
  const page = await loggedIn();
  const deviceFile = path.join(demoDir, 'device/device.json');
  const state = device();
  state.journal = 'journal.log';
  fs.writeFileSync(deviceFile, JSON.stringify(state, null, 2));
  const journal = path.join(demoDir, 'device/journal.log');
  const firmwareFile = path.join(demoDir, 'device/firmware.bin');
  const firmwareBefore = fs.existsSync(firmwareFile) ? fs.readFileSync(firmwareFile) : null;
  const store = () => JSON.parse(fs.readFileSync(path.join(demoDir, 'tmp/check_session.json'), 'utf8'));
  const session = (await page.context().cookies()).find((c) => c.name === 'session_num').value;
  const before = store();

  const foreignDir = path.join(demoDir, 'foreign');
  fs.mkdirSync(foreignDir, { recursive: true });
  const target = base + 'zezez.cgi';
  fs.writeFileSync(path.join(foreignDir, 'upload.html'), `<!DOCTYPE html><html><body>
<form id="f" method="post" enctype="multipart/form-data" action="${target}">
<input type="file" name="firmware" id="file"></form>
<script>
  const files = new DataTransfer();
  files.items.add(new File([new Uint8Array(10000).fill(7)], 'evil.bin'));
  document.getElementById('file').files = files.files;
  document.getElementById('f').submit();
</script></body></html>`);
  fs.writeFileSync(path.join(foreignDir, 'login.html'), `<!DOCTYPE html><html><body>
<form id="f" method="post" enctype="multipart/form-data" action="${target}">
<input name="update_login" value="admin"><input name="update_password" value="guessed"></form>
<script>document.getElementById('f').submit();</script></body></html>`);
  const port = await freePort();
  const conf = path.join(foreignDir, 'lighttpd.conf');
  fs.writeFileSync(conf, `server.bind = "127.0.0.1"
server.port = ${port}
server.document-root = "${foreignDir}"
mimetype.assign = (".html" => "text/html; charset=utf-8")
`);
  const foreign = spawn('lighttpd', ['-D', '-f', conf], { stdio: 'ignore' });
  try {
    const origin = `http://127.0.0.1:${port}/`;
    for (let tries = 0; ; tries++) {
      try {
        if ((await fetch(origin + 'login.html')).ok) break;
      } catch (err) {
        if (tries > 100) throw err;
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }

    for (const form of ['upload.html', 'login.html']) {
      const sent = page.waitForRequest((r) => r.url() === target && r.method() === 'POST', { timeout: STEP_MS });
      await page.goto(origin + form);
      const request = await sent;
      assert.equal((await request.allHeaders())['sec-fetch-site'], 'same-site', form);
      await page.waitForURL(target, { timeout: STEP_MS });
      await page.waitForLoadState('load');
      // A plain visit of the administrator's session: the start page.
      assert.equal(await page.getAttribute('body', 'data-page'), 'start', form);
    }
  } finally {
    foreign.kill('SIGTERM');
  }

  const calls = fs.existsSync(journal) ? fs.readFileSync(journal, 'utf8') : '';
  assert.doesNotMatch(calls, /"CallRPC","args":\[1[13],/, 'an upload reached the device');
  const firmwareAfter = fs.existsSync(firmwareFile) ? fs.readFileSync(firmwareFile) : null;
  assert.deepEqual(firmwareAfter, firmwareBefore, 'the firmware image changed');
  assert.deepEqual(fs.readdirSync(path.join(demoDir, 'tmp')).filter((n) => n.includes('evil')), []);
  const after = store();
  assert.deepEqual(after.auth_session[session], before.auth_session[session], 'the session changed');
  assert.deepEqual(after.ip_session['127.0.0.1']?.fails, before.ip_session['127.0.0.1']?.fails);
  delete state.journal;
  fs.writeFileSync(deviceFile, JSON.stringify(state, null, 2));
  await page.context().close();
});

// Last: the ban holds the address for three minutes.
test('five wrong passwords give the ban page, which counts down', { timeout: 60000 }, async () => {
  const page = await newPage();
  await page.goto(base);
  for (let k = 1; k <= 5; k++) {
    assert.equal(await page.getAttribute('body', 'data-page'), 'login', `attempt ${k}`);
    await login(page, LOGIN, `wrong-${k}`);
  }
  assert.equal(await page.getAttribute('body', 'data-page'), 'ban');
  const first = Number(await page.textContent('#wait'));
  assert.ok(first > 170 && first <= 180, `wait time ${first}`);
  await page.waitForFunction((start) => Number(document.getElementById('wait').textContent) < start, first,
    { timeout: 5000 });
  await page.context().close();
});
