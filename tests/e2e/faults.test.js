// The real client when things go wrong at the backend or on the way: the exit node goes away and
// comes back, the primary API address stops answering, and the client is killed while the backend
// refuses its usage reports.
'use strict';

const { describe } = require('node:test');
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { missingPrograms } = require('./support/programs');
const { useRig } = require('./support/rig');
const screen = require('./support/screen');
const { startPayloadServer, getThroughProxy } = require('./support/tunnel');
const { eventually } = require('./support/wait');

const EMAIL = 'vera@example.com';

// The quarantine document: no way in but the TUN adapter, and every address rejected.
function rejectsEverything(doc) {
  const inbounds = doc.inbounds || [];
  const rules = (doc.route && doc.route.rules) || [];
  return inbounds.every((i) => i.type === 'tun') &&
    rules.some((r) => r.action === 'reject' && ['0.0.0.0/0', '::/0'].every((cidr) => (r.ip_cidr || []).includes(cidr)));
}

function requestsOn(state, host) {
  return state.requests.filter((r) => r.host === host);
}

describe('faults around the real client', { skip: missingPrograms() }, () => {
  const rig = useRig();

  rig.test('a lost exit node: quarantine while it is away, reconnection by itself when it is back', async () => {
    const { page } = await rig.signedIn(EMAIL);
    await screen.pressOrb(page);
    await screen.waitState(page, { status: 'connected' });
    const tunnel = rig.root.runningEngines();
    assert.strictEqual(tunnel.length, 1);
    assert.ok(!rejectsEverything(tunnel[0].doc));

    await rig.backend.exitNodeUp(false);
    await screen.waitState(page, { status: 'connecting', reconnecting: true });
    await screen.waitTexts(page, { 'state-title': 'Восстановление…' });
    // Between the passes of the reconnection the engine runs the quarantine, the document handed
    // to it last.
    const quarantine = await eventually(() => {
      const running = rig.root.runningEngines();
      const runs = rig.root.engineDocuments().filter((e) => e.verb === 'run');
      const latest = runs[runs.length - 1];
      return running.length === 1 && running[0].name === latest.name && rejectsEverything(latest.doc) && latest;
    }, () => `engines running: ${JSON.stringify(rig.root.runningEngines())}`);
    assert.notStrictEqual(quarantine.pid, tunnel[0].pid);

    await rig.backend.exitNodeUp(true);
    const back = await screen.waitState(page, { status: 'connected', reconnecting: false });
    assert.strictEqual(back.level, 2);
    await screen.waitTexts(page, { 'state-title': 'Защищено' });
    const running = rig.root.runningEngines();
    assert.strictEqual(running.length, 1);
    assert.ok(!rejectsEverything(running[0].doc), 'the tunnel replaced the quarantine');
    const disconnects = async () => (await rig.backend.state()).events.filter((e) => e.event_type === 'disconnect');
    const events = await eventually(async () => {
      const seen = await disconnects();
      return seen.length > 0 && seen;
    }, 'the disconnect event of the loss');
    assert.deepStrictEqual(events.map((e) => [e.disconnect_reason, e.level]), [['tunnel_lost', 2]], JSON.stringify(events));
  });

  rig.test('with the primary address down the client moves to the fallback and keeps it first', async () => {
    const { client, page } = await rig.signedIn(EMAIL);
    const [primary, fallback] = rig.backend.api;
    assert.strictEqual((await client.state()).api_host, primary);

    await rig.backend.faults({ down_hosts: [0] });
    const rows = await screen.deviceSheet(page);
    assert.strictEqual(rows.length, 1, JSON.stringify(rows));
    await page.keyboard.press('Escape');
    await screen.waitState(page, { api_host: fallback });
    const moved = await rig.backend.state();
    assert.ok(requestsOn(moved, 1).some((r) => r.path === '/v1/devices' && r.status === 200), JSON.stringify(moved.requests));

    // The primary answers again, but the host that answered last stays first.
    await rig.backend.faults({ down_hosts: [] });
    const answers = await Promise.all([client.api('/api/devices'), client.api('/api/regions'), client.api('/api/devices')]);
    assert.deepStrictEqual(answers.map((a) => a.status), [200, 200, 200]);
    const after = await rig.backend.state();
    assert.strictEqual(requestsOn(after, 0).length, requestsOn(moved, 0).length, JSON.stringify(after.requests));
    assert.ok(requestsOn(after, 1).length >= requestsOn(moved, 1).length + 3, JSON.stringify(after.requests));
    assert.strictEqual((await client.state()).api_host, fallback);
  });

  rig.test('killed while its usage reports fail: no engine left, the usage goes out after the restart', async (t) => {
    const payload = await startPayloadServer(256 * 1024);
    t.after(() => payload.close());
    const first = await rig.signedIn(EMAIL);
    await screen.pressOrb(first.page);
    await screen.waitState(first.page, { status: 'connected' });

    await rig.backend.faults({ fail_5xx: 1000, fail_path: '/v1/usage/report' });
    for (let i = 0; i < 2; i++) {
      const answer = await getThroughProxy(rig.root.probeProxy(), payload.url);
      assert.strictEqual(answer.status, 200);
    }
    const fetched = 2 * 256 * 1024;
    // The client keeps what the backend refused in its settings, so that a crash loses nothing.
    const stateFile = path.join(rig.root.settingsDir, 'state.json');
    const unsent = () => {
      try {
        return JSON.parse(fs.readFileSync(stateFile, 'utf8')).unsent_bytes_down || 0;
      } catch {
        return 0;
      }
    };
    await eventually(() => unsent() >= fetched, () => `unsent_bytes_down ${unsent()}, wanted ${fetched}`);
    const refused = (await rig.backend.state()).usage_reports.filter((r) => r.status !== 200);
    assert.ok(refused.length > 0, 'the backend refused reports');

    await first.client.kill();
    await rig.noEngineLeft();
    await rig.backend.faults({ fail_5xx: 0 });

    const client = await rig.startClient();
    const page = await rig.openScreen(client);
    await screen.waitState(page, { status: 'idle', email: EMAIL });
    await screen.pressOrb(page);
    await screen.waitState(page, { status: 'connected' });
    await eventually(async () => {
      const reports = (await rig.backend.state()).usage_reports.filter((r) => r.status === 200);
      return reports.reduce((total, r) => total + r.bytes_down, 0) >= fetched;
    }, async () => `usage reports: ${JSON.stringify((await rig.backend.state()).usage_reports)}`);
  });
});
