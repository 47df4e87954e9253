// Test harness: the real corvana binary on 127.0.0.1:8776 and headless Chromium driven by playwright-core.
//
// Nothing here reaches beyond this machine: every browser request that is not for the local server is
// aborted unless a test routes it itself (the cloud refinement is always answered by a route).
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { before, after, beforeEach } = require('node:test');
const { chromium } = require('playwright-core');

const ORIGIN = 'http://127.0.0.1:8776';
const READY_LINE = '[ready] Host UI on http://127.0.0.1:8776/';
const CLOUD_ORIGIN = 'https://generativelanguage.googleapis.com';
const ARTIFACTS = process.env.CORVANA_ARTIFACTS || path.resolve(__dirname, '../../test-artifacts/browser');

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  // Everything but the loopback goes to a proxy address where nothing listens, so no request can
  // leave this machine; requests a test answers with page.route never reach the network at all.
  '--proxy-server=http://127.0.0.1:9',
];

function corvanaBinary() {
  const build = process.env.CORVANA_BUILD_DIR;
  if (!build) throw new Error('CORVANA_BUILD_DIR is not set (run tests/browser/run.sh <build-dir>)');
  return path.join(build, 'corvana');
}

function sleep(ms) {
  return new Promise(resolve => setTimeout(resolve, ms));
}

// Polls `fn` until it returns a truthy value (returned) or `timeoutMs` passes (throws with `what`).
async function waitFor(fn, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

// One running corvana process with its own data folder.
class Corvana {
  constructor(home, child) {
    this.home = home;
    this.child = child;
    this.stdout = '';
    this.stderr = '';
    this.exitCode = undefined;
    this.exited = new Promise(resolve => {
      child.on('exit', (code, signal) => {
        this.exitCode = code === null ? signal : code;
        resolve(this.exitCode);
      });
    });
    child.stdout.on('data', d => { this.stdout += d; });
    child.stderr.on('data', d => { this.stderr += d; });
    this.token = '';
  }

  // Starts `corvana --no-browser --no-nmt` (or `args` after --no-browser) with CORVANA_HOME in `home` (a fresh folder when not given)
  // and waits for its ready line and its page.
  // `binary`, `env` and `cwd` serve the stand-in engine runs (corvana-e2e with its asset table).
  static async start({ home, args = ['--no-nmt'], binary, env, cwd } = {}) {
    home = home || fs.mkdtempSync(path.join(os.tmpdir(), 'corvana-browser-'));
    // The port is fixed: while another user of it is still closing, try again for a while.
    const end = Date.now() + 90000;
    for (;;) {
      const c = await Corvana.launch(home, args, { binary, env, cwd });
      if (c.exitCode === undefined) return c;
      const busy = c.stderr.includes('Failed to bind');
      if (!busy || Date.now() > end) {
        throw new Error('corvana ended before serving (' + c.exitCode + '):\n' + c.stdout + c.stderr);
      }
      await sleep(1000);
    }
  }

  static async launch(home, args, { binary, env: extraEnv, cwd } = {}) {
    const env = Object.assign({}, process.env, { CORVANA_HOME: home });
    delete env.LOCALAPPDATA;
    Object.assign(env, extraEnv || {});
    const child = spawn(binary || corvanaBinary(), ['--no-browser', ...args], {
      env, cwd, stdio: ['ignore', 'pipe', 'pipe'],
    });
    const c = new Corvana(home, child);
    // A test process that dies must not leave the server holding the port.
    const reap = () => { if (c.exitCode === undefined) child.kill('SIGKILL'); };
    process.once('exit', reap);
    c.exited.then(() => process.removeListener('exit', reap));
    await waitFor(() => c.stdout.includes(READY_LINE) || c.exitCode !== undefined, 'the ready line', 60000);
    if (c.exitCode !== undefined) return c;
    const page = await fetch(ORIGIN + '/');
    const html = await page.text();
    const m = /window\.CORVANA_SESSION_TOKEN = "([0-9a-f]{48})"/.exec(html);
    if (!m) throw new Error('no session token in the served page');
    c.token = m[1];
    return c;
  }

  // Asks the process to end (interrupt), then kills it if it lingers.
  async stop() {
    if (this.exitCode === undefined) {
      this.child.kill('SIGINT');
      const done = await Promise.race([this.exited, sleep(10000).then(() => 'late')]);
      if (done === 'late') {
        this.child.kill('SIGKILL');
        await this.exited;
      }
    }
  }

  async removeHome() {
    fs.rmSync(this.home, { recursive: true, force: true });
  }

  // A call to the local API with the session token, as another local client would make it.
  async api(method, route, body) {
    const headers = { 'X-Corvana-Token': this.token };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(ORIGIN + route, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch (_) { /* not JSON */ }
    return { status: res.status, text, json, headers: res.headers };
  }

  async postRow(row) {
    const res = await this.api('POST', '/api/session/row', row);
    if (res.status !== 200) throw new Error('POST /api/session/row: ' + res.status + ' ' + res.text);
    return res;
  }

  async rows() {
    return (await this.api('GET', '/api/session')).json;
  }

  async clear() {
    const res = await this.api('POST', '/api/session/clear');
    if (res.status !== 200) throw new Error('POST /api/session/clear: ' + res.status + ' ' + res.text);
  }
}

// A whole transcript row with every field; `fields` replaces some of them.
function makeRow(seq, fields = {}) {
  return Object.assign({
    seq,
    start_ms: seq * 1000,
    end_ms: seq * 1000 + 900,
    source: 'Mic',
    lang: 'vi',
    raw: 'Câu số ' + seq,
    vi: 'Câu số ' + seq,
    en: '',
    target_lang: 'en',
    translated: 'Sentence ' + seq,
    status: 'done',
    provider: 'Offline NMT',
    model: 'gemma-3-1b-it-Q4_K_M',
    stt_ms: 120,
    review: false,
    gap: false,
    error: '',
  }, fields);
}

// `extraArgs` go after the harness's own (a test in a private network namespace lets its LAN address
// bypass the proxy, say).
async function launchBrowser(extraArgs = []) {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...CHROMIUM_ARGS, ...extraArgs] });
}

