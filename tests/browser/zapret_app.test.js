// The bypass panel over the real App: the control server, the App and the bypass controller of
// ui_app_screen_server install a release from a loopback release server and run the engine
// stand-in. Each test goes on from where the one before it left the App, as a person would.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const h = require('./support/harness');
const { repoRoot } = require('./support/assets');

const PROGRAM = process.env.VANTREL_APP_SERVER || path.join(repoRoot, 'build', 'dev', 'tests', 'ui_app_screen_server');
const SIZES = [800, 690];

// The strategies of the published build (tests/control_server/app_screen_server/rig.cpp), in the
// sheet's order, with the argument each starts the engine with.
const STRATEGIES = [
  { title: 'Обычный (рекомендуется)', id: 'general', arg: '--dpi-desync=fake' },
  { title: 'Вариант discord', id: 'discord', arg: '--wf-udp=443,50000-50100' },
  { title: 'Вариант ALT', id: 'general (ALT)', arg: '--dpi-desync=fake,split' },
  { title: 'Вариант FAKE TLS', id: 'general (FAKE TLS)', arg: '--dpi-desync-fake-tls=0x00' },
];
// Slow enough that the bar is seen in several places: the 1 MiB archive takes about five seconds.
const PACING = { pause_ms: 80, piece_size: 16384 };

