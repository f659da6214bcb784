// Browser tests of the product as its users meet it: tools/run.sh serves the
// demo device with lighttpd on a free port, and Debian's chromium, driven by
// Playwright, logs in, reads, changes, downloads and uploads through the web
// interface, on a desktop and on a 390x844 phone, in English and Turkish.
// Screenshots of the login and start pages go to the build directory
// (ZEZEZ_BUILD_DIR, default build/).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The accessibility audit, pinned in package-lock.json, injected into pages.
const AXE = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules/axe-core/axe.min.js');
const buildDir = path.resolve(process.env.ZEZEZ_BUILD_DIR || path.join(repo, 'build'));
const LOGIN = 'admin';
const PASSWORD = 'kvelda-demo';
const STEP_MS = 30000;
const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 900 };
const FACTORY = JSON.parse(fs.readFileSync(path.join(repo, 'demo/device.json'), 'utf8'));
const KEY = FACTORY.objects['50'].records[0][5];

// The interface's texts, key -> [English, Turkish], as the pages load them.
const TEXTS = (() => {
  const sandbox = {};
  vm.runInNewContext(fs.readFileSync(path.join(repo, 'demo/www/res/texts.js'), 'utf8') +
    '\nthis.texts = ZEZEZ_TEXTS;', sandbox);
  return sandbox.texts;
})();
// An English text with its {placeholders} filled in.
function en(key, args = {}) {
  return TEXTS[key][0].replace(/\{(\w+)\}/g, (all, name) => (name in args ? String(args[name]) : all));
}

let demoDir;
let server;
let serverLog = '';
let base;
let browser;
// One administrator's browser, logged in once, for the tests that need no
// session of their own: every new browser is a new session, and the handler
// empties the session store once it holds 14 of them.
let admin;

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

const deviceFile = () => path.join(demoDir, 'device/device.json');

function device() {
  return JSON.parse(fs.readFileSync(deviceFile(), 'utf8'));
}
const rules = () => device().objects['51'].records;
const radios = () => device().objects['50'].records;

// Changes the device's state as another client would; written whole and
// renamed over the state file, so a handler never reads half of it. The file
// keeps its owner: started as root, the demo's server runs as another user.
function changeDevice(change) {
  const state = device();
  change(state);
  const { uid, gid } = fs.statSync(deviceFile());
  fs.writeFileSync(deviceFile() + '.new', JSON.stringify(state, null, 2));
  fs.chownSync(deviceFile() + '.new', uid, gid);
  fs.renameSync(deviceFile() + '.new', deviceFile());
}

// The Wi-Fi settings and forwarding rules as the demo device starts with them.
function factoryObjects() {
  changeDevice((state) => { state.objects = structuredClone(FACTORY.objects); });
}

// Runs in every page of the tests: after each change of the page (a reply, a
// message, a dialog, a new size) it measures whether any text runs out of its
// box (a card, a dialog, the login box, the header) or off the screen, and
// whether the page or a dialog is wider than the screen, and reports each
// fault through the page's zezezFault. So every action of every test is
// measured, not only the pages as they load.
function watchFit() {
  const seen = new Set();
  const report = (fault) => {
    if (seen.has(fault)) return;
    seen.add(fault);
    window.zezezFault(`${document.body.getAttribute('data-page')} ${innerWidth}px ${document.documentElement.lang}: ${fault}`);
  };
  const measure = () => {
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width) report(`page ${document.documentElement.scrollWidth}px wide`);
    for (const d of document.querySelectorAll('dialog[open]')) {
      const r = d.getBoundingClientRect();
      if (r.left < -0.5 || r.right > width + 0.5) report(`dialog spans ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!node.data.trim() || parent.closest('script, style, option, .hidden-label, pre')) continue;
      const box = parent.closest('.card, dialog, .login, .topbar, footer');
      const edge = box ? box.getBoundingClientRect() : { left: 0, right: width };
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) {
        if (r.width === 0) continue;
        if (r.right > Math.min(edge.right, width) + 0.5 || r.left < Math.max(edge.left, 0) - 0.5) {
          report(`"${node.data.trim().slice(0, 40)}" spans ${Math.round(r.left)}..${Math.round(r.right)}, ` +
            `its ${box ? box.tagName.toLowerCase() + '.' + box.className : 'screen'} ${Math.round(edge.left)}..${Math.round(edge.right)}`);
          break;
        }
      }
    }
  };
  let queued = false;
  const later = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => { queued = false; measure(); });
  };
  addEventListener('DOMContentLoaded', () => {
    new MutationObserver(later).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    addEventListener('resize', later);
    later();
  });
}

// A page in a browser of its own (a new session), or with `admin` in the
// administrator's. Pages record their script errors; closePage fails the test
// on any.
async function newPage(options = {}) {
  const context = options.admin ? admin : await browser.newContext({ acceptDownloads: true });
  await context.addCookies([{ name: 'cookie_lang', value: options.lang || 'eng', url: base }]);
  const page = await context.newPage();
  await page.setViewportSize(options.viewport || DESKTOP);
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  page.misfits = [];
  await page.exposeFunction('zezezFault', (fault) => page.misfits.push(fault));
  await page.addInitScript(watchFit);
  return page;
}

async function closePage(page) {
  const errors = page.errors;
  // The last change's measurement is one frame away.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))).catch(() => {});
  assert.deepEqual(page.misfits, [], 'text or a dialog outside its box or the screen');
  if (page.context() === admin) await page.close();
  else await page.context().close();
  assert.deepEqual(errors, [], 'script errors on the page');
}

// Waits until the element's text contains `text`.
async function waitText(page, selector, text) {
  try {
    await page.waitForFunction(
      ([s, t]) => {
        const node = document.querySelector(s);
        return node && node.textContent.includes(t);
      },
      [selector, text],
      { timeout: STEP_MS },
    );
  } catch (err) {
    const shown = await page.textContent(selector).catch(() => null);
    throw new Error(`${selector} never showed ${JSON.stringify(text)}; it shows ${JSON.stringify(shown)}`);
  }
}

// Submits the login form and waits for the page that follows it.
async function login(page, name, password) {
  await page.fill('#update_login', name);
  await page.fill('#update_password', password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#login-submit')]);
}

// A new session logged in as the administrator, on its start page.
async function loggedIn(options) {
  const page = await newPage(options);
  await page.goto(base);
  await login(page, LOGIN, PASSWORD);
  assert.equal(await page.getAttribute('body', 'data-page'), 'start');
  return page;
}

// A page of the administrator's browser.
function adminPage(options = {}) {
  return newPage({ ...options, admin: true });
}

async function openSettings(page) {
  await page.goto(base + 'zezez.cgi?v2_view=settings.html');
  await page.waitForSelector('#forwarding tr[data-rule], #forwarding p', { timeout: STEP_MS });
  await page.waitForSelector('#wifi1-ssid', { timeout: STEP_MS });
}

// Clicks Remove on the rule named `name` and answers the question.
async function removeRule(page, name, answer = 'ok') {
  await page.click(`#forwarding tr[data-rule="${name}"] button.danger`);
  await page.waitForSelector('dialog#confirm[open]', { timeout: STEP_MS });
  await page.click(`#confirm-${answer}`);
  await page.waitForSelector('dialog#confirm', { state: 'detached', timeout: STEP_MS });
}

// Presses a Wi-Fi form's save and answers the question that a change of
// name, security or password asks first, when it asks one. The question opens
// within the click, so it is there or not once the click returns.
async function saveWifi(page, index, answer = 'ok') {
  await page.click(`#wifi${index}-save`);
  if (await page.isVisible('dialog#confirm[open]')) {
    await page.click(`#confirm-${answer}`);
    await page.waitForSelector('dialog#confirm', { state: 'detached', timeout: STEP_MS });
  }
}

// What the accessibility audit finds on the page as it stands (WCAG 2.1 A
// and AA and the audit's best practices), one line per rule and element.
async function audit(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE });
  return page.evaluate(async () => {
    const result = await axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
    });
    const faults = result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} ${n.failureSummary.split('\n')[1] || ''}`.trim()));
    // What the audit does not ask: two controls of one name (which band,
    // which rule?), and a field without its message tied to it.
    const named = new Map();
    axe.setup(document);
    // An open question leaves the rest of the page inert.
    const modal = document.querySelector('dialog[open]');
    for (const n of document.querySelectorAll('input:not([type=hidden]), select, button, textarea')) {
      if (n.closest('[hidden]') || getComputedStyle(n).display === 'none' || (modal && !modal.contains(n))) continue;
      const name = axe.commons.text.accessibleTextVirtual(axe.utils.getNodeFromTree(n)).trim();
      if (named.has(name)) faults.push(`same name "${name}": #${named.get(name)} and #${n.id || n.className}`);
      named.set(name, n.id || n.className);
      if (n.closest('form') && n.matches('input[type=text], input[type=password], input[type=file], select:not(#lang)')) {
        const ids = (n.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean);
        if (!ids.length || ids.some((id) => !document.getElementById(id))) faults.push(`no message tied to #${n.id}`);
      }
    }
    axe.teardown();
    return faults;
  });
}

