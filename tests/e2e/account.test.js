// The account as a person handles it on the real client against the development backend: sign-in
// with the e-mail code, the device list, sign-out and sign-in again on the same installation, one
// token refresh for a crowd of requests after the backend dropped the sessions, and the wipe.
'use strict';

const { describe } = require('node:test');
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { missingPrograms } = require('./support/programs');
const { useRig } = require('./support/rig');
const screen = require('./support/screen');
const { eventually } = require('./support/wait');

const EMAIL = 'anna@example.com';

function readRecord(settingsDir) {
  return JSON.parse(fs.readFileSync(path.join(settingsDir, 'state.json'), 'utf8'));
}

function account(state, email = EMAIL) {
  return state.accounts.find((a) => a.email === email);
}

describe('account on the real client', { skip: missingPrograms() }, () => {
  const rig = useRig();

  rig.test('sign-in lists this installation; signing in again after sign-out keeps its device', async () => {
    const { page } = await rig.signedIn(EMAIL);
    await screen.waitTexts(page, { account: EMAIL, 'state-title': 'Отключено' });
    // Without a desktop the client opens its screen through the desktop's opener, once.
    await eventually(() => rig.root.opened().length > 0, 'the client opened its screen');
    assert.strictEqual(rig.root.opened().length, 1, JSON.stringify(rig.root.opened()));

    const first = account(await rig.backend.state());
    assert.strictEqual(first.devices.length, 1, JSON.stringify(first.devices));
    const device = first.devices[0];
    assert.strictEqual(device.status, 'active');

    const rows = await screen.deviceSheet(page);
    assert.deepStrictEqual(rows.map((r) => ({ title: r.title, tag: r.tag })),
      [{ title: device.device_name, tag: 'Это устройство' }]);
    await page.keyboard.press('Escape');

    await screen.signOut(page);
    await screen.signIn(page, rig.backend, EMAIL);

    const again = account(await rig.backend.state());
    assert.deepStrictEqual(again.devices.map((d) => [d.device_id, d.status]), [[device.device_id, 'active']]);
    assert.strictEqual(again.devices[0].installation_id, device.installation_id);
  });

  rig.test('after the backend drops every session, a crowd of requests makes one token refresh', async () => {
    const { client, page } = await rig.signedIn(EMAIL);
    const before = (await rig.backend.state()).refreshes;
    // Slow answers keep the whole crowd in flight on the dropped session before the first 401. The
    // stall comes first, so that a background request of the client cannot meet the dropped session
    // and refresh it before the crowd has gone out.
    await rig.backend.faults({ stall_ms: 1000 });
    await rig.backend.expireSessions();

    // The device sheet and five more device lists at the same moment, all needing the session.
    const [sheet, ...answers] = await Promise.all([
      screen.deviceSheet(page),
      ...Array.from({ length: 5 }, () => client.api('/api/devices')),
    ]);
    assert.deepStrictEqual(answers.map((a) => a.status), [200, 200, 200, 200, 200], JSON.stringify(answers));
    await rig.backend.faults({ stall_ms: 0 });
    assert.strictEqual(sheet.length, 1, JSON.stringify(sheet));

    const after = await rig.backend.state();
    assert.strictEqual(after.refreshes - before, 1, 'exactly one POST /v1/auth/refresh');
    const refused = after.requests.filter((r) => r.path === '/v1/devices' && r.status === 401);
    assert.ok(refused.length >= 2, `several requests met the dropped session: ${JSON.stringify(after.requests)}`);
    assert.strictEqual((await client.state()).status, 'idle', 'still signed in');
  });

  rig.test('the wipe from the screen leaves only a fresh record in the settings folder and ends the client', async () => {
    const { client, page } = await rig.signedIn(EMAIL);
    // A session first, so that the engine has written its log too.
    await screen.pressOrb(page);
    await screen.waitState(page, { status: 'connected' });
    await screen.pressOrb(page);
    await screen.waitState(page, { status: 'idle' });
    const before = readRecord(rig.root.settingsDir);
    assert.strictEqual(before.email, EMAIL);
    const files = fs.readdirSync(rig.root.settingsDir);
    assert.ok(files.length > 1, `the session, the logs and the record before the wipe: ${files}`);

    await screen.chooseFromMenu(page, 'Удалить мои данные');
    await screen.openSheet(page, 'Меню');
    await page.locator('#region-list .region.danger').click();

    assert.deepStrictEqual(await client.exited(), { code: 0, signal: null });
    // The store writes a fresh record of a new installation in place of everything it deleted.
    assert.deepStrictEqual(fs.readdirSync(rig.root.settingsDir), ['state.json'], `before the wipe: ${files}`);
    const after = readRecord(rig.root.settingsDir);
    assert.notStrictEqual(after.installation_id, before.installation_id);
    assert.deepStrictEqual([after.email || '', after.device_id || ''], ['', '']);
    await rig.noEngineLeft();
  });
});
