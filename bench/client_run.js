// The client-level figures of scripts/bench: the real client (no window) against the real
// development backend and the engine stand-in, started and signed in as the end-to-end tests do
// (tests/e2e/support), but with the App's own periods. Measures, in this order:
//   - resident memory right after start;
//   - CPU of the signed-in client with BENCH_STREAMS event streams open, then of the same client
//     idle, each over BENCH_STREAM_SECONDS;
//   - /api/state requests per second over 4 keep-alive connections (wrk), next to the bare server
//     (BENCH_BARE_SERVER) answering a fixed 1 KiB of JSON, BENCH_SECONDS each;
//   - BENCH_CONNECTS connects from the screen's request to the State saying "connected", each
//     followed by one allocation round trip and one probe round trip through the tunnel;
//   - resident memory of the connected client every BENCH_MEMORY_SAMPLE_SECONDS while traffic
//     (BENCH_TRAFFIC_MIB_PER_SECOND) flows through the tunnel for BENCH_MEMORY_SECONDS.
// Prints one JSON line of figures on standard output; progress goes to standard error.
'use strict';

const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const { performance } = require('perf_hooks');
const readline = require('readline');
const { DevBackend } = require('../tests/e2e/support/backend');
const { ClientRoot, Client } = require('../tests/e2e/support/client');
const { PROGRAMS, track, endProcess } = require('../tests/e2e/support/programs');
const { getTlsThroughProxy } = require('../tests/e2e/support/tunnel');

const EMAIL = 'bench@example.org';
// Enough for any run: the quota must not end the session.
const QUOTA_BYTES = 2 ** 50;
const PAYLOAD_BYTES = 1 << 20;
const STATE_PATIENCE_MS = 60000;
const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

function lengthOption(name) {
  const value = Number(process.env[name]);
  if (!Number.isFinite(value) || value <= 0) throw new Error(`bench: ${name} must be a positive number (scripts/bench sets it)`);
  return value;
}

const LENGTHS = {
  seconds: lengthOption('BENCH_SECONDS'),
  streams: lengthOption('BENCH_STREAMS'),
  streamSeconds: lengthOption('BENCH_STREAM_SECONDS'),
  connects: lengthOption('BENCH_CONNECTS'),
  memorySeconds: lengthOption('BENCH_MEMORY_SECONDS'),
  memorySampleSeconds: lengthOption('BENCH_MEMORY_SAMPLE_SECONDS'),
  trafficMiBPerSecond: lengthOption('BENCH_TRAFFIC_MIB_PER_SECOND'),
};

const say = (text) => process.stderr.write(`bench: ${text}\n`);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The end-to-end tests' client folder, with the App's own periods (not the tests' short ones), the
// engine stand-in itself instead of the tests' recording script, and the probe proxy's address in
// a file of the folder.
class BenchRoot extends ClientRoot {
  get proxyFile() {
    return path.join(this.dir, 'tunnel-proxy');
  }

  environment(backend) {
    const env = super.environment(backend);
    delete env.VANTRELVPN_TIMINGS;
    env.VANTRELVPN_ENGINE = PROGRAMS.engine;
    env.VANTREL_STANDIN_PROXY_FILE = this.proxyFile;
    return env;
  }

  // The running engine's probe proxy: { host, port, user, password }.
  probeProxy() {
    const url = new URL(fs.readFileSync(this.proxyFile, 'utf8').trim());
    return { host: url.hostname, port: Number(url.port), user: url.username, password: url.password };
  }
}

// Seconds of CPU (user and system, every thread) the process has used.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
}