// A fresh context whose requests stay on this machine. `opts.viewport` defaults to a desktop window.
// `translator`: "none" (default: the browser offers no Translator API), "stub" (a stand-in that answers
// at once), "stub-never" (its create never settles, like a model download that cannot finish offline).
async function newContext(browser, { translator = 'none', ...opts } = {}) {
  const context = await browser.newContext(Object.assign({ viewport: { width: 1280, height: 800 } }, opts));
  if (translator === 'none') await context.addInitScript(NO_TRANSLATOR);
  else await context.addInitScript(translatorStub({ neverCreate: translator === 'stub-never' }));
  return context;
}

// Registers the hooks of a suite whose tests share one corvana (in a fresh data folder, removed at the end)
// and one browser, and returns the live objects: `corvana` and `browser` are set once `before` has run.
// `startOptions` (an object, or a function called in `before` that returns one or a promise of one) goes to
// Corvana.start.
function useCorvanaAndBrowser(startOptions = {}) {
  const live = { corvana: null, browser: null };
  before(async () => {
    live.corvana = await Corvana.start(typeof startOptions === 'function' ? await startOptions() : startOptions);
    live.browser = await launchBrowser();
  });
  after(async () => {
    if (live.browser) await live.browser.close();
    if (live.corvana) {
      await live.corvana.stop();
      await live.corvana.removeHome();
    }
  });
  return live;
}

// As useCorvanaAndBrowser, and before each test: closes the context the previous test used, clears the
// session, resets the preferences and opens `live.context` with `contextOptions` (as given to newContext).
// With `contextOptions: null` no context is opened: each test opens its own into `live.context`, and the
// next test closes it.
function usePageSuite({ contextOptions = {} } = {}) {
  const live = useCorvanaAndBrowser();
  live.context = null;
  beforeEach(async () => {
    if (live.context) await live.context.close();
    live.context = null;
    await live.corvana.clear();
    await live.corvana.api('POST', '/api/preferences', {});
    if (contextOptions) live.context = await newContext(live.browser, contextOptions);
  });
  return live;
}

