// The tunnel screen: what every State frame draws, and what its buttons send.
'use strict';

const { describe, test } = require('node:test');
const assert = require('assert');
const h = require('./support/harness');

const TONE_RGB = {
  off: 'rgb(91, 106, 126)',
  blue: 'rgb(30, 155, 255)',
  green: 'rgb(52, 209, 127)',
  amber: 'rgb(232, 155, 60)',
  red: 'rgb(239, 93, 84)',
};

const GB = 1073741824;

// Everything the state block shows at once.
function stateBlock(page) {
  return page.evaluate(() => ({
    title: document.getElementById('state-title').textContent,
    sub: document.getElementById('state-sub').textContent,
    tone: document.body.dataset.tone,
    toneColour: getComputedStyle(document.getElementById('state-title')).color,
    busy: document.body.classList.contains('busy'),
    idle: document.body.classList.contains('idle'),
    connected: document.body.classList.contains('connected'),
    orbDisabled: document.getElementById('orb').disabled,
    orbName: document.getElementById('orb').getAttribute('aria-label'),
    api: window.VantrelVPN.state().api_host,
  }));
}

describe('main screen', () => {
  const env = h.useServerAndBrowser(() => h.signedIn());
  let page;
  // Each frame carries a fresh api_host, so a test can wait until exactly that frame is drawn.
  let frame = 0;
  async function show(patch) {
    const marker = 'frame-' + ++frame;
    await env.server.script.setState(h.signedIn({ ...patch, api_host: marker }));
    await page.waitForFunction((m) => window.VantrelVPN.state().api_host === m, marker);
  }


  test('every row of the connection copy: title, sub-line, tone and flags', async () => {
    page = await h.openPage(env.browser, env.server);
    const rows = [
      [{ status: 'connecting', reconnecting: true }, 'Восстановление…', 'Соединение прервалось, переподключаем', 'amber', 'busy'],
      [{ status: 'connecting', reconnecting: true, error_code: 'reconnecting', message: 'Нет сети. Подключимся, как только она появится.' },
        'Восстановление…', 'Нет сети. Подключимся, как только она появится.', 'amber', 'busy'],
      [{ status: 'connecting', error_code: 'region_switch' }, 'Меняем сервер…', 'Переносим соединение на выбранный регион', 'blue', 'busy'],
      [{ status: 'connecting' }, 'Подключение…', 'Устанавливаем защищённый канал', 'blue', 'busy'],
      [{ status: 'disconnecting' }, 'Отключение…', 'Закрываем защищённый канал', 'blue', 'busy'],
      [{ status: 'connected' }, 'Защищено', 'Ваше соединение зашифровано', 'green', ''],
      [{ error_code: 'free_quota_exhausted' }, 'Квота исчерпана', 'Бесплатный трафик закончился', 'amber', ''],
      [{ error_code: 'elevation_required' }, 'Нужны права администратора', 'Туннель создаёт сетевой адаптер', 'amber', ''],
      [{ error_code: 'device_limit_exceeded' }, 'Все места заняты', 'Отвяжите одно из устройств', 'amber', ''],
      [{ error_code: 'region_not_allowed' }, 'Регион недоступен', 'Этот выход только для Premium', 'amber', ''],
      [{ error_code: 'unauthorized' }, 'Сессия истекла', 'Войдите в аккаунт заново', 'amber', ''],
      [{ error_code: 'tunnel_lost' }, 'Соединение потеряно', 'Сервер перестал отвечать', 'amber', ''],
      [{ error_code: 'device_revoked' }, 'Устройство отключено', 'Войдите в аккаунт заново', 'amber', ''],
      [{ error_code: 'capability_disabled' }, 'Доступ закрыт', 'С этого устройства подключение временно запрещено', 'amber', ''],
      [{ error_code: 'region_switch' }, 'Меняем сервер…', 'Переносим соединение на выбранный регион', 'blue', 'busy'],
      [{ error_code: 'free_tier_disabled' }, 'Нужна подписка', 'Бесплатный доступ сейчас недоступен', 'amber', ''],
      [{ error_code: 'update_required' }, 'Версия устарела', 'Обновите приложение, чтобы продолжить', 'amber', ''],
      [{ error_code: 'transport_not_supported' }, 'Протокол недоступен', 'Сервер не даёт его в этом регионе', 'amber', ''],
      [{ error_code: 'store_write_failed' }, 'Настройки не сохранились', 'Выбор вернётся к прежнему после перезапуска', 'amber', ''],
      [{ error_code: 'zapret_failed' }, 'Обход DPI не запустился', 'Сам туннель этим не задет', 'amber', 'idle'],
      [{ error_code: '' }, 'Отключено', 'Соединение не защищено', 'off', 'idle'],
      [{ error_code: 'tunnel_unsupported' }, 'Ошибка подключения', 'Не удалось установить соединение', 'red', ''],
      [{ error_code: 'some_new_backend_code' }, 'Ошибка подключения', 'Не удалось установить соединение', 'red', ''],
      // The status wins over a stale code, and the first matching row wins.
      [{ status: 'connected', error_code: 'tunnel_lost' }, 'Защищено', 'Ваше соединение зашифровано', 'green', ''],
    ];
    for (const [patch, title, sub, tone, flag] of rows) {
      await show(patch);
      const got = await stateBlock(page);
      const where = JSON.stringify(patch);
      assert.strictEqual(got.title, title, where);
      assert.strictEqual(got.sub, sub, where);
      assert.strictEqual(got.tone, tone, where);
      assert.strictEqual(got.toneColour, TONE_RGB[tone], where);
      assert.strictEqual(got.busy, flag === 'busy', where);
      assert.strictEqual(got.idle, flag === 'idle', where);
      assert.strictEqual(got.connected, patch.status === 'connected', where);
      assert.strictEqual(got.orbDisabled, flag === 'busy', where);
      const name = patch.status === 'connected' ? 'Отключить VPN'
        : flag === 'busy' ? 'Идёт переключение, подождите' : 'Подключить VPN';
      assert.strictEqual(got.orbName, name, where);
      assert.strictEqual(await h.isShown(page, 'cancel-connect'), patch.status === 'connecting', where);
    }
    await h.closePage(page);
  });

  test('the message line, its details and the elevation block', async () => {
    page = await h.openPage(env.browser, env.server);
    const notice = () => page.evaluate(() => ({
      text: document.getElementById('notice-text').textContent,
      className: document.getElementById('notice').className,
      details: document.getElementById('notice-details').classList.contains('hidden')
        ? null : document.getElementById('notice-details').textContent,
    }));

    await show({ error_code: 'tunnel_unsupported', message: 'Этот компьютер не может запустить туннель.', details: 'tun: no driver' });
    assert.deepStrictEqual(await notice(), { text: 'Этот компьютер не может запустить туннель.', className: 'note', details: 'tun: no driver' });

    // Codes that explain themselves with their own button hide the backend's message.
    await show({ error_code: 'device_limit_exceeded', message: 'Занято максимальное число устройств. Освободите место в личном кабинете.' });
    assert.deepStrictEqual(await notice(), { text: '', className: 'note warn hidden', details: null });
    await show({ error_code: 'free_quota_exhausted', message: 'Бесплатный гигабайт закончился. Оформите Premium, чтобы продолжить.' });
    assert.deepStrictEqual(await notice(), { text: '', className: 'note warn hidden', details: null });

    // A message equal to the sub-line is not said twice.
    await show({ status: 'connecting', reconnecting: true, message: 'Соединение потеряно. Восстанавливаем…' });
    assert.strictEqual((await notice()).text, '');

    await show({ error_code: '', message: '', details: 'ignored without a message' });
    assert.deepStrictEqual(await notice(), { text: '', className: 'note hidden', details: null });

    assert.strictEqual(await h.isShown(page, 'notice-action'), false);
    await show({ error_code: 'elevation_required', message: 'Нажмите «Перезапустить от администратора» — Windows попросит подтверждение.' });
    await h.waitShown(page, 'notice-action');
    assert.strictEqual((await notice()).text, 'Нажмите «Перезапустить от администратора» — Windows попросит подтверждение.');
    await page.click('#elevate');
    await h.waitUntil(page, () => document.getElementById('elevate').disabled);
    await h.eventually(async () => (await env.server.script.flags()).elevate_requested);
    assert.deepStrictEqual(await env.server.script.flags(), { quit_requested: true, elevate_requested: true });
    assert.strictEqual(await page.isDisabled('#elevate'), true, 'stays disabled after a successful request');
    await h.closePage(page);
  });

  test('the way-out button for each error code and what it does', async () => {
    page = await h.openPage(env.browser, env.server);
    const cases = [
      [{ error_code: 'free_quota_exhausted' }, 'Оформить Premium'],
      [{ error_code: 'device_limit_exceeded' }, 'Управление устройствами'],
      [{ error_code: 'free_tier_disabled' }, 'Оформить Premium'],
      [{ error_code: 'update_required', update_url: 'https://example.com/download' }, 'Обновить'],
      [{ error_code: 'update_required', update_url: '' }, null],
      [{ error_code: 'transport_not_supported' }, 'Вернуть «Автоматически»'],
      [{ error_code: 'device_revoked' }, 'Войти заново'],
      [{ error_code: 'tunnel_lost' }, null],
      [{ error_code: '' }, null],
    ];
    for (const [patch, label] of cases) {
      await show(patch);
      assert.strictEqual(await h.isShown(page, 'notice-cta'), label !== null, JSON.stringify(patch));
      if (label) assert.strictEqual(await h.text(page, 'notice-cta'), label, JSON.stringify(patch));
    }

    await show({ error_code: 'free_quota_exhausted' });
    await page.click('#notice-cta');
    assert.deepStrictEqual((await env.server.script.waitForCalls('OpenLink'))[0].args, ['premium']);

    await show({ error_code: 'update_required', update_url: 'https://example.com/download' });
    await page.click('#notice-cta');
    assert.deepStrictEqual((await env.server.script.waitForCalls('OpenLink', 2))[1].args, ['update']);

    await show({ error_code: 'transport_not_supported', transport_choice: 'hysteria2' });
    await env.server.script.op('SetTransport', { state: h.signedIn({ transport_choice: '' }) });
    await page.click('#notice-cta');
    assert.deepStrictEqual((await env.server.script.waitForCalls('SetTransport'))[0].args, ['']);
    await h.waitText(page, 'transport-name', 'Автоматически');

    await show({ error_code: 'device_limit_exceeded' });
    await env.server.script.op('Devices', { result: [] });
    await page.click('#notice-cta');
    await h.waitSheet(page, 'Устройства');
    await page.keyboard.press('Escape');
    await h.waitSheetClosed(page);

    await show({ error_code: 'device_revoked' });
    await env.server.script.op('SignOut', { state: { status: 'signed_out' } });
    await page.click('#notice-cta');
    await env.server.script.waitForCalls('SignOut');
    await h.waitShown(page, 'screen-login');
    await h.closePage(page);
  });

  test('the service notice box, from the most urgent down', async () => {
    page = await h.openPage(env.browser, env.server);
    const box = () => page.evaluate(() => ({
      text: document.getElementById('policy-text').textContent,
      className: document.getElementById('policy').className,
      action: !document.getElementById('policy-action').classList.contains('hidden'),
      dismiss: !document.getElementById('policy-dismiss').classList.contains('hidden'),
    }));
    const url = 'https://example.com/download';
    const cases = [
      [{}, { text: '', className: 'note policy hidden', action: false, dismiss: false }],
      [{ update_required: true, update_available: true, notice: 'Плановые работы', update_url: url },
        { text: 'Эта версия больше не поддерживается. Обновите приложение.', className: 'note policy warn', action: true, dismiss: false }],
      [{ update_required: true },
        { text: 'Эта версия больше не поддерживается. Обновите приложение.', className: 'note policy warn', action: false, dismiss: false }],
      [{ notice: 'Плановые работы сегодня ночью', notice_level: 'info', update_available: true, update_url: url },
        { text: 'Плановые работы сегодня ночью', className: 'note policy', action: false, dismiss: false }],
      [{ notice: 'Сервис частично недоступен', notice_level: 'warning' },
        { text: 'Сервис частично недоступен', className: 'note policy warn', action: false, dismiss: false }],
      [{ update_available: true, update_url: url },
        { text: 'Вышла новая версия Vantrel VPN.', className: 'note policy', action: true, dismiss: true }],
      [{ update_available: true },
        { text: 'Вышла новая версия Vantrel VPN.', className: 'note policy', action: false, dismiss: true }],
    ];
    for (const [patch, want] of cases) {
      await show(patch);
      assert.deepStrictEqual(await box(), want, JSON.stringify(patch));
    }

    await show({ update_available: true, update_url: url });
    await page.click('#policy-action');
    assert.deepStrictEqual((await env.server.script.waitForCalls('OpenLink'))[0].args, ['update']);
    await env.server.script.op('DismissUpdateHint', { state: h.signedIn({ update_available: false, update_url: url }) });
    await page.click('#policy-dismiss');
    await env.server.script.waitForCalls('DismissUpdateHint');
    await h.waitShown(page, 'policy', false);

    // Also on the sign-in screen.
    await env.server.script.setState({ status: 'signed_out', update_required: true });
    await h.waitShown(page, 'screen-login');
    await h.waitShown(page, 'policy');
    await h.waitText(page, 'policy-text', 'Эта версия больше не поддерживается. Обновите приложение.');
    await h.closePage(page);
  });

  test('the quota ring and line, the plan row and its links', async () => {
    page = await h.openPage(env.browser, env.server);
    const ring = () => page.evaluate(() => {
      const el = document.getElementById('ring-value');
      const line = document.getElementById('quota-line');
      return {
        offset: Number(el.getAttribute('stroke-dashoffset')),
        colour: getComputedStyle(el).stroke,
        line: line.classList.contains('hidden') ? null : line.textContent,
        bold: line.querySelector('b') ? line.querySelector('b').textContent : null,
        out: line.classList.contains('out'),
      };
    });

    await show({ quota_total: GB, quota_left: GB / 2, quota_used: GB / 2 });
    let got = await ring();
    assert.strictEqual(got.colour, 'rgb(61, 178, 242)');
    assert.ok(Math.abs(got.offset - 146.1) < 0.01, String(got.offset));
    assert.strictEqual(got.line, 'Осталось 512 МБ из 1.0 ГБ');
    assert.strictEqual(got.bold, '512 МБ');

    await show({ quota_total: GB, quota_left: Math.round(GB * 0.05) }); // the State carries whole bytes
    got = await ring();
    assert.strictEqual(got.colour, 'rgb(232, 155, 60)', '5 % left is amber');
    assert.strictEqual(got.line, 'Осталось 51 МБ из 1.0 ГБ');

    await show({ quota_total: GB, quota_left: 0, error_code: 'free_quota_exhausted' });
    got = await ring();
    assert.strictEqual(got.colour, 'rgb(239, 93, 84)', 'nothing left is red');
    assert.ok(Math.abs(got.offset - 292.2) < 0.01);
    assert.strictEqual(got.line, null, 'the title says it already');
    assert.strictEqual(got.out, true);

    await show({ premium: true, quota_total: GB, quota_left: GB / 2 });
    got = await ring();
    assert.ok(Math.abs(got.offset - 292.2) < 0.01, 'premium: the ring is empty');
    assert.strictEqual(got.line, null);

    // The plan row.
    await show({});
    assert.strictEqual(await h.text(page, 'plan-name'), 'Бесплатный доступ');
    assert.strictEqual(await h.text(page, 'plan-sub'), 'Оформить Premium');
    await page.click('#plan-row');
    assert.deepStrictEqual((await env.server.script.waitForCalls('OpenLink'))[0].args, ['premium']);

    await show({ premium: true, premium_until: '2026-03-05T12:00:00Z', device_limit: 5, devices_used: 2 });
    assert.strictEqual(await h.text(page, 'plan-name'), 'Premium · до 5 марта');
    assert.strictEqual(await h.text(page, 'plan-sub'), 'Места: 2 из 5 · Добавить места');
    await page.click('#plan-row');
    assert.deepStrictEqual((await env.server.script.waitForCalls('OpenLink', 2))[1].args, ['slots']);

    await show({ premium: true, premium_until: '', device_limit: 0, devices_used: 1 });
    assert.strictEqual(await h.text(page, 'plan-name'), 'Premium');
    assert.strictEqual(await h.text(page, 'plan-sub'), 'Места считаем… · Добавить места');

    await show({ premium: false, device_limit: 3, devices_used: 1 });
    assert.strictEqual(await h.text(page, 'plan-sub'), 'Оформить Premium', 'seats are never shown for a free account');
    await h.closePage(page);
  });

  test('speed, session card, transport and region rows, footer', async () => {
    await env.server.script.op('Regions', { result: [
      { id: 'de', name: 'Германия', country_code: 'DE', free_enabled: true, premium_enabled: true, enabled: true },
      { id: 'nl', name: 'Нидерланды', country_code: 'NL', free_enabled: false, premium_enabled: true, enabled: true },
    ] });
    page = await h.openPage(env.browser, env.server);
    await env.server.script.waitForCalls('Regions');
    const texts = (ids) => page.evaluate((ids) => ids.map((id) => document.getElementById(id).textContent), ids);

    await show({});
    assert.deepStrictEqual(await texts(['uptime', 'sess-down', 'sess-up']), ['—', '—', '—']);
    assert.strictEqual(await page.$eval('#session-card', (el) => el.classList.contains('empty')), true);
    assert.strictEqual(await h.isShown(page, 'speed'), false);
    assert.deepStrictEqual(await texts(['region-name', 'region-sub']), ['Автоматически', 'Подберём ближайший доступный']);
    assert.deepStrictEqual(await texts(['transport-name', 'transport-sub']), ['Автоматически', 'Подберём под вашу сеть']);

    await show({ status: 'connected', uptime_secs: 3661, session_down: 1048576, session_up: 1023, speed_down: 10240,
      speed_up: 1024000, region_id: 'de', level: 2, transport: 'hysteria2' });
    assert.deepStrictEqual(await texts(['uptime', 'sess-down', 'sess-up']), ['01:01:01', '1.0 МБ', '1023 B']);
    assert.strictEqual(await page.$eval('#session-card', (el) => el.classList.contains('empty')), false);
    assert.deepStrictEqual(await texts(['speed-down', 'speed-down-unit', 'speed-up', 'speed-up-unit']), ['10', 'КБ/с', '1.0', 'МБ/с']);
    assert.strictEqual(await h.isShown(page, 'speed'), true);
    assert.deepStrictEqual(await texts(['region-name', 'region-sub']), ['Автоматически', 'Германия · канал 2']);
    assert.deepStrictEqual(await texts(['transport-name', 'transport-sub']), ['Автоматически', 'Сейчас: Hysteria2']);

    await show({ status: 'connected', region_id: 'nl', auto_region: false, level: 0, transport: 'vless', transport_choice: 'vless' });
    assert.deepStrictEqual(await texts(['region-name', 'region-sub']), ['Нидерланды', 'Выбран вручную']);
    assert.deepStrictEqual(await texts(['transport-name', 'transport-sub']), ['VLESS', 'Для сайтов, видео и всего остального']);

    await show({ status: 'connected', region_id: 'nl', auto_region: false, level: 3 });
    assert.deepStrictEqual(await texts(['region-name', 'region-sub']), ['Нидерланды', 'Выбран вручную · канал 3']);

    await show({ region_id: 'xx', auto_region: false, transport_choice: 'hysteria2' });
    assert.deepStrictEqual(await texts(['region-name', 'region-sub']), ['xx', 'Выбран вручную']);
    assert.deepStrictEqual(await texts(['transport-name', 'transport-sub']),
      ['Hysteria2', 'Быстрее в играх, Discord и звонках — меньше задержка']);

    await show({ region_id: 'de', auto_region: true, transport_choice: 'wireguard' });
    assert.deepStrictEqual(await texts(['region-name', 'region-sub']), ['Автоматически', 'Подберём ближайший доступный']);
    assert.deepStrictEqual(await texts(['transport-name', 'transport-sub']), ['Автоматически', 'Подберём под вашу сеть']);

    await show({ email: 'boris@example.com', app_version: '' });
    assert.deepStrictEqual(await texts(['account', 'build']), ['boris@example.com', '']);

    // Text from data stays text.
    const markup = '<img src="x" onerror="window.__ran = 1">';
    await show({ email: markup, error_code: 'x', message: markup, details: markup, notice: markup });
    assert.deepStrictEqual(await texts(['account', 'notice-text', 'notice-details', 'policy-text']), [markup, markup, markup, markup]);
    assert.strictEqual(await page.evaluate(() => document.querySelectorAll('img').length), 1, 'only the brand icon');
    assert.strictEqual(await page.evaluate(() => window.__ran), undefined);
    await h.closePage(page);
  });

  test('the orb and the cancel link send their commands', async () => {
    page = await h.openPage(env.browser, env.server);
    await show({});
    await page.click('#orb');
    await env.server.script.waitForCalls('Connect');

    await show({ status: 'connecting' });
    assert.strictEqual(await page.isDisabled('#orb'), true);
    await page.click('#cancel-connect');
    assert.deepStrictEqual((await env.server.script.waitForCalls('Disconnect'))[0].args, ['user']);

    await show({ status: 'connected' });
    await page.click('#orb');
    await env.server.script.waitForCalls('Disconnect', 2);
    assert.strictEqual((await env.server.script.calls('Connect')).length, 1);

    // Sign-out: a waiting label, then the answer is drawn.
    await env.server.script.op('SignOut', { state: { status: 'signed_out' }, delay_ms: 300 });
    await page.click('#logout');
    await h.waitText(page, 'logout', 'Выходим…');
    await h.waitShown(page, 'screen-login');
    await h.waitText(page, 'logout', 'Выйти');
    await h.closePage(page);
  });

  test('a local notice outlives the frames for its hold time', async () => {
    page = await h.openPage(env.browser, env.server, { timing: { localNoticeHoldMs: 1500 } });
    await show({ error_code: 'tunnel_lost', message: 'Соединение потеряно.' });
    await env.server.script.op('OpenLink', { error: { status: 400, code: '', human: 'прод не назвал адрес обновления' } });
    await page.click('#plan-row');
    await h.waitText(page, 'notice-text', 'Не удалось открыть ссылку: прод не назвал адрес обновления');
    assert.strictEqual(await page.$eval('#notice', (el) => el.className), 'note warn');
    await show({ error_code: 'tunnel_lost', message: 'Соединение потеряно.', details: 'probe failed' });
    assert.strictEqual(await h.text(page, 'notice-text'), 'Не удалось открыть ссылку: прод не назвал адрес обновления');
    assert.strictEqual(await h.isShown(page, 'notice-details'), false);
    // After the hold, the frames (one a second) take the box back.
    await h.waitText(page, 'notice-text', 'Соединение потеряно.');
    await h.waitShown(page, 'notice-details');
    await h.closePage(page);
  });

  test('a broken event stream is reopened, and a broken frame is skipped', async () => {
    page = await h.openPage(env.browser, env.server);
    const opened = () => page.requests.filter((u) => new URL(u).pathname === '/api/events').length;
    const before = opened();
    await env.server.script.closeStreams();
    await h.eventually(() => opened() > before, () => 'the stream was not opened again');
    await show({ status: 'connected' });
    await h.waitText(page, 'state-title', 'Защищено');

    // render() ignores values without a status and keeps the last State.
    await page.evaluate(() => window.VantrelVPN.render({ email: 'nobody' }));
    assert.strictEqual(await page.evaluate(() => window.VantrelVPN.state().status), 'connected');
    await h.closePage(page);
  });

  test('a crowded state gives up spacing and orb size to fit the window; a plain one gets them back', async () => {
    page = await h.openPage(env.browser, env.server, { height: 690 });
    const layout = () => page.evaluate(() => {
      const column = document.querySelector('.app');
      return {
        dense: column.classList.contains('dense'),
        orb: Math.round(document.getElementById('orb').getBoundingClientRect().height),
        fits: column.scrollHeight <= column.clientHeight,
      };
    });
    const plain = { status: 'connected', quota_total: GB, quota_left: GB / 2 };
    await show(plain);
    // The design's orb at this height: 52.73 % of it less 243.82 px.
    assert.deepStrictEqual(await layout(), { dense: false, orb: 120, fits: true });
    await show({
      quota_total: GB, quota_left: GB / 2, update_required: true, update_url: 'https://vantrel.example/download',
      error_code: 'update_required', message: 'Эта сборка больше не поддерживается.',
      details: 'update_required (HTTP 0): версия устарела',
    });
    const crowded = await layout();
    assert.deepStrictEqual([crowded.dense, crowded.fits], [true, true]);
    assert.ok(crowded.orb < 120 && crowded.orb >= 80, `orb of ${crowded.orb} px`);
    await show(plain);
    assert.deepStrictEqual(await layout(), { dense: false, orb: 120, fits: true });
    await h.closePage(page);
  });

  test('no zoom, no text selection, reduced motion, and nothing loaded from outside', async () => {
    page = await h.openPage(env.browser, env.server, { reducedMotion: 'no-preference' });
    await show({ status: 'connected' });
    const swallowed = await page.evaluate(() => {
      const results = {};
      for (const key of ['+', '=', '-', '_', '0', 'a']) {
        const event = new KeyboardEvent('keydown', { key, ctrlKey: true, bubbles: true, cancelable: true });
        document.body.dispatchEvent(event);
        results[key] = event.defaultPrevented;
      }
      const meta = new KeyboardEvent('keydown', { key: '+', metaKey: true, bubbles: true, cancelable: true });
      document.body.dispatchEvent(meta);
      results.meta = meta.defaultPrevented;
      const wheel = new WheelEvent('wheel', { deltaY: -100, ctrlKey: true, bubbles: true, cancelable: true });
      document.body.dispatchEvent(wheel);
      results.wheel = wheel.defaultPrevented;
      const plainWheel = new WheelEvent('wheel', { deltaY: -100, bubbles: true, cancelable: true });
      document.body.dispatchEvent(plainWheel);
      results.plainWheel = plainWheel.defaultPrevented;
      return results;
    });
    assert.deepStrictEqual(swallowed, { '+': true, '=': true, '-': true, '_': true, 0: true, a: false, meta: true, wheel: true, plainWheel: false });
    assert.strictEqual(await page.$eval('body', (el) => getComputedStyle(el).userSelect), 'none');
    assert.strictEqual(await page.$eval('#orb', (el) => getComputedStyle(el).animationDuration), '3.2s');
    assert.strictEqual(await page.$eval('.orb-sheen', (el) => getComputedStyle(el).animationDuration), '14s');
    await h.closePage(page);

    page = await h.openPage(env.browser, env.server, { reducedMotion: 'reduce' });
    await show({ status: 'connected' });
    assert.strictEqual(await page.$eval('#orb', (el) => getComputedStyle(el).animationDuration), '0s');
    assert.strictEqual(await page.$eval('.orb-sheen', (el) => getComputedStyle(el).animationDuration), '0s');
    assert.strictEqual(await page.$eval('#ring-value', (el) => getComputedStyle(el).transitionDuration), '0s');
    await page.evaluate(() => document.fonts.ready);
    const fonts = await page.evaluate(() => Array.from(document.fonts).filter((f) => f.status === 'loaded').map((f) => f.family + ' ' + f.weight));
    assert.ok(fonts.includes('Geist 600') && fonts.includes('Geist Mono 500'), fonts.join(', '));
    const origin = env.server.origin;
    const outside = page.requests.filter((u) => !u.startsWith(origin + '/'));
    assert.deepStrictEqual(outside, []);
    await h.closePage(page);
  });
});