// Resident memory in bytes: all of it (VmRSS), and its anonymous and file-backed parts.
function residentMemory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB$`, 'm').exec(status)[1]) * 1024;
  return { rss: field('VmRSS'), anon: field('RssAnon'), file: field('RssFile') };
}

// Percent of one core the process used during `seconds` of waiting.
async function cpuPercentOver(pid, seconds) {
  const before = cpuSeconds(pid);
  const start = performance.now();
  await pause(seconds * 1000);
  const elapsed = (performance.now() - start) / 1000;
  return ((cpuSeconds(pid) - before) / elapsed) * 100;
}

// The event stream of the client's screen, frame by frame: waits for a State that arrives after
// the wait began, and tells when it arrived.
class StateStream {
  static open(client) {
    return new Promise((resolve, reject) => {
      const stream = new StateStream();
      stream.request = http.get(`${client.origin}/api/events?t=${client.token}`, (res) => {
        let buffered = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => {
          buffered += chunk;
          let end;
          while ((end = buffered.indexOf('\n\n')) >= 0) {
            const frame = buffered.slice(0, end);
            buffered = buffered.slice(end + 2);
            if (frame.startsWith('data: ')) stream.received(JSON.parse(frame.slice(6)));
          }
          if (stream.latest) resolve(stream);
        });
      });
      stream.request.on('error', reject);
    });
  }

  constructor() {
    this.latest = null;
    this.waiters = [];
  }

  received(state) {
    const at = performance.now();
    this.latest = state;
    const waiting = this.waiters;
    this.waiters = [];
    for (const waiter of waiting) {
      if (waiter.wanted(state)) waiter.resolve(at);
      else this.waiters.push(waiter);
    }
  }

  // Resolves with the arrival time of the first later State for which `wanted` holds.
  next(wanted, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(new Error(`bench: no State ${what} within ${STATE_PATIENCE_MS} ms; last: ${JSON.stringify(this.latest)}`));
      }, STATE_PATIENCE_MS);
      this.waiters.push({
        wanted,
        resolve: (at) => {
          clearTimeout(timer);
          resolve(at);
        },
      });
    });
  }

  close() {
    this.request.destroy();
  }
}

// Opens `count` event streams that read every frame; resolves once each has had its first one.
function openStreams(client, count) {
  return Promise.all(Array.from({ length: count }, () => StateStream.open(client)));
}

// The backend's API as a second sign-in of the same account, over one kept-alive connection as the
// client's own HTTP client keeps it.
class BackendSession {
  constructor(backend) {
    this.base = backend.api[0];
    this.agent = new https.Agent({ keepAlive: true, maxSockets: 1, ca: fs.readFileSync(backend.caFile) });
    this.access = '';
  }

  request(method, route, body) {
    return new Promise((resolve, reject) => {
      const headers = { 'Content-Type': 'application/json' };
      if (this.access) headers.Authorization = `Bearer ${this.access}`;
      const req = https.request(`${this.base}${route}`, { method, agent: this.agent, headers }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => { text += chunk; });
        res.on('end', () => {
          if (res.statusCode === 200) resolve(JSON.parse(text));
          else reject(new Error(`bench: ${route}: ${res.statusCode} ${text}`));
        });
      });
      req.on('error', reject);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  }

  async signIn(email) {
    const code = await this.request('POST', '/v1/auth/email/request', { email });
    const pair = await this.request('POST', '/v1/auth/email/verify',
      { email, request_id: code.request_id, otp_code: code.debug_otp, device_installation_id: 'bench-reference' });
    this.access = pair.access_token;
  }

  close() {
    this.agent.destroy();
  }
}

async function timed(operation) {
  const start = performance.now();
  await operation();
  return performance.now() - start;
}

async function signIn(client) {
  const code = await client.api('/api/login/request', { email: EMAIL });
  if (code.status !== 200) throw new Error(`bench: code request: ${code.status} ${JSON.stringify(code.body)}`);
  const signedIn = await client.api('/api/login/verify', { email: EMAIL, request_id: code.body.request_id, code: code.body.debug_otp });
  if (signedIn.status !== 200 || signedIn.body.status !== 'idle') {
    throw new Error(`bench: sign-in: ${signedIn.status} ${JSON.stringify(signedIn.body)}`);
  }
}

async function streamCPU(client) {
  say(`CPU of the client with ${LENGTHS.streams} event streams, then idle, ${LENGTHS.streamSeconds} s each`);
  // The streams come first: whatever the sign-in left to do counts against them, not the reference.
  const streams = await openStreams(client, LENGTHS.streams);
  const withStreams = await cpuPercentOver(client.child.pid, LENGTHS.streamSeconds);
  for (const stream of streams) stream.close();
  const idle = await cpuPercentOver(client.child.pid, LENGTHS.streamSeconds);
  return { idle_cpu_percent: idle, streams_cpu_percent: withStreams };
}

// Requests per second and the server's CPU per request, in microseconds.
function runWrk(serverPid, args) {
  const cpuBefore = cpuSeconds(serverPid);
  const wrk = track(spawn('wrk', ['-t2', '-c4', `-d${LENGTHS.seconds}s`, ...args], { stdio: ['ignore', 'pipe', 'inherit'] }));
  let output = '';
  wrk.stdout.on('data', (chunk) => { output += chunk; });
  return new Promise((resolve, reject) => {
    wrk.on('exit', (code) => {
      const cpu = cpuSeconds(serverPid) - cpuBefore;
      const rate = /Requests\/sec:\s+([\d.]+)/.exec(output);
      const requests = /(\d+) requests in/.exec(output);
      if (code !== 0 || !rate || !requests) reject(new Error(`bench: wrk ended ${code}:\n${output}`));
      else resolve({ perSecond: Number(rate[1]), cpuMicros: (cpu * 1e6) / Number(requests[1]) });
    });
  });
}

async function startBareServer() {
  const bare = track(spawn(process.env.BENCH_BARE_SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const port = await new Promise((resolve, reject) => {
    bare.once('exit', (code) => reject(new Error(`bench: the bare server ended (${code})`)));
    readline.createInterface({ input: bare.stdout }).once('line', resolve);
  });
  return { bare, url: `http://127.0.0.1:${port.trim()}/` };
}

