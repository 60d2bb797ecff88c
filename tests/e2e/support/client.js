// The client program as a test runs it: a folder of its own per test (home, settings, data,
// runtime, temporary files), the desktop's opener replaced by a recorder, the engine given as a
// script that keeps a copy of every document it is handed before it becomes the real engine
// stand-in, and the development settings that point the client at the development backend.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { PROGRAMS, track, exited, endProcess } = require('./programs');
const { eventually } = require('./wait');

// Short periods of the App, in milliseconds: every watch turns several times a second.
const TIMINGS = {
  health_tick: 300,
  report: 300,
  sample: 100,
  quota_check: 300,
  reconnect_pause: 200,
  probe_timeout: 1500,
  probe_pause: 100,
};

function writeScript(file, text) {
  fs.writeFileSync(file, text, { mode: 0o755 });
}

function quoted(text) {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

// Whether a process is running (not ended, not a zombie) as `image`.
function runningAs(pid, image) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    if (stat.slice(stat.lastIndexOf(')') + 2)[0] === 'Z') return false;
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === image;
  } catch {
    return false;
  }
}

// One test's folders; a second client started on the same root finds what the first one left.
class ClientRoot {
  constructor() {
    // Short: the client's instance socket lives below it, and socket paths are limited.
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-e2e-'));
    for (const folder of ['home', 'data', 'runtime', 'tmp', 'bin', 'engine-documents']) {
      fs.mkdirSync(path.join(this.dir, folder));
    }
    fs.chmodSync(path.join(this.dir, 'runtime'), 0o700);
    this.screenUrlFile = path.join(this.dir, 'screen-url');
    this.openedFile = path.join(this.dir, 'opened');
    this.documentsDir = path.join(this.dir, 'engine-documents');
    this.engineScript = path.join(this.dir, 'bin', 'engine');
    writeScript(path.join(this.dir, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> ${quoted(this.openedFile)}\n`);
    // The script's process becomes the engine (exec), so the pid in a copy's name is the engine's.
    writeScript(this.engineScript, [
      '#!/bin/sh',
      'document=""',
      'previous=""',
      'for argument in "$@"; do',
      '  [ "$previous" = "-c" ] && document="$argument"',
      '  previous="$argument"',
      'done',
      `[ -n "$document" ] && cp "$document" ${quoted(this.documentsDir)}/"$(date +%s%N)-$$-$1.json"`,
      `exec ${quoted(PROGRAMS.engine)} "$@"`,
      '',
    ].join('\n'));
  }

  get settingsDir() {
    return path.join(this.dir, 'home', '.vantrelvpn');
  }

  environment(backend) {
    const timings = Object.entries(TIMINGS).map(([name, ms]) => `${name}=${ms}`).join(',');
    const env = {
      PATH: `${path.join(this.dir, 'bin')}:${process.env.PATH || '/usr/bin:/bin'}`,
      HOME: path.join(this.dir, 'home'),
      XDG_CONFIG_HOME: path.join(this.dir, 'home', '.config'),
      XDG_DATA_HOME: path.join(this.dir, 'data'),
      XDG_RUNTIME_DIR: path.join(this.dir, 'runtime'),
      TMPDIR: path.join(this.dir, 'tmp'),
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus',
      // Nothing leaves the machine: requests beyond loopback fail at once.
      HTTPS_PROXY: 'http://127.0.0.1:9',
      HTTP_PROXY: 'http://127.0.0.1:9',
      https_proxy: 'http://127.0.0.1:9',
      http_proxy: 'http://127.0.0.1:9',
      NO_PROXY: '127.0.0.1,localhost',
      no_proxy: '127.0.0.1,localhost',
      VANTRELVPN_API_BASE_URL: backend.api[0],
      VANTRELVPN_API_FALLBACK_BASE_URLS: backend.api.slice(1).join(','),
      VANTRELVPN_DEV_CA_FILE: backend.caFile,
      VANTRELVPN_SCREEN_URL_FILE: this.screenUrlFile,
      VANTRELVPN_ASSUME_ELEVATED: '1',
      VANTRELVPN_CONNECTIVITY_CHECK_URL: `${backend.api[0]}/healthz`,
      VANTRELVPN_TIMINGS: timings,
      VANTRELVPN_EXIT_DEADLINE_MS: '5000',
      VANTRELVPN_ENGINE: this.engineScript,
    };
    // The sanitizers' settings of the run pass through to the client and its engines.
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS', 'LSAN_OPTIONS']) {
      if (process.env[name]) env[name] = process.env[name];
    }
    return env;
  }

  // The pages handed to the desktop's opener, in order.
  opened() {
    return fs.existsSync(this.openedFile) ? fs.readFileSync(this.openedFile, 'utf8').split('\n').filter(Boolean) : [];
  }

  // Every document handed to the engine so far, oldest first: { pid, verb ("check"/"run"), doc }.
  engineDocuments() {
    return fs.readdirSync(this.documentsDir).sort().map((name) => {
      const [, pid, verb] = /^\d+-(\d+)-(\w+)\.json$/.exec(name) || [];
      let doc = null;
      try {
        doc = JSON.parse(fs.readFileSync(path.join(this.documentsDir, name), 'utf8'));
      } catch {
        // A copy being written right now: the next look sees it whole.
      }
      return { name, pid: Number(pid), verb, doc };
    }).filter((entry) => entry.doc);
  }

  // The engines started from this root that are still running, with their documents.
  runningEngines() {
    return this.engineDocuments().filter((e) => e.verb === 'run' && runningAs(e.pid, PROGRAMS.engine));
  }

  // The probe proxy of the running tunnel: the HTTP inbound of the running engine's document.
  probeProxy() {
    for (const engine of this.runningEngines().reverse()) {
      const inbound = (engine.doc.inbounds || []).find((i) => i.type === 'http');
      if (!inbound) continue;
      const user = (inbound.users || [])[0] || {};
      return { host: inbound.listen, port: inbound.listen_port, user: user.username || '', password: user.password || '' };
    }
    return null;
  }

  remove() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

class Client {
  constructor(child, root) {
    this.child = child;
    this.root = root;
    this.output = '';
    this.url = '';
    this.token = '';
    child.stdout.on('data', (chunk) => { this.output += chunk; });
    child.stderr.on('data', (chunk) => { this.output += chunk; });
  }

  // Starts the client on `root` against `backend` and waits until it serves its screen.
  static async start(root, backend) {
    fs.rmSync(root.screenUrlFile, { force: true });
    // The engine's log then names each connection's route and every failed dial; a failing test shows it.
    const child = track(spawn(PROGRAMS.client, ['-log-level=info'], {
      env: root.environment(backend),
      cwd: root.dir,
      stdio: ['ignore', 'pipe', 'pipe'],
    }));
    const client = new Client(child, root);
    await client.awaitScreen();
    return client;
  }

  get ended() {
    return this.child.exitCode !== null || this.child.signalCode !== null;
  }

  async awaitScreen() {
    const url = await eventually(() => {
      if (this.ended) throw new Error(`the client ended (${this.child.exitCode ?? this.child.signalCode}):\n${this.output}`);
      const text = fs.existsSync(this.root.screenUrlFile) ? fs.readFileSync(this.root.screenUrlFile, 'utf8').trim() : '';
      return text.endsWith('/') && text;
    }, () => `no screen address from the client:\n${this.output}`);
    this.url = url;
    this.origin = new URL(url).origin;
    const page = await (await fetch(url)).text();
    const match = /__VANTREL_TOKEN__="([^"]+)"/.exec(page);
    if (!match) throw new Error(`the screen carries no token:\n${page.slice(0, 400)}`);
    this.token = match[1];
  }

  // A command or read of the screen's control server with the page's token: { status, body }.
  async api(route, body) {
    const response = await fetch(this.origin + route, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'X-Vantrel-Token': this.token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let parsed = null;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch {
      parsed = text;
    }
    return { status: response.status, body: parsed };
  }

  async state() {
    const { status, body } = await this.api('/api/state');
    if (status !== 200) throw new Error(`/api/state answered ${status}: ${JSON.stringify(body)}`);
    return body;
  }

  exited() {
    return exited(this.child);
  }

  // SIGTERM, SIGKILL after a while; resolves with { code, signal }.
  stop() {
    return endProcess(this.child);
  }

  kill() {
    return endProcess(this.child, 'SIGKILL');
  }
}

module.exports = { ClientRoot, Client };