// Words of the page's text that the browser broke across two lines. Only
// identifiers in <code> (the revision) may break.
function brokenWords(page) {
  return page.evaluate(() => {
    const broken = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement.closest('code, .ident, script, style')) continue;
      const words = /\S+/g;
      for (let m = words.exec(node.data); m; m = words.exec(node.data)) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.bottom)));
        if (lines.size > 1) broken.push(m[0]);
      }
    }
    return broken;
  });
}

// What of the page lies outside the viewport's width or hides behind a
// sideways scroll: the page wider than the screen, a box that scrolls sideways,
// a control cut off at either edge.
function offScreen(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const faults = [];
    if (document.documentElement.scrollWidth > width) faults.push(`page ${document.documentElement.scrollWidth}px wide`);
    const describe = (n) => n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') +
      (n.textContent.trim() ? ` "${n.textContent.trim().slice(0, 30)}"` : '');
    for (const n of document.querySelectorAll('body *')) {
      const style = getComputedStyle(n);
      // Boxes of a pixel or less hide text from the eye only (labels for screen readers).
      if (/auto|scroll|hidden/.test(style.overflowX) && n.clientWidth > 1 && n.scrollWidth > n.clientWidth + 1 && n.tagName !== 'PRE' &&
        !n.matches('input, select, textarea')) {
        faults.push(`${describe(n)} scrolls sideways`);
      }
    }
    for (const n of document.querySelectorAll('input, select, button, a, textarea, label')) {
      const r = n.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(n).visibility === 'hidden') continue;
      if (n.matches('input[type=file].file')) continue; // chosen through its label
      if (r.left < 0 || r.right > width + 0.5) faults.push(`${describe(n)} spans ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
    return faults;
  });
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
  admin = await browser.newContext({ acceptDownloads: true });
  const page = await admin.newPage();
  await page.goto(base);
  await login(page, LOGIN, PASSWORD);
  await page.close();
});

after(async () => {
  if (browser) await browser.close();
  await stopDemo();
  if (demoDir) fs.rmSync(demoDir, { recursive: true, force: true });
});

test('a wrong password shows the message on the login page, in the device language', { timeout: 60000 }, async () => {
  const page = await newPage({ viewport: { width: 1000, height: 640 } });
  await page.goto(base);
  assert.equal(await page.getAttribute('body', 'data-page'), 'login');
  assert.equal(await page.isVisible('#login-error'), false);
  assert.equal(await page.inputValue('#lang'), 'eng');
  await page.screenshot({ path: path.join(buildDir, 'screenshots/login.png') });

  await login(page, LOGIN, 'not-the-password');
  assert.equal(await page.getAttribute('body', 'data-page'), 'login');
  assert.equal(await page.isVisible('#login-error'), true);
  assert.match(await page.textContent('#login-error'), /wrong/);

  // A language chosen on the page is kept in the cookie the handler reads.
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.selectOption('#lang', 'tur')]);
  assert.equal(await page.getAttribute('body', 'data-lang'), 'tur');
  assert.equal(await page.textContent('h1'), 'Cihaza giriş yapın');
  await closePage(page);
});

test('the start page polls the device and shows its state in words, never a Wi-Fi key', { timeout: 90000 }, async () => {
  factoryObjects();
  const page = await adminPage();
  const replies = [];
  page.on('response', async (r) => {
    if (/(^|&)v2=y(&|$)/.test(r.request().postData() || '')) replies.push(await r.text().catch(() => ''));
  });
  await page.goto(base);
  await waitText(page, '#card-internet', '100.72.18.44');
  const text = await page.textContent('main');
  for (const value of [
    'PPPoE', 'IPoE', '10.160.4.23', '18.4\u00a0Mbit/s down, 1\u00a0Mbit/s up', '92%', // snapshot, "%" undoubled
    '192.168.1.1', 'fd5c:7a21:93e0::1', // home network, IPv4 and IPv6
    'Kvelda-3C52-5G', // Wi-Fi records
    'Demo Mobile', 'on standby', 'good', // LTE
    'KVELDA-USB', 'version 3.3.0 available', '3.2.7', // USB, update state, version record
    // the status codes in words
    'changed by you', 'all changes saved', 'changed from the factory password', 'ready, no PIN needed',
  ]) {
    assert.ok(text.includes(value), `start page lacks ${value}`);
  }
  // No codes or interface names where words belong.
  for (const code of ['br0', 'atm0', 'eth1', 'PVC', '8/35', 'eng', 'status 1', 'code ']) {
    assert.ok(!text.includes(code), `start page shows ${code}`);
  }
  await page.setViewportSize({ width: 1024, height: 700 });
  await page.screenshot({ path: path.join(buildDir, 'screenshots/start.png'), fullPage: true });

  // Another poll follows by itself, with the token and the header; it reads
  // the Wi-Fi records without their key.
  const poll = await page.waitForRequest((r) => r.method() === 'POST' && /v2=y/.test(r.postData() || ''),
    { timeout: 10000 });
  assert.equal(poll.headers()['x-csrf-token'], 'qolvi');
  assert.match(poll.postData(), /(^|&)rq=2&.*res_config_id0=50/);
  assert.match(poll.postData(), /tokenget=\d+/);
  await page.waitForTimeout(500);
  assert.ok(replies.length >= 2 && replies.every((r) => /deviceResponse/.test(r)), 'polls answered');
  assert.ok(!replies.some((r) => r.includes(KEY)), 'a status reply carries a Wi-Fi key');

  // Without the header the handler answers nothing (lighttpd makes that an
  // error): the X-CSRF-Token header is what lets the polls through.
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

  // Polls that fail leave the values, marked as old with the time of the last
  // answer; the next answer clears the mark.
  await page.route('**/zezez.cgi', (route) => (route.request().method() === 'POST' ? route.abort() : route.continue()));
  const last = (await page.textContent('#updated')).replace(/^Updated /, '');
  await waitText(page, '#updated', 'Not updated since');
  assert.equal(await page.textContent('#updated'), en('not_updated_since', { time: last, reason: en('err_no_answer') }));
  assert.equal(await page.evaluate(() => document.body.classList.contains('stale')), true);
  assert.ok((await page.textContent('#card-internet')).includes('100.72.18.44'), 'the old values stay');
  await page.unroute('**/zezez.cgi');
  await waitText(page, '#updated', 'Updated ');
  assert.equal(await page.evaluate(() => document.body.classList.contains('stale')), false);
  await closePage(page);
});

test('no word breaks across lines and the accessibility audit finds nothing, on a desktop and a phone, in both languages, logged in and out', { timeout: 120000 }, async () => {
  for (const [viewport, lang] of [[DESKTOP, 'eng'], [DESKTOP, 'tur'], [PHONE, 'eng'], [PHONE, 'tur']]) {
    const page = await adminPage({ viewport, lang });
    for (const view of ['', '?v2_view=info.html', '?v2_view=settings.html', '?v2_view=maintenance.html', '?viewmode=mobile']) {
      await page.goto(base + 'zezez.cgi' + view);
      await page.waitForSelector('main .card', { timeout: STEP_MS });
      await page.waitForLoadState('networkidle');
      await page.waitForTimeout(200);
      const what = `${lang} ${viewport.width}px ${view || 'start'}`;
      assert.deepEqual(await brokenWords(page), [], what);
      assert.deepEqual(await audit(page), [], what);
    }
    await closePage(page);
    // Logged out: the login pages, and the one that follows an ended session.
    const out = await newPage({ viewport, lang });
    for (const view of ['', '?viewmode=mobile']) {
      await out.goto(base + 'zezez.cgi' + view);
      if (view) await out.evaluate(() => { zezez.notice('session_ended'); location.reload(); });
      await out.waitForSelector(view ? '#login-notice' : '#login');
      const what = `logged out ${lang} ${viewport.width}px ${view || 'start'}`;
      assert.deepEqual(await brokenWords(out), [], what);
      assert.deepEqual(await audit(out), [], what);
    }
    await closePage(out);
  }
});

test('the information page shows the identifiers, both LAN addresses and the WAN services', { timeout: 60000 }, async () => {
  const page = await adminPage();
  await page.goto(base + 'zezez.cgi?v2_view=info.html');
  await waitText(page, '#info-lan-ipv4', '192.168.1.1');
  assert.equal(await page.textContent('#info-lan-ipv4'), '192.168.1.1');
  assert.match(await page.textContent('#info-lan-ip'), /^fd5c:7a21:93e0::1/);
  const text = await page.textContent('main');
  for (const value of ['a4:91:b1:3c:52:10', 'KV2400-A1 rev. C', 'TR', '8/35', 'PPPoE', 'IPoE', 'English']) {
    assert.ok(text.includes(value), `information page lacks ${value}`);
  }
  assert.match(text, /[0-9a-f]{40}/);
  await closePage(page);
});

test('a changed Wi-Fi setting and a new forwarding rule reach the device', { timeout: 60000 }, async () => {
  factoryObjects();
  const page = await adminPage();
  await openSettings(page);
  assert.equal(await page.inputValue('#wifi1-ssid'), 'Kvelda-3C52-5G');
  await page.fill('#wifi1-ssid', 'Garden 5G');
  await page.selectOption('#wifi1-channel', '100');
  await saveWifi(page, 1);
  await waitText(page, '#wifi1-msg', 'Saved.');
  assert.deepEqual(radios()[1], ['5GHz', 'Garden 5G', 'wpa2-psk', '100', '1', KEY]);
  assert.equal(radios()[0][1], 'Kvelda-3C52');

  await page.fill('#fw-name', 'Printer');
  await page.fill('#fw-ext', '9100');
  await page.fill('#fw-ip', '192.168.1.50');
  await page.fill('#fw-int', '9100');
  await page.click('#forward-add button');
  await waitText(page, '#forward-msg', en('rule_added', { name: 'Printer' }));
  await page.waitForSelector('#forwarding tr[data-rule="Printer"]');
  assert.deepEqual(rules().at(-1), ['Printer', 'tcp', '9100', '192.168.1.50', '9100', '1']);

  // What was saved is what the page reads back.
  await page.reload();
  await page.waitForSelector('#wifi1-ssid', { timeout: STEP_MS });
  assert.equal(await page.inputValue('#wifi1-ssid'), 'Garden 5G');
  await closePage(page);
});

test('a stale tab removes and saves only the records it shows, or says they changed', { timeout: 90000 }, async () => {
  factoryObjects();
  const a = await adminPage();
  const b = await adminPage();
  await openSettings(a);
  await openSettings(b);

  // A question first; cancelled, nothing goes.
  await removeRule(a, 'Camera', 'cancel');
  assert.equal(rules().length, 3);

  // B removes the first rule; A, still showing all three, removes the second:
  // the one it names goes, not the one now standing at that position.
  await removeRule(b, 'NAS web');
  await waitText(b, '#forward-list-msg', en('rule_removed', { name: 'NAS web' }));
  // The focus goes to the rule that now stands where the removed one stood.
  assert.equal(await b.evaluate(() => document.activeElement.closest('tr[data-rule]')?.getAttribute('data-rule') +
    ' ' + document.activeElement.className), 'Game server danger');
  await removeRule(a, 'Game server');
  await waitText(a, '#forward-list-msg', en('rule_removed', { name: 'Game server' }));
  assert.deepEqual(rules().map((r) => r[0]), ['Camera']);
  assert.equal(await a.locator('#forwarding tr[data-rule]').count(), 1, 'A shows the list as it is');

  // Camera changes behind A's back: A's remove touches nothing and shows it.
  changeDevice((state) => { state.objects['51'].records[0][4] = '8080'; });
  await removeRule(a, 'Camera');
  await waitText(a, '#forward-list-msg', en('rule_changed', { name: 'Camera' }));
  assert.deepEqual(rules(), [['Camera', 'tcp', '8081', '192.168.1.40', '8080', '0']]);
  assert.ok((await a.textContent('#forwarding tr[data-rule="Camera"]')).includes('8080'), 'A shows the fresh list');

  // B renames the 5 GHz network; A's save of its stale form changes nothing.
  await b.fill('#wifi1-ssid', 'From tab B');
  await saveWifi(b, 1);
  await waitText(b, '#wifi1-msg', 'Saved.');
  await a.selectOption('#wifi1-channel', '36');
  await a.click('#wifi1-save');
  await waitText(a, '#wifi-msg', en('wifi_changed', { band: '5GHz' }));
  assert.deepEqual(radios()[1], ['5GHz', 'From tab B', 'wpa2-psk', '44', '1', KEY]);
  assert.equal(await a.inputValue('#wifi1-ssid'), 'From tab B', 'A shows the settings as they are');
  // Now A's form is fresh, and its save lands.
  await a.selectOption('#wifi1-channel', '36');
  await a.click('#wifi1-save');
  await waitText(a, '#wifi1-msg', 'Saved.');
  assert.deepEqual(radios()[1], ['5GHz', 'From tab B', 'wpa2-psk', '36', '1', KEY]);
  await closePage(a);
  await closePage(b);
});

test('forwarding rules and Wi-Fi settings are checked before the device sees them', { timeout: 120000 }, async () => {
  factoryObjects();
  const page = await adminPage();
  await openSettings(page);
  const outside = (address) => en('address_outside', { address, first: '192.168.1.2', last: '192.168.1.254' });
  // [name, protocol, outside port, address, port] -> the message, or null when accepted.
  const forwarding = [
    [['', 'tcp', '8000', '192.168.1.50', '80'], en('rule_name_missing')],
    [['Bar|rule', 'tcp', '8000', '192.168.1.50', '80'], en('bar_char')],
    [['Zero', 'tcp', '0', '192.168.1.50', '80'], en('outside_port_bad')],
    [['Too high', 'tcp', '65536', '192.168.1.50', '80'], en('outside_port_bad')],
    [['Letters', 'udp', '80a', '192.168.1.50', '80'], en('outside_port_bad')],
    [['Bad octet', 'tcp', '8000', '999.1.1.1', '80'], en('address_bad')],
    [['Short', 'tcp', '8000', '192.168.1', '80'], en('address_bad')],
    [['Public', 'tcp', '8000', '8.8.8.8', '80'], outside('8.8.8.8')],
    [['Broadcast', 'tcp', '8000', '192.168.1.255', '80'], outside('192.168.1.255')],
    [['Router', 'tcp', '8000', '192.168.1.1', '80'], en('address_router', { address: '192.168.1.1' })],
    [['To zero', 'tcp', '8000', '192.168.1.50', '0'], en('to_port_bad')],
    [['To high', 'tcp', '8000', '192.168.1.50', '70000'], en('to_port_bad')],
    [['Second NAS', 'tcp', '8443', '192.168.1.21', '443'], en('port_clash', { port: '8443', protocol: 'TCP', name: 'NAS web' })],
    [['Both', 'both', '27015', '192.168.1.32', '27015'], en('port_clash', { port: '27015', protocol: 'UDP', name: 'Game server' })],
    [['Over both', 'both', '9000', '192.168.1.33', '9000'], null],
    [['Under both', 'tcp', '9000', '192.168.1.34', '9000'], en('port_clash', { port: '9000', protocol: 'TCP and UDP', name: 'Over both' })],
    [['UDP beside TCP', 'udp', '8443', '192.168.1.22', '443'], null],
    [['Leading zero', 'tcp', '08080', '192.168.1.23', '080'], null],
  ];
  for (const [fields, expected] of forwarding) {
    const before = rules();
    await page.fill('#fw-name', fields[0]);
    await page.selectOption('#fw-proto', fields[1]);
    await page.fill('#fw-ext', fields[2]);
    await page.fill('#fw-ip', fields[3]);
    await page.fill('#fw-int', fields[4]);
    await page.evaluate(() => { document.getElementById('forward-msg').textContent = ''; });
    await page.click('#forward-add button');
    const want = expected || en('rule_added', { name: fields[0] });
    await waitText(page, '#forward-msg', want);
    assert.equal(await page.textContent('#forward-msg'), want, fields.join(' '));
    // Read out: at once when it is a problem.
    assert.equal(await page.getAttribute('#forward-msg', 'role'), expected ? 'alert' : 'status');
    if (expected) {
      assert.deepEqual(rules(), before, `${fields.join(' ')} reached the device`);
    } else {
      const added = [...fields, '1'];
      if (fields[0] === 'Leading zero') added.splice(2, 3, '8080', '192.168.1.23', '80');
      assert.deepEqual(rules(), [...before, added]);
    }
  }

  // The network name counts UTF-8 bytes (ç, ğ, ş take two), the key characters.
  const bytes = (s) => Buffer.byteLength(s, 'utf8');
  const exactly32 = 'ağ'.repeat(10) + 'xx'; // 22 characters
  const bytes36 = 'Çiçekli Bahçe Ağı Şöğüş Ö'; // 25 characters
  assert.deepEqual([bytes(exactly32), bytes(bytes36)], [32, 36]);
  const wifi = [
    [{ ssid: bytes36 }, en('ssid_length', { bytes: 36 })],
    [{ ssid: exactly32 + 'ş' }, en('ssid_length', { bytes: 34 })],
    [{ ssid: '' }, en('ssid_length', { bytes: 0 })],
    [{ ssid: 'Pipe|name' }, en('bar_char')],
    [{ key: 'seven77' }, en('key_length', { count: 7 })],
    [{ key: 'k'.repeat(64) }, en('key_length', { count: 64 })],
    [{ key: 'şifre-1234' }, en('key_chars')],
    [{ ssid: exactly32, key: 'eight888' }, null],
    [{ key: 'k'.repeat(63) }, null],
    [{ security: 'none', key: '' }, null],
  ];
  for (const [change, expected] of wifi) {
    const before = radios();
    if (change.security) await page.selectOption('#wifi0-security', change.security);
    if (change.ssid !== undefined) await page.fill('#wifi0-ssid', change.ssid);
    if (change.key !== undefined && !change.security) await page.fill('#wifi0-key', change.key);
    await page.evaluate(() => { document.getElementById('wifi0-msg').textContent = ''; });
    await saveWifi(page, 0);
    const want = expected || 'Saved.';
    await waitText(page, '#wifi0-msg', want);
    assert.equal(await page.textContent('#wifi0-msg'), want, JSON.stringify(change));
    if (expected) {
      assert.deepEqual(radios(), before, `${JSON.stringify(change)} reached the device`);
    } else {
      const saved = radios()[0];
      if (change.ssid) assert.equal(saved[1], change.ssid);
      if (change.key) assert.equal(saved[5], change.key);
      if (change.security) assert.deepEqual([saved[2], saved[5]], ['none', null]); // an empty field travels as missing
    }
  }
  await closePage(page);
});

test('firmware and configuration files are checked, confirmed, and uploaded with progress', { timeout: 180000 }, async () => {
  const page = await adminPage();
  await page.goto(base + 'zezez.cgi?v2_view=maintenance.html');
  const uploads = [];
  page.on('request', (r) => { if (/multipart\/form-data/.test(r.headers()['content-type'] || '')) uploads.push(r.url()); });
  const image = path.join(demoDir, 'device/firmware.bin');

  // Files that are not for this device never leave the page.
  const note = path.join(demoDir, 'notes.txt');
  fs.writeFileSync(note, 'just a text file.\n'); // 18 bytes
  const foreign = path.join(demoDir, 'other-router.xml');
  fs.writeFileSync(foreign, fs.readFileSync(path.join(repo, 'demo/config.xml'), 'utf8').replace('device="KV2400-A1"', 'device="XR-9"'));
  const small = path.join(demoDir, 'tiny.bin');
  fs.writeFileSync(small, randomBytes(4096));
  for (const [form, file, expected] of [
    ['firmware', note, en('firmware_not_image')],
    ['firmware', small, en('firmware_not_image')],
    ['config', note, en('config_not_backup')],
    ['config', small, en('config_not_backup')],
    ['config', foreign, en('config_other_device', { device: 'XR-9' })],
  ]) {
    await page.setInputFiles(`#${form}-file`, file);
    assert.equal(await page.textContent(`#${form}-name`), path.basename(file));
    await page.click(`#${form}-form button[type=submit]`);
    await waitText(page, `#${form}-msg`, expected);
    assert.equal(await page.isVisible('dialog#confirm'), false, `${form} ${file} asked`);
  }
  assert.deepEqual(uploads, []);
  assert.equal(fs.existsSync(image), false);
  // The words name every kind of image the form takes.
  for (const kind of (await page.getAttribute('#firmware-file', 'accept')).split(',')) {
    assert.ok((await page.textContent('label[for=firmware-file]')).includes(kind), kind);
    assert.ok(en('firmware_not_image').includes(kind), kind);
  }

  // Not a multiple of the page size, so the last chunk is a short one.
  const firmware = path.join(demoDir, 'kv2400-3.3.0.bin');
  fs.writeFileSync(firmware, randomBytes(3 * 1024 * 1024 + 1234));
  await page.setInputFiles('#firmware-file', firmware);
  // The question names the file, warns, and says what follows; cancelled, nothing is sent.
  await page.click('#firmware-form button[type=submit]');
  await page.waitForSelector('dialog#confirm[open]');
  const question = await page.textContent('dialog#confirm');
  assert.ok(question.includes('kv2400-3.3.0.bin (3\u00a0MB)'), question);
  assert.ok(question.includes('restarts by itself'), question);
  assert.equal(await page.textContent('#confirm-warning'), en('power_warning'));
  await page.click('#confirm-cancel');
  await page.waitForTimeout(300);
  assert.deepEqual(uploads, []);
  await page.click('#firmware-form button[type=submit]');
  await page.click('#confirm-ok');
  await page.waitForSelector('#firmware-msg[data-result]', { timeout: 90000 });
  assert.equal(await page.getAttribute('#firmware-msg', 'data-result'), '20');
  assert.equal(await page.textContent('#firmware-msg'), en('firmware_accepted'));
  assert.match(await page.textContent('#firmware-msg'), /Do not power off/);
  assert.equal(await page.$eval('#firmware-progress', (bar) => bar.value), 100);
  assert.ok(fs.readFileSync(image).equals(fs.readFileSync(firmware)), 'the firmware image differs from the file uploaded');
  // Accepted: the device is installing it, so the form holds nothing to send again.
  assert.equal(await page.isDisabled('#firmware-form button[type=submit]'), true, 'Install stays enabled');
  assert.equal(await page.$eval('#firmware-file', (input) => input.files.length), 0, 'the image stays chosen');
  assert.equal(await page.textContent('#firmware-name'), en('no_file'));

  // A backup keeps the name its download gave it, which ends in the name of
  // a file the handler keeps for itself; the page sends it under its own.
  const config = path.join(demoDir, 'restore', 'KV-2400_Home_Gateway_3.2.7_2026.01.02.03.04.05_config.xml');
  fs.mkdirSync(path.dirname(config), { recursive: true });
  fs.copyFileSync(path.join(repo, 'demo/config.xml'), config);

  await page.setInputFiles('#config-file', config);
  await page.click('#config-form button[type=submit]');
  await page.waitForSelector('dialog#confirm[open]');
  assert.ok((await page.textContent('dialog#confirm')).includes('replace all of the device'));
  assert.equal(await page.textContent('#confirm-warning'), en('power_warning'));
  await page.click('#confirm-ok');
  await page.waitForSelector('#config-msg[data-result]', { timeout: STEP_MS });
  assert.equal(await page.getAttribute('#config-msg', 'data-result'), '20');
  assert.equal(await page.textContent('#config-msg'), en('restore_accepted'));
  const plain = path.join(demoDir, 'config.xml');
  fs.copyFileSync(path.join(repo, 'demo/config.xml'), plain);
  await page.setInputFiles('#config-file', plain);
  await page.evaluate(() => document.getElementById('config-msg').removeAttribute('data-result'));
  await page.click('#config-form button[type=submit]');
  await page.click('#confirm-ok');
  await page.waitForSelector('#config-msg[data-result]', { timeout: STEP_MS });
  assert.equal(await page.textContent('#config-msg'), en('restore_accepted'), 'a backup named config.xml');
  assert.deepEqual(fs.readdirSync(path.join(demoDir, 'tmp')).filter((n) => /upload|config/.test(n)), [],
    'an applied upload is removed');
  assert.equal(uploads.length, 3);
  await closePage(page);
});

