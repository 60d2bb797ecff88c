// The development backend (tools/devbackend) as a test runs it: started on free ports, its
// address line read from standard output, its log kept for the e-mail codes, and its admin
// server spoken to with the run's admin token.
'use strict';

const { spawn } = require('child_process');
const readline = require('readline');
const { PROGRAMS, track, endProcess } = require('./programs');

const START_PATIENCE_MS = 60000;

class DevBackend {
  constructor(child, address, log) {
    this.child = child;
    this.api = address.api;
    this.admin = address.admin;
    this.adminToken = address.admin_token;
    this.caFile = address.ca_file;
    this.exitNode = address.exit_node;
    this.log = log;
  }

  // Starts the backend with `args` (see its --help) and waits for its address line.
  static async start(args = []) {
    const child = track(spawn(PROGRAMS.devbackend, ['--watch-stdin', ...args], { stdio: ['pipe', 'pipe', 'pipe'] }));
    const log = [];
    readline.createInterface({ input: child.stderr }).on('line', (line) => log.push(line));
    const first = await new Promise((resolve, reject) => {
      const fail = (why) => reject(new Error(`devbackend ${why}\n${log.join('\n')}`));
      const timer = setTimeout(() => fail(`printed no address within ${START_PATIENCE_MS} ms`), START_PATIENCE_MS);
      child.once('exit', (code, signal) => fail(`ended (${code ?? signal}) before it printed its address`));
      child.once('error', (error) => fail(`did not start: ${error.message}`));
      readline.createInterface({ input: child.stdout }).once('line', (line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
    return new DevBackend(child, JSON.parse(first), log);
  }

  // The code the backend logged for the latest request of `email`, or '' before any.
  codeFor(email) {
    const prefix = `devbackend: код для ${email}: `;
    const line = this.log.filter((l) => l.startsWith(prefix)).pop();
    return line ? line.slice(prefix.length).trim() : '';
  }

  async adminRequest(method, route, body) {
    const response = await fetch(this.admin + route, {
      method,
      headers: { Authorization: `Bearer ${this.adminToken}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`devbackend admin ${method} ${route}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  state() {
    return this.adminRequest('GET', '/admin/state');
  }

  faults(switches) {
    return this.adminRequest('POST', '/admin/faults', switches);
  }

  exitNodeUp(up) {
    return this.adminRequest('POST', '/admin/exit-node', { up });
  }

  quota(figures) {
    return this.adminRequest('POST', '/admin/quota', figures);
  }

  expireSessions() {
    return this.adminRequest('POST', '/admin/expire-sessions', {});
  }

  // Ends the backend (SIGTERM, SIGKILL after a while) and resolves with its exit code.
  stop() {
    return endProcess(this.child);
  }
}

module.exports = { DevBackend };
