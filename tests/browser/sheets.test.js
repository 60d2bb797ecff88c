// The bottom sheet and everything shown in it: the menu with its toggles and the two-step wipe,
// regions, transports, devices; focus handling and late answers.
'use strict';

const { describe, test } = require('node:test');
const assert = require('assert');
const h = require('./support/harness');

const MENU_TITLES = ['Устройства', 'Запускать при входе в систему', 'Блокировать трафик при обрыве', 'Наш сайт',
  'Написать в поддержку', 'Показать журнал', 'Удалить мои данные'];

const WIPE_WARNING = 'Нажмите «Удалить мои данные» ещё раз, чтобы подтвердить. ' +
  'Вход, настройки и журнал будут стёрты, приложение закроется.';

function focusedRow(page) {
  return page.evaluate(() => Array.prototype.indexOf.call(
    document.querySelectorAll('#region-list .region'), document.activeElement));
}

describe('sheets', () => {
  const env = h.useServerAndBrowser(() => h.signedIn());

  async function openMenu(page) {
    await page.click('#menu-button');
    await h.waitSheet(page, 'Меню');
  }

  async function clickRow(page, title) {
    await page.locator('#region-list .region', { hasText: title }).first().click();
  }

  test('the seven menu rows and their sub-lines follow the State', async () => {
    await env.server.script.setState(h.signedIn({ autostart: false, block_on_drop: true }));
    const page = await h.openPage(env.browser, env.server);
    await openMenu(page);
    let rows = await h.sheetRows(page);
    assert.deepStrictEqual(rows.map((r) => r.title), MENU_TITLES);
    assert.deepStrictEqual(rows.map((r) => r.sub), [
      'Кто занимает места аккаунта',
      'Выключено · приложение придётся запускать самому',
      'Включено · пока соединение восстанавливается, наружу не идёт ничего',
      'Тарифы, кабинет, инструкции',
      'Откроем Telegram',
      'Папка с журналом. В нём могут быть адреса сайтов',
      'Сотрёт вход и настройки с этого компьютера',
    ]);
    assert.ok(rows.every((r) => r.button));
    assert.strictEqual(await page.$eval('#region-list .region:last-of-type .region-title', (el) => getComputedStyle(el).color),
      'rgb(239, 93, 84)', 'the wipe row is red');
    // Focus goes into the sheet; Escape closes it and gives the focus back to the menu button.
    assert.strictEqual(await focusedRow(page), 0);
    await page.keyboard.press('Escape');
    await h.waitSheetClosed(page);
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'menu-button');

    await env.server.script.setState(h.signedIn({ autostart: true, block_on_drop: false }));
    await page.waitForFunction(() => window.VantrelVPN.state().autostart === true);
    await openMenu(page);
    rows = await h.sheetRows(page);
    assert.strictEqual(rows[1].sub, 'Включено · окно откроется свёрнутым в значок');
    assert.strictEqual(rows[2].sub, 'Выключено · при обрыве трафик пойдёт мимо туннеля, пока связь не вернётся');
    await page.keyboard.press('Escape');

    await env.server.script.setState(h.signedIn({ autostart: true, foreign_profile: true }));
    await page.waitForFunction(() => window.VantrelVPN.state().foreign_profile === true);
    await openMenu(page);
    rows = await h.sheetRows(page);
    assert.strictEqual(rows[1].sub, 'Недоступно · права выданы другой учётной записи Windows');
    assert.deepStrictEqual(await page.evaluate(() => window.VantrelVPN.menuRows().map((r) => r.title)), MENU_TITLES);
    // With a foreign profile the toggle only explains itself.
    await clickRow(page, 'Запускать при входе в систему');
    await h.waitText(page, 'notice-text', 'Автозапуск настраивается для той учётной записи Windows, ' +
      'под которой запущено приложение. Сейчас это другая учётная запись, поэтому настройка не сохранится.');
    assert.deepStrictEqual(await env.server.script.calls('SetAutostart'), []);
    await h.closePage(page);
  });

  test('menu toggles send the negation, redraw and keep the focus on their row', async () => {
    await env.server.script.setState(h.signedIn({ autostart: false, block_on_drop: true }));
    const page = await h.openPage(env.browser, env.server);
    await openMenu(page);

    await env.server.script.op('SetBlockOnDrop', { state: h.signedIn({ autostart: false, block_on_drop: false }) });
    await clickRow(page, 'Блокировать трафик при обрыве');
    assert.deepStrictEqual((await env.server.script.waitForCalls('SetBlockOnDrop'))[0].args, [false]);
    await h.waitUntil(page, () => document.querySelectorAll('#region-list .region-sub')[2]?.textContent ===
      'Выключено · при обрыве трафик пойдёт мимо туннеля, пока связь не вернётся');
    await h.waitSheet(page, 'Меню');
    assert.strictEqual(await focusedRow(page), 2);

    await env.server.script.op('SetAutostart', { state: h.signedIn({ autostart: true, block_on_drop: false }) });
    await page.keyboard.press('Shift+Tab'); // row 1
    assert.strictEqual(await focusedRow(page), 1);
    await page.keyboard.press('Enter');
    assert.deepStrictEqual((await env.server.script.waitForCalls('SetAutostart'))[0].args, [true]);
    await h.waitUntil(page, () => document.querySelectorAll('#region-list .region-sub')[1]?.textContent ===
      'Включено · окно откроется свёрнутым в значок');
    assert.strictEqual(await focusedRow(page), 1);

    // A failed autostart change is said in the menu.
    await env.server.script.op('SetAutostart', { error: { status: 400, code: '', human: 'нет доступа к разделу автозапуска' } });
    await clickRow(page, 'Запускать при входе в систему');
    await env.server.script.waitForCalls('SetAutostart', 2);
    await h.waitUntil(page, () => Array.from(document.querySelectorAll('#region-list .sheet-note'))
      .some((n) => n.textContent === 'Не удалось изменить автозапуск: нет доступа к разделу автозапуска'));
    assert.strictEqual(await focusedRow(page), 1);
    assert.deepStrictEqual((await env.server.script.calls('SetAutostart'))[1].args, [false]);
    await h.closePage(page);
  });

  test('the wipe takes two presses within the window; a failure is said and nothing quits', async () => {
    const page = await h.openPage(env.browser, env.server, { timing: { wipeConfirmMs: 1500 } });
    await openMenu(page);
    await clickRow(page, 'Удалить мои данные');
    await h.waitUntil(page, (warning) => Array.from(document.querySelectorAll('#region-list .sheet-note.warn'))
      .some((n) => n.textContent === warning), WIPE_WARNING);
    assert.strictEqual(await focusedRow(page), 6);
    assert.deepStrictEqual(await env.server.script.calls('WipeData'), []);

    // After the window, a press only arms it again. Nothing on the page marks the expiry, so wait it out.
    await page.waitForTimeout(2500);
    await clickRow(page, 'Удалить мои данные');
    await h.waitSheet(page, 'Меню');
    assert.deepStrictEqual(await h.sheetNotes(page), [WIPE_WARNING]);
    assert.deepStrictEqual(await env.server.script.calls('WipeData'), []);

    await env.server.script.op('WipeData', { error: { status: 400, code: '', human: 'store: не удалось удалить папку настроек' } });
    await clickRow(page, 'Удалить мои данные');
    await env.server.script.waitForCalls('WipeData');
    const failure = 'Данные удалить НЕ удалось: store: не удалось удалить папку настроек. ' +
      'Файлы остались в папке приложения — откройте «Показать журнал» и удалите её вручную.';
    await h.waitUntil(page, (failure) => Array.from(document.querySelectorAll('#region-list .sheet-note'))
      .some((n) => n.textContent === failure), failure);
    assert.strictEqual(await focusedRow(page), 6);
    assert.strictEqual((await env.server.script.flags()).quit_requested, false);

    await env.server.script.op('WipeData', {});
    await clickRow(page, 'Удалить мои данные');
    await h.waitUntil(page, (warning) => Array.from(document.querySelectorAll('#region-list .sheet-note'))
      .some((n) => n.textContent === warning), WIPE_WARNING);
    await clickRow(page, 'Удалить мои данные');
    await env.server.script.waitForCalls('WipeData', 2);
    await h.eventually(async () => (await env.server.script.flags()).quit_requested);
    await h.closePage(page);
  });

  test('menu links open by name; a failure is never silent', async () => {
    const page = await h.openPage(env.browser, env.server);
    for (const [title, target] of [['Наш сайт', 'site'], ['Написать в поддержку', 'support'], ['Показать журнал', 'logs']]) {
      await openMenu(page);
      await clickRow(page, title);
      const calls = await env.server.script.waitForCalls('OpenLink', ['site', 'support', 'logs'].indexOf(target) + 1);
      assert.deepStrictEqual(calls[calls.length - 1].args, [target]);
      await h.waitSheetClosed(page);
    }
    await env.server.script.op('OpenLink', { error: { status: 400, code: '', human: 'не удалось открыть браузер' } });
    await openMenu(page);
    await clickRow(page, 'Наш сайт');
    await h.waitText(page, 'notice-text', 'Не удалось открыть ссылку: не удалось открыть браузер');

    // From inside an open sheet the note goes into the sheet.
    await page.evaluate(() => window.VantrelVPN.openSheet('Проверка', [
      { title: 'Оставить открытым', sub: '', selected: false, action: () => {} }]));
    await h.waitSheet(page, 'Проверка');
    // The sheet covers the row, so the press comes from the script.
    await page.evaluate(() => document.getElementById('plan-row').click());
    await h.waitUntil(page, () => Array.from(document.querySelectorAll('#region-list .sheet-note'))
      .some((n) => n.textContent === 'Не удалось открыть: не удалось открыть браузер'));
    await h.closePage(page);
  });

  test('regions: the list, the Premium tag, the choice, and the note when the list fails', async () => {
    await env.server.script.op('Regions', { result: [
      { id: 'de', name: 'Германия', country_code: 'DE', free_enabled: true, premium_enabled: true, enabled: true },
      { id: 'nl', name: 'Нидерланды', country_code: 'NL', free_enabled: false, premium_enabled: true, enabled: true },
      { id: 'off', name: 'Выключенный', country_code: 'XX', free_enabled: true, premium_enabled: true, enabled: false },
      { id: 'fi', name: '', country_code: 'FI', free_enabled: true, premium_enabled: true, enabled: true },
    ] });
    await env.server.script.setState(h.signedIn({ region_id: 'nl', auto_region: false }));
    const page = await h.openPage(env.browser, env.server);
    await env.server.script.waitForCalls('Regions');
    await h.waitText(page, 'region-name', 'Нидерланды');
    await page.click('#region-row');
    await h.waitSheet(page, 'Регион подключения');
    assert.deepStrictEqual(await h.sheetRows(page), [
      { title: 'Автоматически', sub: 'Подберём ближайший доступный', tag: '', checked: false, button: true },
      { title: 'Германия', sub: '', tag: '', checked: false, button: true },
      { title: 'Нидерланды', sub: '', tag: 'Premium', checked: true, button: true },
      { title: 'fi', sub: '', tag: '', checked: false, button: true },
    ]);
    assert.deepStrictEqual(await h.sheetNotes(page), []);

    await env.server.script.op('SetRegion', { state: h.signedIn({ region_id: 'de', auto_region: false }) });
    await clickRow(page, 'Германия');
    assert.deepStrictEqual((await env.server.script.waitForCalls('SetRegion'))[0].args, ['de']);
    await h.waitText(page, 'region-name', 'Германия');
    await h.waitSheetClosed(page);
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'region-row');

    // A premium account sees no tags; "Автоматически" carries the check without a manual choice.
    await env.server.script.setState(h.signedIn({ premium: true, region_id: 'de', auto_region: true }));
    await page.waitForFunction(() => window.VantrelVPN.state().premium === true);
    await page.click('#region-row');
    await h.waitSheet(page, 'Регион подключения');
    const rows = await h.sheetRows(page);
    assert.deepStrictEqual(rows.map((r) => [r.title, r.tag, r.checked]),
      [['Автоматически', '', true], ['Германия', '', false], ['Нидерланды', '', false], ['fi', '', false]]);
    await clickRow(page, 'Автоматически');
    assert.deepStrictEqual((await env.server.script.waitForCalls('SetRegion', 2))[1].args, ['']);
    await h.closePage(page);

    // The list fails: "Автоматически" stays usable and the sheet says why.
    await env.server.script.reset();
    await env.server.script.setState(h.signedIn());
    await env.server.script.op('Regions', { error: { status: 503, code: '', human: 'Сервер недоступен. Проверьте интернет и попробуйте ещё раз.' } });
    const failing = await h.openPage(env.browser, env.server);
    await env.server.script.waitForCalls('Regions');
    await failing.click('#region-row');
    await h.waitSheet(failing, 'Регион подключения');
    await h.waitUntil(failing, () => Array.from(document.querySelectorAll('#region-list .sheet-note'))
      .some((n) => n.textContent === 'Список регионов не загрузился: Сервер недоступен. Проверьте интернет и попробуйте ещё раз.'));
    assert.deepStrictEqual((await h.sheetRows(failing)).map((r) => r.title), ['Автоматически']);
    await clickRow(failing, 'Автоматически');
    assert.deepStrictEqual((await env.server.script.waitForCalls('SetRegion'))[0].args, ['']);
    await h.closePage(failing);

    // Every entry disabled: only "Автоматически" and the loading note.
    await env.server.script.reset();
    await env.server.script.setState(h.signedIn());
    await env.server.script.op('Regions', { result: [{ id: 'de', name: 'Германия', enabled: false }] });
    const empty = await h.openPage(env.browser, env.server);
    await env.server.script.waitForCalls('Regions');
    await empty.click('#region-row');
    await h.waitSheet(empty, 'Регион подключения');
    await env.server.script.waitForCalls('Regions', 2);
    await h.waitUntil(empty, () => document.querySelectorAll('#region-list .sheet-note').length === 1);
    assert.deepStrictEqual((await h.sheetRows(empty)).map((r) => r.title), ['Автоматически']);
    assert.deepStrictEqual(await h.sheetNotes(empty), ['Загружаем список регионов…']);
    await h.closePage(empty);
  });

  test('transports: three choices with the check mark; the focus stays inside the sheet', async () => {
    await env.server.script.setState(h.signedIn({ transport_choice: 'vless' }));
    const page = await h.openPage(env.browser, env.server);
    await page.focus('#transport-row');
    await page.keyboard.press('Enter');
    await h.waitSheet(page, 'Протокол подключения');
    assert.deepStrictEqual(await h.sheetRows(page), [
      { title: 'Автоматически', sub: 'Подберём под вашу сеть', tag: '', checked: false, button: true },
      { title: 'VLESS', sub: 'Для сайтов, видео и всего остального', tag: '', checked: true, button: true },
      { title: 'Hysteria2', sub: 'Быстрее в играх, Discord и звонках — меньше задержка', tag: '', checked: false, button: true },
    ]);
    const seen = [];
    for (let i = 0; i < 4; i++) {
      seen.push(await focusedRow(page));
      await page.keyboard.press('Tab');
    }
    assert.deepStrictEqual(seen, [0, 1, 2, 0]);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    assert.strictEqual(await focusedRow(page), 2);

    // A click on the dimmed area closes the sheet and the focus returns to the row.
    await page.mouse.click(210, 40);
    await h.waitSheetClosed(page);
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'transport-row');

    await env.server.script.op('SetTransport', { state: h.signedIn({ transport_choice: 'hysteria2' }) });
    await page.click('#transport-row');
    await h.waitSheet(page, 'Протокол подключения');
    await clickRow(page, 'Hysteria2');
    assert.deepStrictEqual((await env.server.script.waitForCalls('SetTransport'))[0].args, ['hysteria2']);
    await h.waitText(page, 'transport-name', 'Hysteria2');
    await h.closePage(page);
  });

  test('devices: rows, this device, revoking, and the notes for failures and an empty list', async () => {
    const devices = [
      { id: 'd1', name: 'Рабочий ноутбук (Windows)', platform: 'windows', app_version: '1.6.4', last_seen_at: '2026-03-05T12:00:00Z', current: true },
      { id: 'd2', name: 'Pixel', platform: 'Android', app_version: '2.0', last_seen_at: '2026-11-20T12:30:00.123Z', current: false },
      { id: 'd3', name: '', platform: 'ios', app_version: '', last_seen_at: '2026-02-10T12:00:00Z', current: false },
      { id: 'd4', name: 'Телевизор', platform: 'tizen', app_version: '', last_seen_at: '2026-08-01T12:00:00Z', current: false },
      { id: 'd5', name: 'Браузер', platform: 'web', app_version: '', last_seen_at: '2026-01-01T12:00:00+03:00', current: false },
      { id: 'd6', name: 'MacBook', platform: 'macOS', app_version: '', last_seen_at: '2026-07-15T12:00:00Z', current: false },
    ];
    await env.server.script.op('Devices', { result: devices, delay_ms: 300 });
    const page = await h.openPage(env.browser, env.server);
    await openMenu(page);
    await clickRow(page, 'Устройства');
    await h.waitSheet(page, 'Устройства');
    await h.waitUntil(page, () => document.querySelector('#region-list .sheet-note')?.textContent === 'Загружаем список устройств…');
    await h.waitUntil(page, () => document.querySelectorAll('#region-list .region').length === 6);
    const rows = await h.sheetRows(page);
    assert.deepStrictEqual(rows.map((r) => [r.title, r.sub, r.tag, r.button]), [
      ['Рабочий ноутбук (Windows)', 'Windows · был(о) 5 марта', 'Это устройство', false],
      ['Pixel', 'Android · был(о) 20 ноября', '', false],
      ['Без имени', 'iPhone · был(о) 10 февраля', '', false],
      ['Телевизор', 'tizen · был(о) 1 августа', '', false],
      ['Браузер', 'Веб · был(о) 1 января', '', false],
      ['MacBook', 'Mac · был(о) 15 июля', '', false],
    ]);
    const buttons = await page.$$eval('#region-list .small-button', (els) => els.map((b) => b.textContent));
    assert.deepStrictEqual(buttons, ['Отвязать', 'Отвязать', 'Отвязать', 'Отвязать', 'Отвязать']);

    await env.server.script.op('RevokeDevice', { error: { status: 404, code: 'not_found', human: 'Сервер отклонил запрос. Попробуйте позже.' } });
    const pixel = page.locator('#region-list .region', { hasText: 'Pixel' }).locator('.small-button');
    await pixel.click();
    assert.deepStrictEqual((await env.server.script.waitForCalls('RevokeDevice'))[0].args, ['d2']);
    await h.waitUntil(page, () => Array.from(document.querySelectorAll('#region-list .sheet-note.warn'))
      .some((n) => n.textContent === 'Сервер отклонил запрос. Попробуйте позже.'));
    assert.strictEqual(await pixel.textContent(), 'Отвязать');
    assert.strictEqual(await pixel.isDisabled(), false);

    await env.server.script.op('RevokeDevice', { delay_ms: 300 });
    await env.server.script.op('Devices', { result: devices.filter((d) => d.id !== 'd2') });
    await pixel.click();
    await h.waitUntil(page, () => Array.from(document.querySelectorAll('#region-list .small-button'))
      .some((b) => b.textContent === 'Отвязываем…' && b.disabled));
    await env.server.script.waitForCalls('RevokeDevice', 2);
    await h.waitUntil(page, () => document.querySelectorAll('#region-list .region').length === 5);
    assert.ok(!(await h.sheetRows(page)).some((r) => r.title === 'Pixel'));
    await page.keyboard.press('Escape');
    await h.waitSheetClosed(page);

    // Only this device: no buttons, so the focus goes to the panel itself.
    await env.server.script.op('Devices', { result: [devices[0]] });
    await openMenu(page);
    await clickRow(page, 'Устройства');
    await h.waitUntil(page, () => document.querySelectorAll('#region-list .region').length === 1);
    assert.strictEqual(await page.evaluate(() => document.activeElement.classList.contains('sheet-panel')), true);
    await page.keyboard.press('Tab');
    assert.strictEqual(await page.evaluate(() => document.activeElement.classList.contains('sheet-panel')), true);
    await page.keyboard.press('Escape');

    await env.server.script.op('Devices', { result: [] });
    await openMenu(page);
    await clickRow(page, 'Устройства');
    await h.waitUntil(page, () => document.querySelector('#region-list .sheet-note')?.textContent === 'Активных устройств нет.');
    await page.keyboard.press('Escape');

    await env.server.script.op('Devices', { error: { status: 401, code: 'unauthorized', human: 'Сессия недействительна. Войдите в аккаунт заново.' } });
    await openMenu(page);
    await clickRow(page, 'Устройства');
    await h.waitUntil(page, () => document.querySelector('#region-list .sheet-note')?.textContent ===
      'Не удалось загрузить список: Сессия недействительна. Войдите в аккаунт заново.');
    await h.closePage(page);
  });

  test('a late answer for a closed sheet never fills another one', async () => {
    await env.server.script.setState(h.signedIn({ region_id: 'de', auto_region: false }));
    await env.server.script.op('Regions', { result: [] });
    const page = await h.openPage(env.browser, env.server);
    await env.server.script.waitForCalls('Regions');
    await env.server.script.op('Regions', {
      result: [{ id: 'de', name: 'Германия', enabled: true, free_enabled: true }], delay_ms: 1500,
    });
    await env.server.script.op('Devices', { result: [{ id: 'd1', name: 'Этот', platform: 'windows', current: true }] });

    await page.click('#region-row');
    await h.waitSheet(page, 'Регион подключения');
    await page.keyboard.press('Escape');
    await h.waitSheetClosed(page);
    await openMenu(page);
    await clickRow(page, 'Устройства');
    await h.waitUntil(page, () => document.querySelectorAll('#region-list .region').length === 1);
    // The late answer lands: the region row learns the name, the devices sheet stays as it is.
    await env.server.script.waitForCalls('Regions', 2);
    await h.waitText(page, 'region-name', 'Германия');
    assert.deepStrictEqual((await h.sheetRows(page)).map((r) => r.title), ['Этот']);
    assert.strictEqual(await h.text(page, 'sheet-title'), 'Устройства');
    await h.closePage(page);
  });
});