test('two backups in a row both download, and the log exports', { timeout: 60000 }, async () => {
  const page = await adminPage();
  await page.goto(base + 'zezez.cgi?v2_view=maintenance.html');
  for (const round of [1, 2]) {
    const [backup] = await Promise.all([page.waitForEvent('download', { timeout: STEP_MS }), page.click('#backup')]);
    assert.match(backup.suggestedFilename(), /^KV-2400_Home_Gateway_3\.2\.7_\d{4}(\.\d{2}){5}_config\.xml$/);
    const saved = path.join(demoDir, `backup${round}.xml`);
    await backup.saveAs(saved);
    assert.deepEqual(fs.readFileSync(saved), fs.readFileSync(path.join(repo, 'demo/config.xml')), `backup ${round}`);
    assert.equal(fs.existsSync(path.join(demoDir, 'tmp/config.xml')), false, 'a sent backup is removed');
    await waitText(page, '#backup-msg', 'Saved as ' + backup.suggestedFilename());
    assert.equal(await page.getAttribute('#backup-msg', 'class'), 'msg ok');
  }

  const [log] = await Promise.all([page.waitForEvent('download', { timeout: STEP_MS }), page.click('#log-export')]);
  assert.equal(log.suggestedFilename(), 'syslog.txt');
  await log.saveAs(path.join(demoDir, 'syslog.txt'));
  assert.match(fs.readFileSync(path.join(demoDir, 'syslog.txt'), 'utf8'), /PPP session established on atm0\n/);
  await closePage(page);
});

