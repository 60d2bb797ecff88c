// The DPI bypass panel: the mode tabs, its copy, the orb, the strategy sheet and the update card.
'use strict';

const { describe, test } = require('node:test');
const assert = require('assert');
const h = require('./support/harness');

const STRATEGIES = [
  { id: 'general', title: 'Обычный (рекомендуется)', recommended: true },
  { id: 'alt', title: 'Альтернативный', recommended: false },
  { id: 'fake-tls', title: 'Подмена TLS', recommended: false },
];

const INSTALLED = { available: true, version: '1.8.2', latest: '1.8.2', strategy: 'alt', strategies: STRATEGIES };

describe('bypass panel', () => {
  const env = h.useServerAndBrowser(() => h.signedIn());
  let page;
  let frame = 0;
  async function show(patch) {
    const marker = 'frame-' + ++frame;
    await env.server.script.setState(h.signedIn({ mode: 'zapret', ...patch, api_host: marker }));
    await page.waitForFunction((m) => window.VantrelVPN.state().api_host === m, marker);
  }
  const panel = () => page.evaluate(() => ({
    title: document.getElementById('zapret-title').textContent,
    sub: document.getElementById('zapret-sub').textContent,
    tone: document.body.dataset.tone,
    busy: document.body.classList.contains('busy'),
    idle: document.body.classList.contains('idle'),
    connected: document.body.classList.contains('connected'),
    orbDisabled: document.getElementById('zapret-orb').disabled,
    orbName: document.getElementById('zapret-orb').getAttribute('aria-label'),
  }));


  test('the tabs switch the mode; signed out shows neither the switch nor the panel', async () => {
    page = await h.openPage(env.browser, env.server);
    await h.waitShown(page, 'mode-switch');
    await h.waitShown(page, 'screen-main');
    assert.strictEqual(await page.getAttribute('#mode-vpn', 'aria-selected'), 'true');
    assert.strictEqual(await page.getAttribute('#mode-switch', 'aria-label'), 'Режим работы');

    await env.server.script.op('SetMode', { state: h.signedIn({ mode: 'zapret', zapret: INSTALLED }) });
    await page.click('#mode-zapret');
    assert.deepStrictEqual((await env.server.script.waitForCalls('SetMode'))[0].args, ['zapret']);
    await h.waitShown(page, 'screen-zapret');
    await h.waitShown(page, 'screen-main', false);
    assert.strictEqual(await page.$eval('#mode-zapret', (el) => el.classList.contains('active')), true);
    assert.strictEqual(await page.getAttribute('#mode-zapret', 'aria-selected'), 'true');
    assert.strictEqual(await page.getAttribute('#mode-vpn', 'aria-selected'), 'false');

    await env.server.script.op('SetMode', { state: h.signedIn({ mode: '' }) });
    await page.click('#mode-vpn');
    assert.deepStrictEqual((await env.server.script.waitForCalls('SetMode', 2))[1].args, ['']);
    await h.waitShown(page, 'screen-main');
    await h.waitShown(page, 'screen-zapret', false);

    await env.server.script.setState({ status: 'signed_out', mode: 'zapret', zapret: INSTALLED });
    await h.waitShown(page, 'screen-login');
    assert.strictEqual(await h.isShown(page, 'mode-switch'), false);
    assert.strictEqual(await h.isShown(page, 'screen-zapret'), false);
    assert.strictEqual(await h.isShown(page, 'screen-main'), false);
    await h.closePage(page);
  });

  test('every row of the bypass copy, the orb and the elevation block', async () => {
    page = await h.openPage(env.browser, env.server);
    const rows = [
      [{ elevated: false, zapret: INSTALLED }, 'Нужны права администратора', 'Обход ставит драйвер — Windows попросит подтверждение', 'amber', ''],
      [{ zapret: { install_available: true, latest: '1.8.2', strategies: [] } }, 'Не установлен', 'Можно поставить прямо отсюда', 'amber', 'idle'],
      // A first install under way is not "not installed", also before the release was known.
      [{ zapret: { install_available: true, latest: '1.8.2', updating: true, update_progress: 0.3, strategies: [] } },
        'Ставим…', 'Скачиваем обход DPI', 'blue', 'busy'],
      [{ zapret: { updating: true, update_progress: -1, strategies: [] } }, 'Ставим…', 'Скачиваем обход DPI', 'blue', 'busy'],
      [{ zapret: {} }, 'Недоступен', 'Обход DPI не установлен', 'off', 'idle'],
      [{ zapret: { ...INSTALLED, updating: true, update_available: true, latest: '1.9.0' } }, 'Обновляем…', 'Скачиваем новую версию обхода', 'blue', 'busy'],
      [{ zapret: { ...INSTALLED, running: true } }, 'Обход включён', 'Discord и игры работают без VPN', 'green', ''],
      [{ error_code: 'zapret_failed', message: '', zapret: INSTALLED }, 'Не запустился', 'Попробуйте другой вариант', 'red', ''],
      [{ error_code: 'zapret_failed', message: 'Движок обхода не запустился — скорее всего его удалил антивирус. Проверьте карантин.', zapret: INSTALLED },
        'Не запустился', 'Движок обхода не запустился — скорее всего его удалил антивирус. Проверьте карантин.', 'red', ''],
      [{ zapret: INSTALLED }, 'Выключен', 'Discord и игры идут напрямую', 'off', 'idle'],
    ];
    for (const [patch, title, sub, tone, flag] of rows) {
      await show(patch);
      const got = await panel();
      const where = JSON.stringify(patch);
      assert.deepStrictEqual([got.title, got.sub, got.tone, got.busy, got.idle], [title, sub, tone, flag === 'busy', flag === 'idle'], where);
      const z = { available: false, ...patch.zapret };
      assert.strictEqual(got.connected, !!z.running, where);
      assert.strictEqual(got.orbDisabled, !z.available || !!z.updating || patch.elevated === false, where);
      assert.strictEqual(got.orbName, z.running ? 'Выключить обход DPI' : 'Включить обход DPI', where);
      assert.strictEqual(await h.isShown(page, 'notice-action'), patch.elevated === false, where);
    }

    await show({ zapret: INSTALLED });
    await page.click('#zapret-orb');
    await env.server.script.waitForCalls('StartZapret');
    await show({ zapret: { ...INSTALLED, running: true } });
    await page.click('#zapret-orb');
    await env.server.script.waitForCalls('StopZapret');
    assert.strictEqual((await env.server.script.calls('StartZapret')).length, 1);

    // The shared blocks stay visible above the panel; the version line shows when installed.
    await show({ zapret: INSTALLED, notice: 'Плановые работы', elevated: false });
    await h.waitShown(page, 'policy');
    await h.waitShown(page, 'notice-action');
    await h.waitText(page, 'zapret-version', 'Версия 1.8.2');
    await show({ zapret: {} });
    assert.strictEqual(await h.isShown(page, 'zapret-version'), false);
    await h.closePage(page);
  });

  test('a local notice shows on the bypass screen too, for its hold time', async () => {
    page = await h.openPage(env.browser, env.server, { timing: { localNoticeHoldMs: 1500 } });
    await env.server.script.op('OpenLink', { error: { status: 400, code: '', human: 'не удалось открыть браузер' } });
    const fromMenu = (row) => async () => {
      await page.click('#menu-button');
      await h.waitSheet(page, 'Меню');
      await page.locator('#region-list .region', { hasText: row }).click();
    };
    const ways = [
      // The update link of the service notice, a block shared by both screens.
      [{ update_available: true, update_url: 'https://vantrel.example/download' }, () => page.click('#policy-action'),
        'Не удалось открыть ссылку: не удалось открыть браузер'],
      [{}, fromMenu('Наш сайт'), 'Не удалось открыть ссылку: не удалось открыть браузер'],
      [{ foreign_profile: true }, fromMenu('Запускать при входе в систему'),
        'Автозапуск настраивается для той учётной записи Windows, под которой запущено приложение. ' +
        'Сейчас это другая учётная запись, поэтому настройка не сохранится.'],
    ];
    for (const [patch, act, notice] of ways) {
      await show({ zapret: INSTALLED, ...patch });
      await act();
      await h.waitOnScreen(page, notice);
      // After the hold the frames (one a second) take it away.
      await h.waitOnScreen(page, notice, false);
    }
    await h.closePage(page);
  });

  test('the strategy row and its sheet', async () => {
    page = await h.openPage(env.browser, env.server);
    await show({ zapret: { ...INSTALLED, strategies: [] } });
    await h.waitText(page, 'zapret-strategy-name', 'Обычный');
    assert.strictEqual(await page.isDisabled('#zapret-strategy-row'), true);
    assert.strictEqual(await h.text(page, 'zapret-strategy-sub'), 'Способ обхода. Их несколько: у разных провайдеров работают разные');

    await show({ zapret: { ...INSTALLED, running: true, strategy: 'unknown' } });
    await h.waitText(page, 'zapret-strategy-name', 'Обычный (рекомендуется)'); // the first of the list
    assert.strictEqual(await h.text(page, 'zapret-strategy-sub'), 'Если Discord не работает — попробуйте другой вариант');

    await show({ zapret: INSTALLED });
    await h.waitText(page, 'zapret-strategy-name', 'Альтернативный');
    await page.click('#zapret-strategy-row');
    await h.waitSheet(page, 'Способ обхода');
    assert.deepStrictEqual(await h.sheetRows(page), [
      { title: 'Обычный (рекомендуется)', sub: 'Начните с него', tag: '', checked: false, button: true },
      { title: 'Альтернативный', sub: '', tag: '', checked: true, button: true },
      { title: 'Подмена TLS', sub: '', tag: '', checked: false, button: true },
    ]);
    await page.locator('#region-list .region', { hasText: 'Подмена TLS' }).click();
    assert.deepStrictEqual((await env.server.script.waitForCalls('SetZapretStrategy'))[0].args, ['fake-tls']);
    await h.waitSheetClosed(page);
    await h.closePage(page);
  });

  test('the update card: install, update, and the progress bar with its unknown size', async () => {
    page = await h.openPage(env.browser, env.server);
    const card = () => page.evaluate(() => {
      const bar = document.getElementById('zapret-progress-bar');
      const progress = !document.getElementById('zapret-progress').classList.contains('hidden');
      return {
        title: document.getElementById('zapret-update-title').textContent,
        sub: document.getElementById('zapret-update-sub').textContent,
        button: document.getElementById('zapret-update-run').textContent,
        disabled: document.getElementById('zapret-update-run').disabled,
        progress,
        indeterminate: progress && bar.classList.contains('indeterminate'),
        width: progress ? bar.style.width : null,
      };
    });

    await show({ zapret: INSTALLED });
    assert.strictEqual(await h.isShown(page, 'zapret-update'), false);

    await show({ zapret: { install_available: true, latest: '1.9.0', strategies: [] } });
    await h.waitShown(page, 'zapret-update');
    assert.deepStrictEqual(await card(), {
      title: 'Обход DPI не установлен',
      sub: 'Скачаем версию 1.9.0 и поставим — интернет нужен только на время загрузки',
      button: 'Установить', disabled: false, progress: false, indeterminate: false, width: null,
    });
    await page.click('#zapret-update-run');
    await env.server.script.waitForCalls('UpdateZapret');

    await show({ zapret: { install_available: true, latest: '1.9.0', updating: true, update_progress: -1 } });
    assert.deepStrictEqual(await card(), {
      title: 'Ставим обход', sub: 'Скачиваем с GitHub, это займёт меньше минуты',
      button: 'Ставим…', disabled: true, progress: true, indeterminate: true, width: '',
    });
    assert.strictEqual(await page.$eval('#zapret-progress-bar', (el) => getComputedStyle(el).animationName), 'indeterminate');
    // Without motion (the tests' default) an unknown amount fills the track faintly, not a third of it.
    assert.deepStrictEqual(await page.$eval('#zapret-progress-bar', (el) => ({
      full: Math.abs(el.getBoundingClientRect().width - el.parentElement.getBoundingClientRect().width) < 1,
      faint: Number(getComputedStyle(el).opacity) < 1,
    })), { full: true, faint: true });

    // Updating before the release was known: with nothing installed, still the first install.
    await show({ zapret: { updating: true, update_progress: -1 } });
    assert.deepStrictEqual(await card(), {
      title: 'Ставим обход', sub: 'Скачиваем с GitHub, это займёт меньше минуты',
      button: 'Ставим…', disabled: true, progress: true, indeterminate: true, width: '',
    });

    await show({ zapret: { ...INSTALLED, update_available: true, latest: '1.9.0', updating: true, update_progress: 0.42 } });
    assert.deepStrictEqual(await card(), {
      title: 'Обновляем обход', sub: 'Скачиваем с GitHub, это займёт меньше минуты',
      button: 'Обновляем…', disabled: true, progress: true, indeterminate: false, width: '42%',
    });

    await show({ zapret: { ...INSTALLED, update_available: true, latest: '1.9.0', update_progress: 1 } });
    assert.deepStrictEqual(await card(), {
      title: 'Вышла версия 1.9.0',
      sub: 'У вас 1.8.2. Обновления выходят часто — в них новые обходы блокировок',
      button: 'Обновить', disabled: false, progress: false, indeterminate: false, width: null,
    });
    await page.click('#zapret-update-run');
    await env.server.script.waitForCalls('UpdateZapret', 2);
    await h.closePage(page);
  });
});
