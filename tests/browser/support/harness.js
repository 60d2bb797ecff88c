// Shared pieces of the browser tests: the control server under test (the stand-in by default, or
// any program given by VANTREL_UI_SERVER that speaks the same script protocol), Debian's
// Chromium through playwright-core, and waits that poll a condition instead of sleeping.
'use strict';

const assert = require('assert');
const { before, after, beforeEach } = require('node:test');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const { repoRoot } = require('./assets');

process.env.PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD = '1';
const { chromium } = require('playwright-core');

const WAIT_MS = 20000;

// Every key of the published State, as the core leaves it when nothing is known.
const DEFAULT_ZAPRET = {
  available: false,
  running: false,
  version: '',
  latest: '',
  update_available: false,
  install_available: false,
  updating: false,
  update_progress: 0,
  strategy: '',
  strategies: null,
  notes: '',
};

const DEFAULT_STATE = {
  status: 'signed_out',
  email: '',
  premium: false,
  region_id: '',
  level: 0,
  transport: '',
  uptime_secs: 0,
  session_up: 0,
  session_down: 0,
  quota_total: 0,
  quota_used: 0,
  quota_left: 0,
  message: '',
  details: '',
  error_code: '',
  auto_region: true,
  api_host: 'api.example.test',
  elevated: true,
  foreign_profile: false,
  app_version: '1.6.4',
  device_limit: 0,
  devices_used: 0,
  access_status: '',
  transport_choice: '',
  reconnecting: false,
  block_on_drop: true,
  notice: '',
  notice_level: '',
  update_required: false,
  update_available: false,
  update_url: '',
  autostart: false,
  speed_up: 0,
  speed_down: 0,
  mode: '',
  zapret: DEFAULT_ZAPRET,
  premium_until: '',
};

function fullState(patch) {
  const p = patch || {};
  return { ...DEFAULT_STATE, ...p, zapret: { ...DEFAULT_ZAPRET, ...(p.zapret || {}) } };
}

// A signed-in, idle account: the starting point of most screen tests.
function signedIn(patch) {
  return fullState({ status: 'idle', email: 'anna@example.com', ...(patch || {}) });
}

// ---- the server under test and its script port -------------------------------------------

class Script {
  constructor(base) {
    this.base = base;
  }

  async request(method, route, body) {
    const response = await fetch(this.base + route, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`script ${method} ${route}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  // Replaces the core's State (the patch over an empty State) and announces the change.
  async setState(patch) {
    const state = fullState(patch);
    await this.request('POST', '/state', state);
    return state;
  }

  // Scripts one core operation: { result, error: {status, code, human}, state (a patch), delay_ms }.
  async op(name, behaviour) {
    const b = { ...behaviour };
    if (b.state) b.state = fullState(b.state);
    await this.request('POST', '/op/' + name, b);
  }

  async calls(op) {
    const all = await this.request('GET', '/calls');
    return op ? all.filter((c) => c.op === op) : all;
  }

  // Waits until `count` calls of `op` have finished and returns them.
  async waitForCalls(op, count = 1, timeout = WAIT_MS) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const calls = (await this.calls(op)).filter((c) => c.done);
      if (calls.length >= count) return calls;
      if (Date.now() > deadline) {
        throw new assert.AssertionError({ message: `expected ${count} finished call(s) of ${op}, saw ${calls.length}` });
      }
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }

  flags() {
    return this.request('GET', '/flags');
  }

  closeStreams() {
    return this.request('POST', '/streams/close');
  }

  reset() {
    return this.request('POST', '/reset');
  }
}

// Starts the server program: `commandLine` when given, else VANTREL_UI_SERVER, else the stand-in.
async function startServer(commandLine = process.env.VANTREL_UI_SERVER) {
  const command = commandLine
    ? commandLine.split(/\s+/).filter(Boolean)
    : [process.execPath, path.join(__dirname, 'fake_server.js')];
  const child = spawn(command[0], command.slice(1), { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${command.join(' ')} printed no address within 30 s`)), 30000);
    child.once('exit', (code) => reject(new Error(`${command.join(' ')} exited with ${code} before it printed its address`)));
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line);
    });
  });
  const { url, script } = JSON.parse(first);
  return {
    url,
    origin: new URL(url).origin,
    script: new Script(script),
    // Closes the program's standard input and resolves with its exit code once it has ended.
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      const code = await exited;
      clearTimeout(timer);
      return code;
    },
  };
}

// ---- the browser -----------------------------------------------------------------------

function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.VANTREL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    timeout: 60000,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Registers a suite's hooks: one server and one browser for the whole suite and, when
// `initialState` (a function) is given, a reset script showing that State before every test. The
// returned object holds the server and the browser once the suite has started.
function useServerAndBrowser(initialState) {
  const env = { server: null, browser: null };
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.stop();
  });
  if (initialState) {
    beforeEach(async () => {
      await env.server.script.reset();
      await env.server.script.setState(initialState());
    });
  }
  return env;
}