test('on a phone every control is on the screen, and the mobile view reaches every page', { timeout: 90000 }, async () => {
  factoryObjects();
  const page = await newPage({ viewport: PHONE });
  await page.goto(base + 'zezez.cgi?viewmode=mobile');
  assert.equal(await page.getAttribute('body', 'data-page'), 'login');
  await login(page, LOGIN, PASSWORD);
  assert.equal(await page.getAttribute('body', 'data-page'), 'start-mobile');
  await waitText(page, '#card-internet', '100.72.18.44');
  assert.deepEqual(await offScreen(page), [], 'mobile start page');
  // The phone's start page has the update notice and the rules, as the desktop's.
  await waitText(page, '#card-firmware', en('update_available', { version: '3.3.0' }));
  assert.equal(await page.getAttribute('#card-forwarding a', 'href'), 'zezez.cgi?viewmode=mobile&v2_view=settings.html');
  for (const [nav, name] of [['settings', 'settings'], ['info', 'info'], ['maintenance', 'maintenance'], ['start', 'start-mobile']]) {
    await Promise.all([page.waitForNavigation(), page.click(`nav a[data-nav="${nav}"]`)]);
    assert.equal(await page.getAttribute('body', 'data-page'), name);
    assert.match(page.url(), /viewmode=mobile/, `${name} keeps the mobile view`);
    if (name === 'settings') {
      await page.waitForSelector('#forwarding tr[data-rule]', { timeout: STEP_MS });
      // The forwarding rules, every column and button, and the forms.
      for (const id of ['#forwarding tr[data-rule="Camera"] button.danger', '#forwarding tr[data-rule="Camera"] button.edit', '#forwarding tr[data-rule="Camera"] input.switch', '#wifi1-save', '#forward-add button', '#fw-int', '#lang']) {
        const box = await page.locator(id).boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= PHONE.width, `${id} at ${JSON.stringify(box)}`);
      }
      assert.ok((await page.textContent('#forwarding tr[data-rule="Camera"]')).includes('off'), 'the Active column shows');
    }
    await page.waitForLoadState('networkidle');
    assert.deepEqual(await offScreen(page), [], `${name} on a phone`);
  }
  // The desktop pages fit a phone too.
  for (const view of ['', '?v2_view=settings.html', '?v2_view=maintenance.html', '?v2_view=info.html']) {
    await page.goto(base + 'zezez.cgi' + view);
    await page.waitForLoadState('networkidle');
    assert.deepEqual(await offScreen(page), [], `${view || 'start'} on a phone`);
  }
  // The question before a remove fits as well.
  await openSettings(page);
  await page.click('#forwarding tr[data-rule="Camera"] button.danger');
  await page.waitForSelector('dialog#confirm[open]');
  assert.deepEqual(await offScreen(page), [], 'the question on a phone');
  await page.click('#confirm-cancel');
  await closePage(page);
});

