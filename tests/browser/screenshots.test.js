// Pictures of the main screens for people to look at; saved under the build folder
// (VANTREL_SCREENSHOT_DIR), one PNG per screen.
'use strict';

const { describe, test } = require('node:test');
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const h = require('./support/harness');

const GB = 1073741824;

// The core's own sentence for a connect or bypass start without administrator rights.
const ELEVATION_MESSAGE = 'Нажмите «Перезапустить от администратора» — Windows попросит подтверждение.';
const FREE_QUOTA = { quota_total: GB, quota_used: 322122547, quota_left: 751619277 };
const STRATEGIES = [
  { id: 'general', title: 'Обычный', recommended: true },
  { id: 'alt', title: 'Альтернативный', recommended: false },
];
const INSTALLED = { available: true, version: '1.8.2', latest: '1.8.2', strategy: 'general', strategies: STRATEGIES };

// Long states must fit the design size and the smallest height the window is drawn for. An
// `act` (page, script) brings the page into the state after it is shown.
function atBothHeights(name, state, act) {
  return [[name, { act }, state], [name + '-690', { height: 690, act }, state]];
}

// A link that fails to open while the bypass screen is in view.
async function failLink(page, script) {
  await script.op('OpenLink', { error: { status: 400, code: '', human: 'не удалось открыть браузер' } });
  await page.click('#policy-action');
  await h.waitOnScreen(page, 'Не удалось открыть ссылку: не удалось открыть браузер');
}

const SCREENS = [
  ['signed-out', {}, { status: 'signed_out', elevated: false }],
  ['connected', {}, h.signedIn({
    status: 'connected', quota_total: GB, quota_used: 322122547, quota_left: 751619277, speed_down: 2516582,
    speed_up: 184320, uptime_secs: 4523, session_down: 231735808, session_up: 18874368, region_id: 'de', level: 2,
    transport: 'vless', device_limit: 0,
  })],
  ['connected-690', { height: 690 }, h.signedIn({
    status: 'connected', premium: true, premium_until: '2026-12-31T12:00:00Z', device_limit: 5, devices_used: 2,
    region_id: 'nl', auto_region: false, level: 1, transport: 'hysteria2', transport_choice: 'hysteria2',
    uptime_secs: 61, session_down: 5242880, session_up: 1048576, speed_down: 52428, speed_up: 10240,
    update_available: true, update_url: 'https://example.com/download',
  })],
  ['quota-exhausted', {}, h.signedIn({
    quota_total: GB, quota_used: GB, quota_left: 0, error_code: 'free_quota_exhausted',
    message: 'Бесплатный гигабайт закончился. Оформите Premium, чтобы продолжить.',
  })],
  ['bypass', {}, h.signedIn({
    mode: 'zapret',
    zapret: {
      available: true, running: true, version: '1.8.2', latest: '1.9.0', update_available: true, updating: true,
      update_progress: -1, strategy: 'general',
      strategies: [{ id: 'general', title: 'Обычный', recommended: true }, { id: 'alt', title: 'Альтернативный', recommended: false }],
    },
  })],
  // The first connect without administrator rights.
  ...atBothHeights('elevation-required', h.signedIn({
    ...FREE_QUOTA, elevated: false, error_code: 'elevation_required', message: ELEVATION_MESSAGE,
  })),
  // A connect refused because the build is too old; the policy says so as well.
  ...atBothHeights('update-required', h.signedIn({
    ...FREE_QUOTA, update_required: true, update_url: 'https://vantrel.example/download',
    error_code: 'update_required', message: 'Эта сборка больше не поддерживается.',
    details: 'update_required (HTTP 0): версия устарела',
  })),
  // Every level failed: the details line names each attempt.
  ...atBothHeights('connect-failed', h.signedIn({
    ...FREE_QUOTA, update_available: true, update_url: 'https://vantrel.example/download',
    message: 'Не удалось подключиться ни к одному серверу. Проверьте интернет и попробуйте ещё раз.',
    details: 'уровень 1: туннель поднялся, но не пропускает трафик: проверка связности: ядро ответило 502 вместо сервера; ' +
      'уровень 2: туннель поднялся, но не пропускает трафик: context deadline exceeded; ' +
      'уровень 3: vpn: уровень 3 hysteria2 без пароля',
  })),
  // A chosen transport the region does not offer, under a service notice.
  ...atBothHeights('transport-unavailable', h.signedIn({
    ...FREE_QUOTA, transport_choice: 'hysteria2', notice: 'Плановые работы сегодня с 02:00 до 04:00 по Москве: возможны кратковременные обрывы.',
    notice_level: 'warning', error_code: 'transport_not_supported',
    message: 'Сервер не предлагает Hysteria2 для этого региона. Вернитесь к «Автоматически» в строке протокола.',
  })),
  // A revoked device under a warning of the service; the backend's own words as details.
  ...atBothHeights('device-revoked', h.signedIn({
    ...FREE_QUOTA, notice: 'Сервис частично недоступен: часть регионов отключена на время работ.', notice_level: 'warning',
    error_code: 'device_revoked', message: 'Это устройство отключено от аккаунта. Войдите заново.',
    details: 'device_revoked (HTTP 403): device was revoked by the account owner',
  })),
  // Reconnecting after a loss, traffic held closed.
  ...atBothHeights('reconnecting', h.signedIn({
    ...FREE_QUOTA, status: 'connecting', reconnecting: true, error_code: 'reconnecting',
    message: 'Соединение потеряно. Восстанавливаем… (попытка 3)', update_available: true,
    update_url: 'https://vantrel.example/download',
  })),
  // Reconnecting for more than two minutes: traffic released, and the person is told why.
  ...atBothHeights('reconnecting-released', h.signedIn({
    ...FREE_QUOTA, status: 'connecting', reconnecting: true, error_code: 'reconnecting',
    message: 'Соединение потеряно. Восстанавливаем… (попытка 6) ' +
      'Трафик разблокирован: связь не вернулась, и компьютер не должен остаться без интернета.',
  })),
  // The quarantine could not be started after a loss: traffic flows outside the tunnel meanwhile.
  ...atBothHeights('quarantine-failed', h.signedIn({
    ...FREE_QUOTA, status: 'connecting', reconnecting: true, error_code: 'reconnecting',
    message: 'Соединение потеряно. Восстанавливаем… Трафик закрыть не удалось.',
    details: 'vpn: не удалось поднять туннель: ядро завершилось: код выхода 1',
  })),
  // Bypass mode in a window without administrator rights, after a start was refused.
  ...atBothHeights('bypass-not-elevated', h.signedIn({
    mode: 'zapret', elevated: false, error_code: 'elevation_required', message: ELEVATION_MESSAGE, zapret: INSTALLED,
  })),
  // Bypass mode before the first install, without administrator rights, with the update hint.
  ...atBothHeights('bypass-not-installed', h.signedIn({
    mode: 'zapret', elevated: false, update_available: true, update_url: 'https://vantrel.example/download',
    zapret: { install_available: true, latest: '1.9.0', strategies: STRATEGIES },
  })),
  ...atBothHeights('bypass-local-notice', h.signedIn({
    mode: 'zapret', elevated: false, update_available: true, update_url: 'https://vantrel.example/download',
    zapret: { install_available: true, latest: '1.9.0', strategies: STRATEGIES },
  }), failLink),
  // A failed bypass start with the engine's own words.
  ...atBothHeights('bypass-failed', h.signedIn({
    mode: 'zapret', error_code: 'zapret_failed',
    message: 'Движок обхода не запустился — скорее всего его удалил антивирус. Проверьте карантин.',
    details: 'zapret: winws.exe не найден — возможно, его удалил антивирус',
    zapret: { ...INSTALLED, update_available: true, latest: '1.9.0' },
  })),
];

