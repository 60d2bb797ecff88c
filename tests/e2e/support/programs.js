// The built programs under test and the way every test ends them. CTest passes the paths of the
// targets; run by hand, the tests take them from build/dev.
'use strict';

const fs = require('fs');
const path = require('path');
const { repoRoot } = require('../../browser/support/assets');

const BUILD = path.join(repoRoot, 'build', 'dev');
// Absolute: the client runs in its test folder, and engines are recognised by this path.
const PROGRAMS = {
  client: path.resolve(process.env.VANTREL_E2E_CLIENT || path.join(BUILD, 'src', 'cmd', 'vantrelvpn', 'vantrelvpn')),
  devbackend: path.resolve(process.env.VANTREL_E2E_DEVBACKEND || path.join(BUILD, 'tools', 'devbackend', 'devbackend')),
  engine: path.resolve(process.env.VANTREL_E2E_ENGINE || path.join(BUILD, 'tools', 'engine-standin', 'engine-standin')),
};

// The `skip` of a suite: why it cannot run here, or false when every program is built.
function missingPrograms() {
  const missing = Object.values(PROGRAMS).filter((program) => !fs.existsSync(program));
  return missing.length > 0 && `not built: ${missing.join(', ')}`;
}

const END_GRACE_MS = 5000;
const running = new Set();

// Remembers a child so that nothing outlives the test process, whatever ends it.
function track(child) {
  running.add(child);
  child.once('exit', () => running.delete(child));
  return child;
}

process.once('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// Resolves with how the child ended: { code, signal }.
function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

// Sends `signal`, and SIGKILL when the child is still there after the grace period.
async function endProcess(child, signal = 'SIGTERM', grace = END_GRACE_MS) {
  const ended = exited(child);
  if (child.exitCode !== null || child.signalCode !== null) return ended;
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), grace);
  const how = await ended;
  clearTimeout(timer);
  return how;
}

module.exports = { PROGRAMS, missingPrograms, track, exited, endProcess };