// Opens the main page and waits until its boot has read the server (the status leaves "Đang kết nối…").
// Page errors and CSP reports are collected in page.problems.
// `setup(page)` runs before the page is loaded (routes, WebSocket taps).
async function openMain(context, { path: pagePath = '/', waitBoot = true, setup } = {}) {
  const page = await context.newPage();
  page.readyReplies = 0;
  page.on('requestfinished', r => { if (new URL(r.url()).pathname === '/api/ready') page.readyReplies += 1; });
  if (setup) await setup(page);
  page.problems = [];
  page.on('pageerror', e => page.problems.push('pageerror: ' + e.message));
  page.on('console', m => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/.test(m.text())) page.problems.push(m.text());
  });
  await page.goto(ORIGIN + pagePath);
  if (waitBoot) await waitBooted(page);
  return page;
}

// The page has booted once it has read the ready reply twice: at boot and when its live socket opened
// (the socket's resync rewrites the status line, so tests act only after both).
async function waitBooted(page, base = 0) {
  await waitFor(() => page.readyReplies >= base + 2, 'the boot and the socket resync', 30000);
  await page.waitForLoadState('networkidle');
  await page.waitForFunction(() => {
    const s = document.getElementById('statusText');
    const hint = document.getElementById('engineHint');
    return s && s.textContent !== 'Đang kết nối…' && hint && hint.textContent !== 'Đang kiểm tra engine…';
  });
}

async function reloadMain(page) {
  const base = page.readyReplies;
  await page.reload();
  await waitBooted(page, base);
}

// Row elements in the feed, top to bottom, as {id, hidden, meta, source, translated, warn}.
async function feedRows(page) {
  return page.$$eval('#transcriptList article', els => els.map(el => ({
    id: el.id,
    hidden: el.hidden,
    gap: el.classList.contains('is-gap'),
    meta: el.querySelector('.meta-txt').textContent,
    source: el.querySelector('.line-source').textContent,
    translated: el.querySelector('.line-translated').textContent,
    warn: el.querySelector('.row-warn').textContent,
    warnHidden: el.querySelector('.row-warn').hidden,
  })));
}

// Taps the page's live socket: the page still talks to the real server, and `tap.send(event)` adds an
// event of the test's own as if the server had published it. `tap.opened` counts connection attempts.
async function tapLiveSocket(page) {
  const tap = { socket: null, opened: 0 };
  await page.routeWebSocket(url => new URL(url).pathname === '/ws', ws => {
    tap.opened += 1;
    ws.connectToServer();
    tap.socket = ws;
  });
  tap.send = event => tap.socket.send(typeof event === 'string' ? event : JSON.stringify(event));
  return tap;
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });
}

// A stand-in for the browser's Translator API, installed before the page's script runs. Translations
// are "EN: <text>" / "VI: <text>" unless the test sets window.__translatorHold (then each call waits
// until window.__releaseTranslations() is called) or window.__translatorOutput(text).
function translatorStub({ neverCreate = false } = {}) {
  return `(() => {
    const pending = [];
    window.__translatorCalls = [];
    window.__releaseTranslations = () => { while (pending.length) pending.shift()(); };
    window.Translator = {
      availability: async () => 'available',
      create: (opts) => ${neverCreate ? 'new Promise(() => {})' : `Promise.resolve({
        translate: async (text) => {
          window.__translatorCalls.push({ from: opts.sourceLanguage, to: opts.targetLanguage, text });
          if (window.__translatorHold) await new Promise(r => pending.push(r));
          if (window.__translatorOutput) return window.__translatorOutput(text, opts);
          return (opts.targetLanguage === 'en' ? 'EN: ' : 'VI: ') + text;
        },
      })`},
    };
  })();`;
}

// Removes the browser's own Translator API, so the page behaves as in a browser without it.
const NO_TRANSLATOR = 'delete window.Translator;';

module.exports = {
  ORIGIN, CLOUD_ORIGIN, Corvana, makeRow, launchBrowser, newContext, useCorvanaAndBrowser, usePageSuite, openMain,
  waitBooted, reloadMain, feedRows, screenshot, sleep, waitFor, tapLiveSocket, translatorStub, NO_TRANSLATOR,
};