// Every English text that does not also stand in its Turkish form.
function englishLeft(text) {
  const left = [];
  for (const [key, [english, turkish]] of Object.entries(TEXTS)) {
    if (english === turkish) continue;
    for (const piece of english.split(/\{\w+\}/).map((p) => p.trim())) {
      if (piece.length >= 4 && !turkish.includes(piece) && text.includes(piece)) left.push(`${key}: ${piece}`);
    }
  }
  return left;
}

test('in Turkish every page, question and message is Turkish, and the choice stays', { timeout: 120000 }, async () => {
  // Every text has both; only words that Turkish shares stand the same in both.
  const same = Object.entries(TEXTS).filter(([, [english, turkish]]) => english === turkish).map(([key]) => key);
  assert.deepEqual(same, ['model']);
  assert.ok(Object.values(TEXTS).every((pair) => pair.length === 2 && pair.every((text) => text.length > 0)));
  // Every word that a page or template holds itself is a text with a key; the
  // rest is filled in by the handler (@TYPE:name@) or is a name in any language.
  const www = path.join(repo, 'demo/www');
  for (const file of ['index.html', 'info.html', 'settings.html', 'maintenance.html', 'mobile/index-mobile.html',
    'templates/login_template_pc', 'templates/login_template_mobile', 'templates/login_ban_pc']) {
    const words = fs.readFileSync(path.join(www, file), 'utf8')
      .replace(/<(script|title)\b[^>]*>[^<]*<\/\1>/g, '')
      .replace(/<(\w+)\b[^>]*\sdata-text="[^"]*"[^>]*>[^<]*<\/\1>/g, '')
      .replace(/<[^>]*>/g, ' ')
      .replace(/@[A-Z]+:[\w.]+@/g, ' ')
      .match(/\p{L}{2,}/gu) || [];
    assert.deepEqual(words.filter((w) => !['TCP', 'UDP', 'English', 'Türkçe'].includes(w)), [], file);
  }
  factoryObjects();
  const page = await newPage();
  await page.goto(base);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.selectOption('#lang', 'tur')]);
  await login(page, LOGIN, PASSWORD);
  const check = async (what) => {
    assert.equal(await page.getAttribute('html', 'lang'), 'tr', what);
    assert.equal(await page.inputValue('#lang'), 'tur', what);
    assert.deepEqual(englishLeft(await page.evaluate(() => document.body.innerText)), [], what);
    assert.deepEqual(await audit(page), [], what);
  };
  await waitText(page, '#card-internet', '100.72.18.44');
  assert.ok((await page.textContent('main')).includes('İndirme 18,4\u00a0Mbit/s'), 'numbers written the Turkish way');
  await check('start page');

  await page.goto(base + 'zezez.cgi?v2_view=info.html');
  await waitText(page, '#info-lan-ipv4', '192.168.1.1');
  await check('information page');

  await openSettings(page);
  await check('settings page');
  await page.fill('#fw-name', 'Kamera 2');
  await page.fill('#fw-ext', '8443');
  await page.fill('#fw-ip', '8.8.8.8');
  await page.fill('#fw-int', '80');
  await page.click('#forward-add button');
  await waitText(page, '#forward-msg', 'ev ağınızda değil');
  await page.fill('#wifi0-key', 'kısa');
  await page.click('#wifi0-save');
  await waitText(page, '#wifi0-msg', 'şifresi 8 ile 63');
  await page.click('#forwarding tr[data-rule="Camera"] button.danger');
  await page.waitForSelector('dialog#confirm[open]');
  await check('settings page with messages and a question');
  await page.click('#confirm-cancel');

  await page.goto(base + 'zezez.cgi?v2_view=maintenance.html');
  await check('maintenance page');
  const firmware = path.join(demoDir, 'tr-image.bin');
  fs.writeFileSync(firmware, randomBytes(1024 * 1024 + 1));
  await page.setInputFiles('#firmware-file', firmware);
  await page.click('#firmware-form button[type=submit]');
  await page.waitForSelector('dialog#confirm[open]');
  await check('the firmware question');
  await page.click('#confirm-cancel');
  await page.click('#backup');
  await waitText(page, '#backup-msg', 'olarak kaydedildi');
  await check('maintenance page with a message');

  await page.goto(base + 'zezez.cgi?viewmode=mobile');
  await waitText(page, '#card-internet', '100.72.18.44');
  await check('mobile start page');

  // Back to English from any page, and it stays.
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.selectOption('#lang', 'eng')]);
  await page.goto(base + 'zezez.cgi?v2_view=settings.html');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.equal(await page.textContent('h1'), 'Settings');
  await closePage(page);
});

test('logging out ends the session on the device', { timeout: 60000 }, async () => {
  const page = await loggedIn();
  const session = (await page.context().cookies()).find((c) => c.name === 'session_num').value;
  await page.goto(base + 'zezez.cgi?v2_view=settings.html');
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#logout')]);
  assert.equal(await page.getAttribute('body', 'data-page'), 'login');
  assert.ok(!(await page.context().cookies()).some((c) => c.name === 'session_num' && c.value === session),
    'the browser keeps the session number');
  assert.ok(!fs.readFileSync(path.join(demoDir, 'tmp/check_session.json'), 'utf8').includes(session),
    'the session is still in the store');

  // The old number opens nothing, from a fresh browser either.
  const other = await newPage();
  await other.context().addCookies([{ name: 'session_num', value: session, url: base }]);
  await other.goto(base + 'zezez.cgi?v2_view=settings.html');
  assert.equal(await other.getAttribute('body', 'data-page'), 'login');
  await closePage(other);
  await closePage(page);
});

// ---- The owner's session, uploads and Wi-Fi questions ----------------------

// Ends the page's session on the device as a log-out in another tab does.
function endSession(page) {
  return page.evaluate(() => fetch(zezez.cgi(), {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: 'v2_action=logout&tokenget=' + zezez.token(),
  }).then((r) => r.text()));
}

