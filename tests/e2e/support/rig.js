// One suite's set-up: a browser for the suite, and for every test a development backend of its
// own, a client folder of its own and whatever clients and screens the test starts, all ended
// and removed afterwards. Every test also shows that no engine outlived its client.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { test, before, after, beforeEach, afterEach } = require('node:test');
const h = require('../../browser/support/harness');
const { DevBackend } = require('./backend');
const { ClientRoot, Client } = require('./client');
const screen = require('./screen');
const { eventually } = require('./wait');

const LOG_LINES = 40;

function useRig() {
  const rig = {
    browser: null,
    backend: null,
    root: null,
    clients: [],
    pages: [],

    async startClient() {
      const client = await Client.start(rig.root, rig.backend);
      rig.clients.push(client);
      return client;
    },

    async openScreen(client, height) {
      const page = await screen.openScreen(rig.browser, client, height);
      rig.pages.push(page);
      return page;
    },

    // A client with its screen open and `email` signed in.
    async signedIn(email) {
      const client = await rig.startClient();
      const page = await rig.openScreen(client);
      await screen.signIn(page, rig.backend, email);
      return { client, page };
    },

    // A test of the suite whose failure also tells what the programs logged.
    test(name, fn) {
      test(name, async (t) => {
        try {
          await fn(t);
        } catch (error) {
          // The reporter prints the stack, which holds the message as it was when thrown.
          if (error instanceof Error) error.stack = `${error.stack}\n${rig.logs()}`;
          throw error;
        }
      });
    },

    // The ends of the backend's log, of each client's output and of the logs in the settings folder.
    logs() {
      const tail = (text) => text.split('\n').slice(-LOG_LINES).join('\n');
      const parts = [`---- devbackend\n${tail(rig.backend.log.join('\n'))}`];
      rig.clients.forEach((client, i) => parts.push(`---- client ${i + 1} output\n${tail(client.output)}`));
      const dir = rig.root.settingsDir;
      const logs = fs.existsSync(dir) ? fs.readdirSync(dir).filter((name) => name.endsWith('.log')) : [];
      for (const name of logs) parts.push(`---- ${name}\n${tail(fs.readFileSync(path.join(dir, name), 'utf8'))}`);
      return parts.join('\n');
    },

    // Waits until no engine started from this test's folder is running.
    async noEngineLeft() {
      await eventually(() => rig.root.runningEngines().length === 0,
        () => `engines still running: ${rig.root.runningEngines().map((e) => e.pid).join(', ')}`);
    },
  };

  before(async () => {
    rig.browser = await h.launchBrowser();
  });
  after(async () => {
    await rig.browser?.close();
  });

  beforeEach(async () => {
    rig.backend = await DevBackend.start();
    rig.root = new ClientRoot();
  });

  afterEach(async () => {
    const pages = rig.pages.splice(0);
    // A client the test ended itself is judged by the test; the others must end cleanly now.
    const running = rig.clients.splice(0).filter((client) => !client.ended);
    const endings = [];
    try {
      for (const page of pages) await page.context().close().catch(() => {});
      for (const client of running) endings.push({ client, how: await client.stop() });
      await rig.noEngineLeft();
    } finally {
      for (const engine of rig.root.runningEngines()) {
        try {
          process.kill(engine.pid, 'SIGKILL');
        } catch {
          // It ended in the meantime.
        }
      }
      const backend = await rig.backend.stop();
      rig.root.remove();
      assert.deepStrictEqual(backend, { code: 0, signal: null }, 'the development backend ends cleanly on SIGTERM');
    }
    for (const { client, how } of endings) {
      assert.deepStrictEqual(how, { code: 0, signal: null }, `the client ends cleanly on SIGTERM:\n${client.output.slice(-4000)}`);
    }
    assert.deepStrictEqual(pages.flatMap((page) => page.errors.map(String)), [], 'the screen threw');
  });

  return rig;
}

module.exports = { useRig };
