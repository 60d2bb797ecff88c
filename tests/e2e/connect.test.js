// A connection made from the screen of the real client: the engine stand-in carries the test's
// traffic through the development exit node, the session figures on the screen and the usage
// reports at the backend follow it, and the free quota ends the session when it runs out.
'use strict';

const { describe } = require('node:test');
const assert = require('assert');
const path = require('path');
const h = require('../browser/support/harness');
const { missingPrograms } = require('./support/programs');
const { useRig } = require('./support/rig');
const screen = require('./support/screen');
const { startPayloadServer, getThroughProxy, getTlsThroughProxy } = require('./support/tunnel');
const { eventually, waitInPage } = require('./support/wait');

const EMAIL = 'boris@example.com';
const PAYLOAD = 300 * 1024;

function accepted(reports) {
  return reports.filter((r) => r.status === 200);
}

function sum(reports, key) {
  return reports.reduce((total, r) => total + r[key], 0);
}

describe('connection on the real client', { skip: missingPrograms() }, () => {
  const rig = useRig();

  rig.test('connect, carry traffic, see it on the screen and at the backend, disconnect', async (t) => {
    const payload = await startPayloadServer(PAYLOAD);
    t.after(() => payload.close());
    const { client, page } = await rig.signedIn(EMAIL);

    await screen.pressOrb(page);
    const connected = await screen.waitState(page, { status: 'connected' });
    assert.strictEqual(connected.level, 2, 'level 1 leads nowhere, level 2 reaches the exit node');
    const regions = (await client.api('/api/regions')).body.regions;
    const region = regions.find((r) => r.id === connected.region_id);
    assert.ok(region, `${connected.region_id} is one of ${JSON.stringify(regions)}`);
    await screen.waitTexts(page, { 'state-title': 'Защищено', 'region-sub': `${region.name} · канал 2` });

    const proxy = rig.root.probeProxy();
    assert.ok(proxy, 'the running engine has a probe proxy');
    const health = await getTlsThroughProxy(proxy, `${rig.backend.api[0]}/healthz`, rig.backend.caFile);
    assert.deepStrictEqual([health.status, JSON.parse(health.body)], [200, { status: 'ok' }]);
    for (let i = 0; i < 2; i++) {
      const answer = await getThroughProxy(proxy, payload.url);
      assert.deepStrictEqual([answer.status, answer.body.length], [200, PAYLOAD]);
    }
    const fetched = 2 * PAYLOAD;

    await waitInPage(page, (fetched) => {
      const state = window.VantrelVPN.state();
      return state.session_down >= fetched && state.session_up > 0 &&
        document.getElementById('sess-down').textContent === window.VantrelVPN.formatBytes(state.session_down);
    }, fetched, async () => JSON.stringify(await screen.pageState(page)));
    await waitInPage(page, () => !['—', '00:00:00'].includes(document.getElementById('uptime').textContent));
    await eventually(async () => sum(accepted((await rig.backend.state()).usage_reports), 'bytes_down') >= fetched,
      async () => `usage reports: ${JSON.stringify((await rig.backend.state()).usage_reports)}`);

    const dir = h.screenshotDir();
    await page.screenshot({ path: path.join(dir, 'e2e-connected.png') });
    await page.setViewportSize({ width: 420, height: 690 });
    await page.screenshot({ path: path.join(dir, 'e2e-connected-690.png') });

    await screen.pressOrb(page);
    await screen.waitState(page, { status: 'idle' });
    await screen.waitTexts(page, { 'state-title': 'Отключено' });
    await rig.noEngineLeft();

    const backend = await eventually(async () => {
      const state = await rig.backend.state();
      return state.events.some((e) => e.event_type === 'disconnect') && state;
    }, async () => `events: ${JSON.stringify((await rig.backend.state()).events)}`);
    const disconnect = backend.events.filter((e) => e.event_type === 'disconnect');
    assert.strictEqual(disconnect.length, 1, JSON.stringify(disconnect));
    assert.strictEqual(disconnect[0].disconnect_reason, 'user');
    assert.strictEqual(disconnect[0].level, 2);
    assert.ok(disconnect[0].bytes_downloaded >= fetched, JSON.stringify(disconnect[0]));
    assert.ok(disconnect[0].bytes_uploaded > 0, JSON.stringify(disconnect[0]));
    // Every byte of the session was reported once, the last ones by the flush at the disconnect.
    const reports = accepted(backend.usage_reports);
    assert.deepStrictEqual([sum(reports, 'bytes_down'), sum(reports, 'bytes_up')],
      [disconnect[0].bytes_downloaded, disconnect[0].bytes_uploaded], JSON.stringify(backend.usage_reports));
  });

  rig.test('traffic beyond the free quota ends the session, and a new connect is refused', async (t) => {
    const payload = await startPayloadServer(PAYLOAD);
    t.after(() => payload.close());
    await rig.backend.quota({ quota_bytes: 200 * 1024, used_bytes: 0 });
    const { client, page } = await rig.signedIn(EMAIL);

    await screen.pressOrb(page);
    await screen.waitState(page, { status: 'connected' });
    // The session may end while the answer is still on its way.
    await getThroughProxy(rig.root.probeProxy(), payload.url).catch(() => {});

    const ended = await screen.waitState(page, { status: 'idle', error_code: 'free_quota_exhausted' });
    assert.ok(ended.message, 'the state carries the quota message');
    await screen.waitTexts(page, { 'state-title': 'Квота исчерпана', 'state-sub': 'Бесплатный трафик закончился', 'notice-cta': 'Оформить Premium' });
    await rig.noEngineLeft();
    const account = (await rig.backend.state()).accounts.find((a) => a.email === EMAIL);
    assert.ok(account.used_bytes >= account.quota_bytes, JSON.stringify(account));

    const allocations = async () => (await rig.backend.state()).requests
      .filter((r) => r.path === '/v1/transport/session/allocate');
    const before = (await allocations()).length;
    await screen.pressOrb(page);
    const refused = await eventually(async () => {
      const seen = await allocations();
      return seen.length > before && seen[seen.length - 1];
    }, 'a second allocation request');
    assert.strictEqual(refused.status, 403);
    const state = await screen.waitState(page, { status: 'idle', error_code: 'free_quota_exhausted' });
    assert.strictEqual(state.message, ended.message);
    await screen.waitTexts(page, { 'state-title': 'Квота исчерпана' });
    assert.deepStrictEqual(rig.root.runningEngines(), [], 'no engine was started for a refused connect');
    assert.strictEqual((await client.state()).status, 'idle');
  });
});