// Opens the page in a fresh context of the window's size. Options: timing (the page's test
// timings), reducedMotion ('reduce' by default so that nothing is caught half-way through an
// animation), height, noToken (the page served without its injected token).
async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 420, height: options.height || 800 },
    deviceScaleFactor: 1,
    reducedMotion: options.reducedMotion || 'reduce',
    locale: 'ru-RU',
  });
  context.setDefaultTimeout(WAIT_MS);
  if (options.timing) {
    await context.addInitScript((timing) => {
      window.__VANTREL_TEST_TIMING__ = timing;
    }, options.timing);
  }
  const page = await context.newPage();
  page.errors = [];
  page.requests = [];
  page.on('pageerror', (error) => page.errors.push(error));
  page.on('request', (request) => page.requests.push(request.url()));
  if (options.noToken) {
    await page.route(server.url, async (route) => {
      const response = await route.fetch();
      const body = (await response.text()).replace(/<script>window\.__VANTREL_TOKEN__=[^<]*<\/script>\n?/, '');
      await route.fulfill({ response, body });
    });
  }
  await page.goto(server.url);
  if (!options.noToken) await page.waitForFunction(() => window.VantrelVPN && window.VantrelVPN.state());
  return page;
}

async function closePage(page) {
  const errors = page.errors;
  await page.context().close();
  assert.deepStrictEqual(errors.map(String), [], 'the page threw');
}

// ---- waits -------------------------------------------------------------------------------

// Waits until fn(arg) in the page returns a truthy value; on time-out reports `describe()`.
async function waitUntil(page, fn, arg, describe, patience = WAIT_MS) {
  try {
    return await page.waitForFunction(fn, arg, { timeout: patience, polling: 25 });
  } catch (error) {
    const detail = describe ? await describe().catch(() => '') : '';
    throw new assert.AssertionError({ message: `condition not met: ${fn}\n${detail}\n${error.message}` });
  }
}

// Polls an async check outside the page until it returns a truthy value; on time-out reports
// `describe` (a text, or a function that gives one).
async function eventually(check, describe, patience = WAIT_MS) {
  const deadline = Date.now() + patience;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) {
      const detail = typeof describe === 'function' ? await describe() : describe || String(check);
      throw new assert.AssertionError({ message: `condition not met within ${patience} ms: ${detail}` });
    }
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

function text(page, id) {
  return page.evaluate((id) => {
    const el = document.getElementById(id);
    return el ? el.textContent : null;
  }, id);
}

async function waitText(page, id, expected) {
  await waitUntil(page, ([id, expected]) => {
    const el = document.getElementById(id);
    return !!el && el.textContent === expected;
  }, [id, expected], async () => `#${id} shows ${JSON.stringify(await text(page, id))}, wanted ${JSON.stringify(expected)}`);
}

function isShown(page, id) {
  return page.evaluate((id) => {
    let el = document.getElementById(id);
    if (!el) return false;
    for (; el; el = el.parentElement) if (el.classList.contains('hidden')) return false;
    return true;
  }, id);
}

async function waitShown(page, id, shown = true) {
  await waitUntil(page, ([id, shown]) => {
    let el = document.getElementById(id);
    let visible = !!el;
    for (; el; el = el.parentElement) if (el.classList.contains('hidden')) visible = false;
    return visible === shown;
  }, [id, shown], async () => `#${id} shown: ${await isShown(page, id)}, wanted ${shown}`);
}

// Waits until an element showing exactly `expected` is (or, with shown false, no longer is) on
// screen: rendered, and inside the window rather than cut off below it.
async function waitOnScreen(page, expected, shown = true) {
  await waitUntil(page, ([expected, shown]) => Array.from(document.querySelectorAll('body *')).some((el) => {
    if (el.textContent !== expected || !el.checkVisibility()) return false;
    const box = el.getBoundingClientRect();
    return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
  }) === shown, [expected, shown], async () => `${JSON.stringify(expected)} is ${shown ? 'not' : 'still'} on screen`);
}

// The rows of the open sheet: title, sub-line, tag, check mark, whether it is a button.
function sheetRows(page) {
  return page.$$eval('#region-list .region', (rows) => rows.map((row) => ({
    title: row.querySelector('.region-title')?.textContent ?? '',
    sub: row.querySelector('.region-sub')?.textContent ?? '',
    tag: row.querySelector('.tag')?.textContent ?? '',
    checked: !!row.querySelector('.check'),
    button: row.tagName === 'BUTTON',
  })));
}

function sheetNotes(page) {
  return page.$$eval('#region-list .sheet-note', (notes) => notes.map((n) => n.textContent));
}

async function waitSheet(page, title, patience = WAIT_MS) {
  await waitUntil(page, (title) => {
    const sheet = document.getElementById('sheet');
    return !sheet.classList.contains('hidden') && !sheet.classList.contains('closing') &&
      document.getElementById('sheet-title').textContent === title;
  }, title, async () => `sheet title ${JSON.stringify(await text(page, 'sheet-title'))}`, patience);
}

async function waitSheetClosed(page) {
  await waitUntil(page, () => document.getElementById('sheet').classList.contains('hidden'));
}

function screenshotDir() {
  const dir = process.env.VANTREL_SCREENSHOT_DIR || path.join(repoRoot, 'build', 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

module.exports = {
  DEFAULT_STATE,
  fullState,
  signedIn,
  startServer,
  launchBrowser,
  useServerAndBrowser,
  openPage,
  closePage,
  waitUntil,
  eventually,
  waitText,
  waitShown,
  isShown,
  waitOnScreen,
  text,
  sheetRows,
  sheetNotes,
  waitSheet,
  waitSheetClosed,
  screenshotDir,
  WAIT_MS,
};