async function stateThroughput(client) {
  say(`/api/state and the bare server under wrk -t2 -c4, ${LENGTHS.seconds} s each`);
  const { bare, url } = await startBareServer();
  const state = await runWrk(client.child.pid, ['-H', `X-Vantrel-Token: ${client.token}`, `${client.origin}/api/state`]);
  const reference = await runWrk(bare.pid, [url]);
  bare.stdin.end();
  await endProcess(bare);
  return {
    state_requests_per_second: state.perSecond,
    bare_requests_per_second: reference.perSecond,
    state_cpu_us_per_request: state.cpuMicros,
    bare_cpu_us_per_request: reference.cpuMicros,
  };
}

async function connectOnce(client, events) {
  const start = performance.now();
  const connected = events.next((s) => s.status === 'connected', 'connected');
  const asked = await client.api('/api/connect', {});
  if (asked.status !== 202) throw new Error(`bench: connect: ${asked.status} ${JSON.stringify(asked.body)}`);
  return (await connected) - start;
}

async function disconnect(client, events) {
  const idle = events.next((s) => s.status === 'idle', 'idle');
  await client.api('/api/disconnect', {});
  await idle;
}

async function connectTimes(client, backend, root, events) {
  say(`${LENGTHS.connects} connects, each with one allocation and one probe round trip`);
  // Level 1 of the development backend leads to a closed port by design, and its failed probes
  // would be timed too: the connects use the one Hysteria2 level.
  const chosen = await client.api('/api/transport', { transport: 'hysteria2' });
  if (chosen.status !== 200) throw new Error(`bench: transport: ${chosen.status} ${JSON.stringify(chosen.body)}`);
  const session = new BackendSession(backend);
  await session.signIn(EMAIL);
  const connects = [];
  const allocations = [];
  const probes = [];
  let allocate = null;  // the client's own request, once its first connect has registered the device
  try {
    for (let i = 0; i < LENGTHS.connects; i++) {
      connects.push(await connectOnce(client, events));
      if (!allocate) {
        const account = (await backend.state()).accounts.find((a) => a.email === EMAIL);
        allocate = { device_id: account.devices[0].device_id, profile: 'default', requested_transports: ['hysteria2'] };
      }
      allocations.push(await timed(() => session.request('POST', '/v1/transport/session/allocate', allocate)));
      probes.push(await timed(() => getTlsThroughProxy(root.probeProxy(), `${backend.api[0]}/healthz`, backend.caFile)));
      await disconnect(client, events);
    }
  } finally {
    session.close();
  }
  return { connect_ms: connects, allocation_ms: allocations, probe_ms: probes };
}