describe('bypass panel over the real App', { skip: !fs.existsSync(PROGRAM) && `${PROGRAM} is not built` }, () => {
  let server;
  let browser;
  let page;
  before(async () => {
    server = await h.startServer(PROGRAM);
    browser = await h.launchBrowser();
  });
  after(async () => {
    await page?.context().close().catch(() => {});
    await browser?.close();
    await server?.stop();
  });

  const control = {
    engines: async () => (await server.script.request('GET', '/engines')).engines,
    settings: () => server.script.request('GET', '/settings'),
    installed: () => server.script.request('GET', '/installed'),
  };

  const panel = () => page.evaluate(() => ({
    title: document.getElementById('zapret-title').textContent,
    sub: document.getElementById('zapret-sub').textContent,
  }));
  async function waitPanel(title, sub) {
    await h.waitUntil(page, ([title, sub]) => document.getElementById('zapret-title').textContent === title &&
      document.getElementById('zapret-sub').textContent === sub, [title, sub], async () => JSON.stringify(await panel()));
  }

  // The update card's bar as drawn, and the fraction the core published.
  const progress = () => page.evaluate(() => {
    const bar = document.getElementById('zapret-progress-bar');
    let shown = true;
    for (let el = bar; el; el = el.parentElement) if (el.classList.contains('hidden')) shown = false;
    return {
      shown,
      indeterminate: bar.classList.contains('indeterminate'),
      percent: Number(document.getElementById('zapret-progress').getAttribute('aria-valuenow')),
      width: bar.getBoundingClientRect().width,
      fraction: window.VantrelVPN.state().zapret.update_progress,
      updating: window.VantrelVPN.state().zapret.updating,
    };
  });
  // Waits for a drawn bar part-way through whose fraction is above `above`.
  async function waitProgress(above) {
    await h.waitUntil(page, (above) => {
      const z = window.VantrelVPN.state().zapret;
      const bar = document.getElementById('zapret-progress-bar');
      const percent = Number(document.getElementById('zapret-progress').getAttribute('aria-valuenow'));
      return z.updating && z.update_progress > above && z.update_progress < 1 &&
        !bar.classList.contains('indeterminate') && percent > 0 && percent < 100;
    }, above, async () => JSON.stringify(await progress()));
    return progress();
  }

  // The panel at both window sizes, nothing cut off at the bottom.
  async function shoot(name) {
    for (const height of SIZES) {
      await page.setViewportSize({ width: 420, height });
      await page.evaluate(() => document.fonts.ready);
      const file = path.join(h.screenshotDir(), `bypass-app-${name}${height === 800 ? '' : '-' + height}.png`);
      await page.screenshot({ path: file });
      const overflow = await page.$eval('.app', (el) => el.scrollHeight - el.clientHeight);
      assert.ok(overflow <= 0, `${name} at ${height}: the content is ${overflow} px taller than the window`);
    }
    await page.setViewportSize({ width: 420, height: SIZES[0] });
  }

  async function waitEngines(describe, check) {
    return h.eventually(async () => {
      const engines = await control.engines();
      return check(engines) && engines;
    }, async () => `${describe}: ${JSON.stringify(await control.engines())}`);
  }
  const runningWith = (arg) => (engines) => engines.length === 1 && engines[0].args.includes(arg);

  test('install, start the recommended strategy, switch strategy, stop, back to the tunnel', async () => {
    page = await h.openPage(browser, server);
    await h.waitShown(page, 'screen-main');
    await h.waitShown(page, 'mode-switch');

    await page.click('#mode-zapret');
    await h.waitShown(page, 'screen-zapret');
    await waitPanel('Не установлен', 'Можно поставить прямо отсюда');
    await h.waitText(page, 'zapret-update-title', 'Обход DPI не установлен');
    await h.waitText(page, 'zapret-update-sub', 'Скачаем версию 1.8.2 и поставим — интернет нужен только на время загрузки');
    assert.strictEqual(await page.isDisabled('#zapret-orb'), true);
    assert.strictEqual(await h.isShown(page, 'zapret-version'), false);
    assert.strictEqual((await control.settings()).mode, 'zapret');
    assert.strictEqual(await control.installed(), null);
    await shoot('not-installed');

    await server.script.request('POST', '/download', PACING);
    await page.click('#zapret-update-run');
    const first = await waitProgress(0);
    assert.ok(first.shown && first.width > 0, JSON.stringify(first));
    await h.waitText(page, 'zapret-update-run', 'Ставим…');
    await shoot('installing');
    // Still part-way through after the pictures: they show the bar, not the end.
    const moved = await waitProgress(first.fraction);
    assert.ok(moved.percent >= first.percent && moved.width > first.width, `${JSON.stringify(first)} → ${JSON.stringify(moved)}`);

    await waitPanel('Выключен', 'Discord и игры идут напрямую');
    await h.waitText(page, 'zapret-version', 'Версия 1.8.2');
    await h.waitShown(page, 'zapret-update', false);
    assert.strictEqual((await control.installed()).version, '1.8.2');
    assert.deepStrictEqual(await control.engines(), []);
    await h.waitText(page, 'zapret-strategy-name', STRATEGIES[0].title);
    await shoot('installed');

    await page.click('#zapret-orb');
    await waitPanel('Обход включён', 'Discord и игры работают без VPN');
    const [started] = await waitEngines('one engine of the recommended strategy', runningWith(STRATEGIES[0].arg));
    assert.ok(started.image.endsWith('/zapret/1.8.2/bin/winws.exe'), started.image);
    await shoot('running');

    await page.click('#zapret-strategy-row');
    await h.waitSheet(page, 'Способ обхода');
    assert.deepStrictEqual(await h.sheetRows(page), STRATEGIES.map((s, i) => ({
      title: s.title, sub: i === 0 ? 'Начните с него' : '', tag: '', checked: i === 0, button: true,
    })));
    await shoot('strategy-sheet');
    await page.locator('#region-list .region', { hasText: STRATEGIES[2].title }).click();
    await h.waitSheetClosed(page);
    await h.waitText(page, 'zapret-strategy-name', STRATEGIES[2].title);
    const [restarted] = await waitEngines('one engine of the chosen strategy', runningWith(STRATEGIES[2].arg));
    assert.notStrictEqual(restarted.pid, started.pid);
    assert.strictEqual((await control.settings()).zapret_strategy, STRATEGIES[2].id);
    assert.deepStrictEqual(await panel(), { title: 'Обход включён', sub: 'Discord и игры работают без VPN' });

    await page.click('#zapret-orb');
    await waitPanel('Выключен', 'Discord и игры идут напрямую');
    assert.deepStrictEqual(await control.engines(), []);
    await h.waitText(page, 'zapret-strategy-name', STRATEGIES[2].title);
    await shoot('stopped');

    await page.click('#mode-vpn');
    await h.waitShown(page, 'screen-main');
    await h.waitShown(page, 'screen-zapret', false);
    await h.eventually(async () => (await control.settings()).mode === '', async () => JSON.stringify(await control.settings()));
    await h.closePage(page);
  });

  test('an update of unknown size: the moving bar, then the running engine on the new build', async () => {
    page = await h.openPage(browser, server);
    await page.click('#mode-zapret');
    await waitPanel('Выключен', 'Discord и игры идут напрямую');
    await page.click('#zapret-orb');
    await waitPanel('Обход включён', 'Discord и игры работают без VPN');
    await waitEngines('the chosen strategy again', runningWith(STRATEGIES[2].arg));

    await server.script.request('POST', '/release', { version: '1.9.0', size_known: false });
    await h.waitText(page, 'zapret-update-title', 'Вышла версия 1.9.0');
    await h.waitText(page, 'zapret-update-sub', 'У вас 1.8.2. Обновления выходят часто — в них новые обходы блокировок');
    await page.click('#zapret-update-run');
    await h.waitUntil(page, () => {
      const z = window.VantrelVPN.state().zapret;
      return z.updating && z.update_progress === -1 &&
        document.getElementById('zapret-progress-bar').classList.contains('indeterminate');
    }, undefined, async () => JSON.stringify(await progress()));
    await waitPanel('Обновляем…', 'Скачиваем новую версию обхода');
    await h.waitText(page, 'zapret-update-run', 'Обновляем…');
    await shoot('updating-unknown-size');
    assert.strictEqual((await progress()).updating, true, 'the pictures show the update under way');

    await waitPanel('Обход включён', 'Discord и игры работают без VPN');
    await h.waitText(page, 'zapret-version', 'Версия 1.9.0');
    await h.waitShown(page, 'zapret-update', false);
    const [engine] = await waitEngines('the same strategy on the new build', runningWith(STRATEGIES[2].arg));
    assert.ok(engine.image.endsWith('/zapret/1.9.0/bin/winws.exe'), engine.image);
    assert.strictEqual((await control.installed()).version, '1.9.0');
    await h.closePage(page);
    page = null;
  });

  test('quitting stops the running engine', async () => {
    assert.strictEqual((await control.engines()).length, 1);
    // The program exits 1 when an engine outlived the App's shutdown.
    assert.strictEqual(await server.stop(), 0);
  });
});