test('a session that ends under any page leads to the login page, and the login back to that page', { timeout: 120000 }, async () => {
  const firmware = path.join(demoDir, 'lost-session.bin');
  fs.writeFileSync(firmware, randomBytes(1024 * 1024 + 7));
  const image = path.join(demoDir, 'device/firmware.bin');
  // [page address, what the owner does once the session is gone, the page it is]
  const cases = [
    ['', async () => {}, 'start'], // its next poll
    ['?v2_view=maintenance.html', (p) => p.click('#backup'), 'maintenance'],
    ['?v2_view=maintenance.html', (p) => p.click('#log-export'), 'maintenance'],
    // Ended between the page's status request and the download itself.
    ['?v2_view=maintenance.html', async (p) => {
      await p.route(/v2_action=givemeconfig/, async (route) => {
        await endSession(p);
        await route.continue();
      });
      await p.click('#backup');
    }, 'maintenance', 'later'],
    ['?v2_view=maintenance.html', async (p) => {
      await p.setInputFiles('#firmware-file', firmware);
      await p.click('#firmware-form button[type=submit]');
      await p.click('#confirm-ok');
    }, 'maintenance'],
    ['?v2_view=settings.html&viewmode=mobile', async (p) => {
      await p.selectOption('#wifi1-channel', '48');
      await p.click('#wifi1-save');
    }, 'settings'],
    ['?v2_view=settings.html', (p) => removeRule(p, 'Camera'), 'settings'],
  ];
  factoryObjects();
  const page = await loggedIn();
  const uploads = [];
  // The login form is multipart too, sent with fetch; uploads go with XMLHttpRequest.
  page.on('request', (r) => { if (r.resourceType() === 'xhr') uploads.push(r.url()); });
  const imageBefore = fs.existsSync(image) ? fs.readFileSync(image) : null;
  for (const [view, act, name, ends] of cases) {
    const address = base + 'zezez.cgi' + view;
    await page.goto(address);
    await page.waitForLoadState('networkidle');
    if (name === 'settings') await page.waitForSelector('#wifi1-save', { timeout: STEP_MS });
    assert.equal(await page.getAttribute('body', 'data-page'), name, view);
    if (ends !== 'later') await endSession(page);
    await act(page);
    await page.waitForSelector('body[data-page="login"]', { timeout: STEP_MS });
    await page.unrouteAll();
    assert.equal(await page.textContent('#login-notice'), en('session_ended'), view);
    assert.equal(await page.getAttribute('#login-notice', 'role'), 'status');
    await login(page, LOGIN, PASSWORD);
    assert.equal(await page.getAttribute('body', 'data-page'), name, `back on ${view || 'start'}`);
    const query = (u) => [...new URL(u).searchParams].map(([k, v]) => `${k}=${v}`).sort().join('&');
    assert.equal(query(page.url()), query(address), view);
    assert.equal(await page.isVisible('#login-notice'), false);
  }
  assert.deepEqual(uploads, [], 'an upload went out without a session');
  assert.deepEqual(fs.existsSync(image) ? fs.readFileSync(image) : null, imageBefore);
  assert.equal(rules().length, 3, 'a rule went without a session');

  // A bookmarked page opened without a session: the login page, then the bookmark.
  await endSession(page);
  await page.goto(base + 'zezez.cgi?v2_view=info.html');
  assert.equal(await page.getAttribute('body', 'data-page'), 'login');
  assert.equal(await page.isVisible('#login-notice'), false, 'a bookmark is no ended session');
  await login(page, LOGIN, PASSWORD);
  assert.equal(await page.getAttribute('body', 'data-page'), 'info');

  // Logging out says so on the login page that follows.
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#logout')]);
  assert.equal(await page.textContent('#login-notice'), en('logged_out'));
  await closePage(page);
});

test('an upload travels under the page\'s own name, and a reply that is no result is explained', { timeout: 60000 }, async () => {
  const page = await adminPage();
  await page.goto(base + 'zezez.cgi?v2_view=maintenance.html');
  const file = path.join(demoDir, 'a name "with" quotes & config.xml');
  fs.copyFileSync(path.join(repo, 'demo/config.xml'), file);
  // [the web server's reply to the upload, the words the page shows]
  const startPage = fs.readFileSync(path.join(repo, 'demo/www/index.html'), 'utf8');
  const cases = [
    [{ status: 200, contentType: 'text/html', body: startPage }, en('err_upload_page')],
    [{ status: 200, contentType: 'text/html', body: '' }, en('err_upload_empty')],
    [{ status: 413, contentType: 'text/html', body: '<html><body>413 Request Entity Too Large</body></html>' },
      en('err_upload_status', { status: 413 })],
    [{ status: 500, contentType: 'text/html', body: '' }, en('err_upload_status', { status: 500 })],
  ];
  const names = [];
  for (const [reply, words] of cases) {
    await page.route('**/zezez.cgi', (route) => {
      const type = route.request().headers()['content-type'] || '';
      if (!type.startsWith('multipart/')) return route.continue();
      names.push(/filename="([^"]*)"/.exec(route.request().postDataBuffer().toString('latin1'))[1]);
      return route.fulfill(reply);
    });
    await page.setInputFiles('#config-file', file);
    await page.click('#config-form button[type=submit]');
    await page.click('#confirm-ok');
    await waitText(page, '#config-msg', words);
    assert.equal(await page.textContent('#config-msg'), words);
    assert.equal(await page.getAttribute('#config-msg', 'role'), 'alert');
    assert.equal(await page.isDisabled('#config-form button[type=submit]'), false, 'the owner can try again');
    await page.unroute('**/zezez.cgi');
  }
  assert.deepEqual(names, Array(cases.length).fill('config-upload.xml'));
  await closePage(page);
});

test('Wi-Fi asks before a network opens, and warns before a change that drops connected devices', { timeout: 60000 }, async () => {
  factoryObjects();
  const page = await adminPage();
  await openSettings(page);
  const band = '2.4GHz';
  // [change to the 2.4 GHz form, the question's title (null: none), its warning]
  const cases = [
    [{ channel: '6' }, null, null],
    [{ ssid: 'Renamed' }, en('wifi_reconnect_title', { band }), null],
    [{ key: 'a-new-key-1234' }, en('wifi_reconnect_title', { band }), null],
    [{ security: 'wpa3-sae' }, en('wifi_reconnect_title', { band }), null],
    [{ security: 'none' }, en('wifi_open_title', { band }), en('wifi_reconnect_text', { band })],
  ];
  for (const [change, title, warning] of cases) {
    for (const answer of title ? ['cancel', 'ok'] : ['ok']) {
      factoryObjects();
      await openSettings(page);
      const before = radios();
      if (change.channel) await page.selectOption('#wifi0-channel', change.channel);
      if (change.ssid) await page.fill('#wifi0-ssid', change.ssid);
      if (change.key) await page.fill('#wifi0-key', change.key);
      if (change.security) await page.selectOption('#wifi0-security', change.security);
      await page.click('#wifi0-save');
      const what = `${JSON.stringify(change)} ${answer}`;
      assert.equal(await page.isVisible('dialog#confirm[open]'), !!title, what);
      if (title) {
        assert.equal(await page.textContent('#confirm-title'), title, what);
        assert.equal(await page.isVisible('#confirm-warning') ? await page.textContent('#confirm-warning') : null, warning, what);
        await page.click(`#confirm-${answer}`);
      }
      if (answer === 'cancel') {
        await page.waitForTimeout(200);
        assert.deepEqual(radios(), before, `${what} reached the device`);
        continue;
      }
      await waitText(page, '#wifi0-msg', 'Saved.');
      const saved = radios()[0];
      if (change.channel) assert.equal(saved[3], change.channel);
      if (change.ssid) assert.equal(saved[1], change.ssid);
      if (change.key) assert.equal(saved[5], change.key);
      if (change.security) assert.equal(saved[2], change.security);
    }
  }
  await closePage(page);
});