// Fetches filler through the tunnel at about the given rate until `until` (performance.now()).
async function traffic(root, backend, until) {
  const spacing = (PAYLOAD_BYTES / (LENGTHS.trafficMiBPerSecond * 1048576)) * 1000;
  let bytes = 0;
  while (performance.now() < until) {
    const start = performance.now();
    const answer = await getTlsThroughProxy(root.probeProxy(), `${backend.api[0]}/dev/payload?bytes=${PAYLOAD_BYTES}`, backend.caFile);
    if (answer.status !== 200) throw new Error(`bench: payload through the tunnel: ${answer.status}`);
    bytes += answer.body.length;
    await pause(Math.max(0, spacing - (performance.now() - start)));
  }
  return bytes;
}

async function memoryUnderTraffic(client, root, backend, events) {
  say(`memory of the connected client every ${LENGTHS.memorySampleSeconds} s, ${LENGTHS.memorySeconds} s of traffic`);
  await connectOnce(client, events);
  const pid = client.child.pid;
  const start = performance.now();
  const until = start + LENGTHS.memorySeconds * 1000;
  let trafficFailed = null;
  const flowing = traffic(root, backend, until);
  flowing.catch((error) => { trafficFailed = error; });
  const samples = [residentMemory(pid).rss];
  const every = LENGTHS.memorySampleSeconds * 1000;
  for (let next = start + every; next <= until && !trafficFailed; next += every) {
    await pause(Math.max(0, next - performance.now()));
    samples.push(residentMemory(pid).rss);
  }
  const end = residentMemory(pid);
  const bytes = await flowing;
  if ((events.latest || {}).status !== 'connected') throw new Error(`bench: the session ended: ${JSON.stringify(events.latest)}`);
  await disconnect(client, events);
  return { rss_samples_bytes: samples, rss_end_anon_bytes: end.anon, rss_end_file_bytes: end.file, traffic_bytes: bytes };
}

async function main() {
  const backend = await DevBackend.start();
  const root = new BenchRoot();
  process.once('exit', () => root.remove());
  let client = null;
  try {
    await backend.quota({ quota_bytes: QUOTA_BYTES });
    client = await Client.start(root, backend);
    const figures = { lengths: LENGTHS, rss_start_bytes: residentMemory(client.child.pid).rss };
    await signIn(client);
    Object.assign(figures, await streamCPU(client));
    Object.assign(figures, await stateThroughput(client));
    const events = await StateStream.open(client);
    if (events.latest.status !== 'idle') throw new Error(`bench: the client is not idle: ${JSON.stringify(events.latest)}`);
    Object.assign(figures, await connectTimes(client, backend, root, events));
    Object.assign(figures, await memoryUnderTraffic(client, root, backend, events));
    events.close();
    const ended = await client.stop();
    if (ended.code !== 0) throw new Error(`bench: the client ended with ${JSON.stringify(ended)}`);
    process.stdout.write(`${JSON.stringify(figures)}\n`);
  } catch (error) {
    if (client) process.stderr.write(`---- client output\n${client.output.split('\n').slice(-40).join('\n')}\n`);
    throw error;
  } finally {
    if (client && !client.ended) await client.stop();
    await backend.stop();
  }
}

// A signal from scripts/bench ends everything this driver started (programs.js kills them on exit).
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => process.exit(1));

main().catch((error) => {
  process.stderr.write(`${error.stack || error}\n`);
  process.exit(1);
});