describe('screenshots', () => {
  const env = h.useServerAndBrowser();

  for (const [name, options, state] of SCREENS) {
    test(name, async () => {
      await env.server.script.reset();
      await env.server.script.op('Regions', { result: [
        { id: 'de', name: 'Германия', enabled: true, free_enabled: true },
        { id: 'nl', name: 'Нидерланды', enabled: true, free_enabled: false },
      ] });
      await env.server.script.setState(state);
      const page = await h.openPage(env.browser, env.server, options);
      await h.waitShown(page, state.status === 'signed_out' ? 'screen-login' : state.mode === 'zapret' ? 'screen-zapret' : 'screen-main');
      if (state.status !== 'signed_out') await env.server.script.waitForCalls('Regions');
      if (options.act) await options.act(page, env.server.script);
      await page.evaluate(() => document.fonts.ready);
      // Taken first, so that a screen cut off at the bottom can be looked at too.
      const file = path.join(h.screenshotDir(), name + '.png');
      await page.screenshot({ path: file });
      assert.ok(fs.statSync(file).size > 0);
      // Nothing may be cut off at the bottom of the window.
      const overflow = await page.$eval('.app', (el) => el.scrollHeight - el.clientHeight);
      assert.ok(overflow <= 0, `${name}: the content is ${overflow} px taller than the window`);
      await h.closePage(page);
    });
  }

  test('menu sheet', async () => {
    await env.server.script.reset();
    await env.server.script.setState(h.signedIn({ autostart: true }));
    const page = await h.openPage(env.browser, env.server);
    await page.click('#menu-button');
    await h.waitSheet(page, 'Меню');
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(h.screenshotDir(), 'menu.png') });
    await h.closePage(page);
  });
});