test('a forwarding rule is edited and switched in place, with the checks and the stale-record protection of a remove', { timeout: 120000 }, async () => {
  factoryObjects();
  const page = await adminPage();
  await openSettings(page);
  const row = (name) => `#forwarding tr[data-rule="${name}"]`;
  const focused = () => page.evaluate(() => {
    const n = document.activeElement;
    return `${n.closest('tr')?.getAttribute('data-rule')} ${n.tagName.toLowerCase()}.${n.className}`;
  });

  // On, then off again; focus stays on the switch the owner used.
  for (const [state, words] of [['1', 'rule_on'], ['0', 'rule_off']]) {
    await page.click(`${row('Camera')} input.switch`);
    await waitText(page, '#forward-list-msg', en(words, { name: 'Camera' }));
    assert.equal(rules()[2][5], state);
    assert.equal(await page.isChecked(`${row('Camera')} input.switch`), state === '1');
    assert.equal(await focused(), 'Camera input.switch');
  }

  const outside = (address) => en('address_outside', { address, first: '192.168.1.2', last: '192.168.1.254' });
  // [rule, changed fields, the message (null: saved), the rule as saved]
  const edits = [
    ['Camera', { ext: '8443' }, en('port_clash', { port: '8443', protocol: 'TCP', name: 'NAS web' })],
    ['Camera', { ip: '8.8.8.8' }, outside('8.8.8.8')],
    ['Camera', { name: '' }, en('rule_name_missing')],
    ['Camera', { int: '0' }, en('to_port_bad')],
    ['NAS web', { proto: 'udp', ext: '27015' }, en('port_clash', { port: '27015', protocol: 'UDP', name: 'Game server' })],
    // Its own outside port is no clash.
    ['Camera', { int: '08080' }, null, ['Camera', 'tcp', '8081', '192.168.1.40', '8080', '0']],
    ['Game server', { name: 'Game', proto: 'both' }, null, ['Game', 'both', '27015', '192.168.1.31', '27015', '1']],
  ];
  for (const [name, change, expected, saved] of edits) {
    await openSettings(page);
    const before = rules();
    const index = before.findIndex((r) => r[0] === name);
    await page.click(`${row(name)} button.edit`);
    await page.waitForSelector('#edit-rule');
    assert.equal(await focused(), `${name} input.`, 'the edit form takes the focus');
    if (name === 'NAS web') assert.deepEqual(await audit(page), [], 'the edit form');
    for (const [key, id] of [['name', '#edit-name'], ['ext', '#edit-ext'], ['ip', '#edit-ip'], ['int', '#edit-int']]) {
      if (key in change) await page.fill(id, change[key]);
    }
    if (change.proto) await page.selectOption('#edit-proto', change.proto);
    await page.click('#edit-rule button[type=submit]');
    const what = `${name} ${JSON.stringify(change)}`;
    if (expected) {
      await waitText(page, '#edit-msg', expected);
      assert.equal(await page.textContent('#edit-msg'), expected, what);
      assert.deepEqual(rules(), before, `${what} reached the device`);
    } else {
      await waitText(page, '#forward-list-msg', en('rule_saved', { name: saved[0] }));
      assert.deepEqual(rules()[index], saved, what);
      assert.equal(rules().length, before.length);
      assert.equal(await focused(), `${saved[0]} button.secondary edit`, what);
    }
  }

  // A rule changed behind the page's back: neither a switch nor an edit
  // touches it, and the page shows the list as it is.
  await openSettings(page);
  changeDevice((state) => { state.objects['51'].records[2][4] = '8088'; });
  await page.click(`${row('Camera')} input.switch`);
  await waitText(page, '#forward-list-msg', en('rule_changed_save', { name: 'Camera' }));
  assert.deepEqual(rules()[2], ['Camera', 'tcp', '8081', '192.168.1.40', '8088', '0']);
  assert.ok((await page.textContent(row('Camera'))).includes('8088'), 'the fresh list');
  await page.click(`${row('NAS web')} button.edit`);
  await page.fill('#edit-int', '4443');
  changeDevice((state) => { state.objects['51'].records[0][3] = '192.168.1.21'; });
  await page.click('#edit-rule button[type=submit]');
  await waitText(page, '#forward-list-msg', en('rule_changed_save', { name: 'NAS web' }));
  assert.deepEqual(rules()[0], ['NAS web', 'tcp', '8443', '192.168.1.21', '443', '1']);

  // Switched on, a rule passes the checks of a new one.
  changeDevice((state) => { state.objects['51'].records[2][3] = '8.8.4.4'; });
  await openSettings(page);
  await page.click(`${row('Camera')} input.switch`);
  await waitText(page, '#forward-list-msg', outside('8.8.4.4'));
  assert.equal(rules()[2][5], '0');
  assert.equal(await page.isChecked(`${row('Camera')} input.switch`), false);
  await closePage(page);
});

test('every action\'s texts and questions fit their boxes, on a phone and a desktop, in both languages', { timeout: 120000 }, async () => {
  const long = path.join(demoDir, 'kv2400-firmware-release-candidate-3.3.0-build-20261212-signed-final.bin');
  fs.writeFileSync(long, randomBytes(1024 * 1024 + 3));
  for (const [viewport, lang] of [[PHONE, 'eng'], [PHONE, 'tur'], [DESKTOP, 'tur']]) {
    factoryObjects();
    const page = await adminPage({ viewport, lang });
    await page.goto(base + 'zezez.cgi?v2_view=maintenance.html');
    await Promise.all([page.waitForEvent('download', { timeout: STEP_MS }), page.click('#backup')]);
    await page.waitForSelector('#backup-msg.ok');
    await page.click('#log-show');
    await page.waitForSelector('#log:not([hidden])');
    await page.setInputFiles('#firmware-file', long);
    await page.click('#firmware-form button[type=submit]');
    await page.waitForSelector('dialog#confirm[open]');
    await page.click('#confirm-cancel');
    await openSettings(page);
    await page.fill('#fw-name', 'A rule with a rather long name');
    await page.fill('#fw-ext', '8443');
    await page.fill('#fw-ip', '10.200.300.1');
    await page.fill('#fw-int', '443');
    await page.click('#forward-add button');
    await page.waitForSelector('#forward-msg.bad');
    await page.selectOption('#wifi1-security', 'none');
    await page.fill('#wifi1-ssid', 'Kvelda-3C52-5G-Garden-Terrace');
    await page.click('#wifi1-save');
    await page.waitForSelector('dialog#confirm[open]');
    await page.click('#confirm-cancel');
    await removeRule(page, 'Game server', 'cancel');
    await closePage(page);
  }
});

// A page served from another origin (a second lighttpd on another port of
// the same host, so the browser attaches the administrator's cookies) submits
// the upload form and the login form to the demo. Each is answered as a plain
// visit: the device receives no firmware, and the session keeps its login.
test('forms that another site submits reach nothing on the device', { timeout: 90000 }, async () => {
  const page = await loggedIn();
  // Through changeDevice: the administrator's page keeps polling, and a
  // device file read half-written refuses its credentials.
  changeDevice((state) => { state.journal = 'journal.log'; });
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
  changeDevice((state) => { delete state.journal; });
  await page.context().close();
});

// ---- The device under its LAN name, as on a real router -------------------
// Opened as http://my.router, a device gets no Sec-Fetch-Site from Chromium
// (it sends it only to HTTPS and loopback origins), an image or a navigation
// carries no Origin, and a page can hold its Referer back. A browser of its
// own maps my.router and evil.test to the demo's host; the attacker's pages
// come from a server of the test on another port.
async function onLanName(run, extraArgs = []) {
  const port = new URL(base).port;
  const lanBrowser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP my.router 127.0.0.1, MAP evil.test 127.0.0.1', ...extraArgs],
  });
  const pages = new Map();
  const evil = http.createServer((req, res) => {
    const body = pages.get(new URL(req.url, 'http://x').pathname);
    res.writeHead(body ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(body || '');
  });
  await new Promise((resolve) => evil.listen(0, '127.0.0.1', resolve));
  const owner = await lanBrowser.newContext();
  const ownerBase = `http://my.router:${port}/`;
  await owner.addCookies([{ name: 'cookie_lang', value: 'eng', url: ownerBase }]);
  changeDevice((state) => { state.journal = 'journal.log'; });
  const journalFile = path.join(demoDir, 'device/journal.log');
  const journalFrom = fs.existsSync(journalFile) ? fs.statSync(journalFile).size : 0;
  try {
    await run({
      owner,
      port,
      ownerBase,
      evilBase: `http://evil.test:${evil.address().port}/`,
      serve: (name, html) => pages.set('/' + name, html),
      // The daemon calls since the journal was turned on, one object each.
      journal: () => (fs.existsSync(journalFile) ? fs.readFileSync(journalFile, 'utf8').slice(journalFrom) : '')
        .split('\n').filter(Boolean).map((line) => JSON.parse(line)),
    });
  } finally {
    changeDevice((state) => { delete state.journal; });
    await lanBrowser.close();
    await new Promise((resolve) => evil.close(resolve));
  }
}

const sessionStore = () => JSON.parse(fs.readFileSync(path.join(demoDir, 'tmp/check_session.json'), 'utf8'));
const credentialChecks = (calls) => calls.filter((c) => c.op === 'ReadFromDaemon' && c.args[0] === 187);
const changes = (calls) => calls.filter((c) => ['WriteToDaemonEx', 'DeleteOnDaemon', 'DeleteOnDaemonEx'].includes(c.op)
  || (c.op === 'CallRPC' && [11, 13].includes(c.args[0])));

// The owner logged in under the LAN name; resolves to the page and the session number.
async function ownerLoggedIn(owner, ownerBase) {
  const page = await owner.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  await page.goto(ownerBase);
  await login(page, LOGIN, PASSWORD);
  assert.equal(await page.getAttribute('body', 'data-page'), 'start');
  const session = (await owner.cookies(ownerBase)).find((c) => c.name === 'session_num').value;
  const record = sessionStore().auth_session[session];
  assert.equal(record.privilege, 10);
  assert.equal(record.password, PASSWORD);
  return { page, session };
}

test('under the LAN name, images, a navigation and a form of another site change and ban nothing', { timeout: 120000 }, async () => {
  await onLanName(async ({ owner, ownerBase, evilBase, serve, journal }) => {
    const { page, session } = await ownerLoggedIn(owner, ownerBase);
    // Its polls would be credential checks of its own.
    await page.close();
    const mark = journal().length;
    const target = ownerBase + 'zezez.cgi';
    const failsBefore = sessionStore().ip_session['127.0.0.1']?.fails;
    const noReferrer = '<meta name="referrer" content="no-referrer">';
    // Five wrong passwords in hidden images: the owner's address banned, if
    // they counted.
    serve('images.html', `<!DOCTYPE html><html><head>${noReferrer}</head><body><script>
      let left = 5;
      for (let k = 1; k <= 5; k++) {
        const img = document.createElement('img');
        img.referrerPolicy = 'no-referrer';
        img.hidden = true;
        img.onload = img.onerror = () => { if (--left === 0) document.title = 'done'; };
        img.src = ${JSON.stringify(target)} + '?update_login=admin&update_password=wrong' + k;
        document.body.appendChild(img);
      }
    </script></body></html>`);
    serve('form.html', `<!DOCTYPE html><html><head>${noReferrer}</head><body>
      <form id="f" method="post" enctype="multipart/form-data" action="${target}">
      <input name="update_login" value="admin"><input name="update_password" value="x"></form>
      <script>document.getElementById('f').submit();</script></body></html>`);
    serve('navigate.html', `<!DOCTYPE html><html><head>${noReferrer}</head><body><script>
      location.href = ${JSON.stringify(target + '?update_login=admin&update_password=x')};
    </script></body></html>`);

    const attack = await owner.newPage();
    const sent = [];
    attack.on('request', (r) => {
      if (r.url().includes('update_password') || (r.method() === 'POST' && r.url() === target
        && (r.headers()['content-type'] || '').startsWith('multipart/'))) sent.push(r);
    });
    await attack.goto(evilBase + 'images.html');
    await attack.waitForFunction(() => document.title === 'done', null, { timeout: STEP_MS });
    await Promise.all([attack.waitForURL(target, { timeout: STEP_MS }), attack.goto(evilBase + 'form.html')]);
    await attack.waitForLoadState('load');
    // Neither carried the owner's cookie in, so no credentials were checked.
    assert.deepEqual(credentialChecks(journal().slice(mark)), [], 'images or a form had credentials checked');

    await Promise.all([attack.waitForURL(/update_password=x/, { timeout: STEP_MS }),
      attack.goto(evilBase + 'navigate.html')]);
    await attack.waitForLoadState('load');
    // What a router on the LAN gets: none of the three says where it came from.
    for (const r of sent) {
      const headers = await r.allHeaders();
      assert.ok(!headers['sec-fetch-site'], r.url());
      assert.ok(!headers.referer, r.url());
    }
    assert.equal(sent.length, 7, sent.map((r) => r.url()).join('\n'));

    const after = sessionStore();
    assert.equal(after.auth_session[session]?.privilege, 10, 'the owner lost the privilege');
    assert.equal(after.auth_session[session]?.password, PASSWORD, "the owner's password was replaced");
    assert.equal(after.ip_session['127.0.0.1']?.fails, failsBefore, "the owner's address counted failures");
    assert.ok(!after.ip_session['127.0.0.1']?.is_ban, "the owner's address is banned");
    // No session holds a password that the attacker sent.
    const sentPasswords = ['x', 'wrong1', 'wrong2', 'wrong3', 'wrong4', 'wrong5'];
    for (const [number, record] of Object.entries(after.auth_session)) {
      assert.ok(!sentPasswords.includes(record.password), `session ${number} took ${record.password}`);
    }
    assert.deepEqual(changes(journal().slice(mark)), []);
    // The owner goes on as before.
    const again = await owner.newPage();
    await again.goto(ownerBase);
    assert.equal(await again.getAttribute('body', 'data-page'), 'start');
  });
});

// DNS rebinding: a page of evil.test whose name the attacker then points at
// the device reaches it as its own origin, so it can read the replies and
// send X-CSRF-Token. Here the first load of the page is answered with the
// attacker's document; its requests then go to the device under the name
// evil.test. Even the right password, and even the owner's session number,
// get it nothing. Chromium's own check of requests from a page of unknown
// address into the local network is switched off, as other browsers have
// none.
test('a page of a name rebound to the device logs in to nothing and reads nothing', { timeout: 120000 }, async () => {
  await onLanName(async ({ owner, port, ownerBase, journal }) => {
    const { page, session } = await ownerLoggedIn(owner, ownerBase);
    await page.close();
    const mark = journal().length;
    const rebound = `http://evil.test:${port}/`;
    await owner.route(rebound + 'attack.html', (route) => route.fulfill({
      contentType: 'text/html; charset=utf-8',
      body: `<!DOCTYPE html><html><body><script>
        const token = () => [...((document.cookie.match(/(?:^|; )session_num=([^;]*)/) || [])[1] || '')]
          .reduce((sum, c) => sum + c.charCodeAt(0), 0);
        const poll = () => fetch('zezez.cgi', {
          method: 'POST',
          headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'X-CSRF-Token': 'qolvi' },
          body: 'v2=y&rq=1&res_config_id0=50&res_config_action0=1&res_struct_size0=6&tokenget=' + token(),
        }).then((r) => r.text());
        window.attack = async () => {
          const form = new FormData();
          form.append('update_login', ${JSON.stringify(LOGIN)});
          form.append('update_password', ${JSON.stringify(PASSWORD)});
          const login = await (await fetch('zezez.cgi', { method: 'POST', body: form })).text();
          return { login, poll: await poll() };
        };
        window.poll = poll;
      </script></body></html>`,
    }));
    const attack = await owner.newPage();
    await attack.goto(rebound + 'attack.html');
    const got = await attack.evaluate(() => window.attack());
    assert.doesNotMatch(got.login, /data-page="start"/, 'the rebound page logged in');
    assert.doesNotMatch(got.poll, /deviceResponse/, 'the rebound page read the device');
    assert.ok(!got.poll.includes(KEY), 'the rebound page read the Wi-Fi key');
    assert.deepEqual(credentialChecks(journal().slice(mark)), [], 'the password reached the daemon');

    // With the owner's session number planted under the rebound name.
    await owner.addCookies([{ name: 'session_num', value: session, url: rebound }]);
    const polled = await attack.evaluate(() => window.poll());
    assert.doesNotMatch(polled, /deviceResponse/, "the owner's number read the device");
    assert.ok(!polled.includes(KEY), "the owner's number read the Wi-Fi key");
    assert.deepEqual(changes(journal().slice(mark)), []);
    assert.equal(sessionStore().auth_session[session]?.privilege, 10);
  }, ['--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests']);
});

// Last: the ban holds the address for three minutes.
test('five wrong passwords give the ban page, which counts down in the chosen language', { timeout: 60000 }, async () => {
  const page = await newPage({ lang: 'tur' });
  await page.goto(base);
  for (let k = 1; k <= 5; k++) {
    assert.equal(await page.getAttribute('body', 'data-page'), 'login', `attempt ${k}`);
    await login(page, LOGIN, `wrong-${k}`);
  }
  assert.equal(await page.getAttribute('body', 'data-page'), 'ban');
  assert.equal(await page.textContent('h1'), 'Çok fazla hatalı giriş');
  assert.deepEqual(englishLeft(await page.evaluate(() => document.body.innerText)), []);
  assert.deepEqual(await audit(page), [], 'the ban page');
  const first = Number(await page.textContent('#wait'));
  assert.ok(first > 170 && first <= 180, `wait time ${first}`);
  await page.waitForFunction((start) => Number(document.getElementById('wait').textContent) < start, first,
    { timeout: 5000 });

  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.selectOption('#lang', 'eng')]);
  assert.equal(await page.getAttribute('body', 'data-page'), 'ban');
  assert.equal(await page.textContent('h1'), 'Too many failed logins');
  assert.equal(await page.inputValue('#lang'), 'eng');
  await closePage(page);
});
