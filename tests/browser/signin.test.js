// The sign-in screen: the two steps, the debug code, the resend cool-down, errors and hints.
'use strict';

const { describe, test } = require('node:test');
const assert = require('assert');
const h = require('./support/harness');

describe('sign-in', () => {
  const env = h.useServerAndBrowser(() => ({ status: 'signed_out', elevated: false }));

  test('a debug code is filled in and the sign-in lands on the main screen', async () => {
    const page = await h.openPage(env.browser, env.server);
    await h.waitShown(page, 'screen-login');
    await h.waitShown(page, 'login-email');
    for (const id of ['screen-main', 'screen-zapret', 'mode-switch', 'menu-button', 'plan-row']) {
      assert.strictEqual(await h.isShown(page, id), false, id);
    }
    // The caret is put into the e-mail field when the sign-in screen appears.
    await h.waitUntil(page, () => document.activeElement && document.activeElement.id === 'email');

    // An empty address is refused before anything is sent.
    await page.click('#send-code');
    await h.waitText(page, 'login-error', 'Укажите адрес почты');
    assert.deepStrictEqual(await env.server.script.calls('RequestCode'), []);

    await env.server.script.op('RequestCode', { result: { request_id: 'req-42', ttl_seconds: 600, debug_otp: '123456' } });
    await page.fill('#email', '  anna@example.com ');
    await page.press('#email', 'Enter');
    const [request] = await env.server.script.waitForCalls('RequestCode');
    assert.deepStrictEqual(request.args, ['anna@example.com']);

    await h.waitShown(page, 'login-code');
    assert.strictEqual(await h.isShown(page, 'login-email'), false);
    await h.waitText(page, 'code-lead', 'Отправили код на anna@example.com. Он действует несколько минут.');
    assert.strictEqual(await page.inputValue('#code'), '123456');
    assert.strictEqual(await h.text(page, 'login-error'), '');
    await h.waitUntil(page, () => document.activeElement.id === 'code');
    // The cool-down counts real seconds from 60; a busy machine may have ticked a few already.
    await h.waitUntil(page, () => {
      const match = /^Отправить ещё раз через (\d+)$/.exec(document.getElementById('resend-code').textContent);
      return !!match && Number(match[1]) > 0 && Number(match[1]) <= 60;
    });
    assert.strictEqual(await page.isDisabled('#resend-code'), true);
    assert.strictEqual(await h.text(page, 'send-code'), 'Получить код');

    // Frames that still say "signed_out" keep the code step.
    await env.server.script.setState({ status: 'signed_out', elevated: false, api_host: 'other' });
    await page.waitForFunction(() => window.VantrelVPN.state().api_host === 'other');
    await h.waitShown(page, 'login-code');
    assert.strictEqual(await page.inputValue('#code'), '123456');

    await env.server.script.op('SignIn', { state: h.signedIn({ email: 'anna@example.com' }) });
    await page.click('#verify-code');
    const [signIn] = await env.server.script.waitForCalls('SignIn');
    assert.deepStrictEqual(signIn.args, ['anna@example.com', 'req-42', '123456']);
    await h.waitShown(page, 'screen-main');
    await h.waitShown(page, 'screen-login', false);
    await h.waitText(page, 'account', 'anna@example.com');
    await h.waitText(page, 'build', 'v1.6.4');
    assert.strictEqual(await page.inputValue('#code'), '');
    // The sign-in screen is back at its first step for the next time.
    assert.strictEqual(await page.$eval('#login-email', (el) => el.classList.contains('hidden')), false);
    assert.strictEqual(await page.$eval('#login-code', (el) => el.classList.contains('hidden')), true);
    await h.closePage(page);
  });

  test('errors of both steps are the person\'s words from the server', async () => {
    const page = await h.openPage(env.browser, env.server);
    await env.server.script.op('RequestCode', {
      error: { status: 429, code: 'otp_request_failed', human: 'Код пока не отправлен — можно просить не чаще раза в минуту. Подождите и попробуйте снова.' },
    });
    await page.fill('#email', 'anna@example.com');
    await page.click('#send-code');
    await h.waitText(page, 'login-error',
      'Код пока не отправлен — можно просить не чаще раза в минуту. Подождите и попробуйте снова.');
    await h.waitShown(page, 'login-email');
    await h.waitText(page, 'send-code', 'Получить код');
    assert.strictEqual(await page.isDisabled('#send-code'), false);

    await env.server.script.op('RequestCode', {});
    await page.click('#send-code');
    await h.waitShown(page, 'login-code');
    assert.strictEqual(await h.text(page, 'login-error'), '', 'a new try clears the old error');

    await page.fill('#code', '   ');
    await page.press('#code', 'Enter');
    await h.waitText(page, 'login-error', 'Введите код из письма');

    await env.server.script.op('SignIn', {
      error: { status: 400, code: 'invalid_otp_code', human: 'Неверный код. Проверьте цифры из письма.' },
    });
    await page.fill('#code', '000000');
    await page.press('#code', 'Enter');
    await h.waitText(page, 'login-error', 'Неверный код. Проверьте цифры из письма.');
    await h.waitShown(page, 'login-code');
    await h.waitText(page, 'verify-code', 'Войти');

    // "Другая почта" goes back to the first step with a clean error line and the caret in the field.
    await page.click('#back-to-email');
    await h.waitShown(page, 'login-email');
    assert.strictEqual(await h.text(page, 'login-error'), '');
    await h.waitUntil(page, () => document.activeElement.id === 'email');
    await h.closePage(page);
  });

  test('the resend button counts down, then asks for a new code with the pending address', async () => {
    const page = await h.openPage(env.browser, env.server, { timing: { resendSeconds: 3, resendTickMs: 300 } });
    await env.server.script.op('RequestCode', { result: { request_id: 'first', ttl_seconds: 600, debug_otp: '' } });
    await page.fill('#email', 'boris@example.com');
    await page.click('#send-code');
    await h.waitShown(page, 'login-code');
    assert.strictEqual(await page.inputValue('#code'), '', 'no debug code, nothing filled in');

    const labels = new Set();
    await h.waitUntil(page, () => !document.getElementById('resend-code').disabled);
    // Collected by the page itself while counting; checked below.
    await page.evaluate(() => {
      window.__labels = [];
      new MutationObserver(() => window.__labels.push(document.getElementById('resend-code').textContent))
        .observe(document.getElementById('resend-code'), { childList: true, characterData: true, subtree: true });
    });
    await h.waitText(page, 'resend-code', 'Отправить ещё раз');

    await env.server.script.op('RequestCode', { result: { request_id: 'second', ttl_seconds: 600, debug_otp: '' } });
    // The hidden field changes; the pending address is the one used.
    await page.$eval('#email', (el) => { el.value = 'someone-else@example.com'; });
    await page.click('#resend-code');
    const calls = await env.server.script.waitForCalls('RequestCode', 2);
    assert.deepStrictEqual(calls[1].args, ['boris@example.com']);
    await h.waitText(page, 'code-lead', 'Отправили новый код на boris@example.com.');
    await h.waitText(page, 'resend-code', 'Отправить ещё раз');
    for (const label of await page.evaluate(() => window.__labels)) labels.add(label);
    assert.ok(labels.has('Отправляем…'), [...labels].join(' / '));
    for (const n of [3, 2, 1]) assert.ok(labels.has('Отправить ещё раз через ' + n), [...labels].join(' / '));
    assert.ok(!labels.has('Отправить ещё раз через 0'));

    // The new request identifier is the one sent with the code.
    await env.server.script.op('SignIn', { state: h.signedIn() });
    await page.fill('#code', '654321');
    await page.click('#verify-code');
    const [signIn] = await env.server.script.waitForCalls('SignIn');
    assert.deepStrictEqual(signIn.args, ['boris@example.com', 'second', '654321']);
    await h.closePage(page);
  });

  test('a signed-out frame shows its message once, and the elevation hint follows the rights', async () => {
    await env.server.script.setState({ status: 'signed_out', elevated: true });
    const page = await h.openPage(env.browser, env.server);
    await h.waitShown(page, 'screen-login');
    assert.strictEqual(await h.isShown(page, 'elevation-hint'), false);

    await env.server.script.setState({ status: 'signed_out', elevated: false });
    await h.waitShown(page, 'elevation-hint');
    await h.waitText(page, 'elevation-hint', 'Для подключения понадобятся права администратора: Windows создаёт ' +
      'сетевой адаптер только с ними. Приложение попросит их само.');

    await env.server.script.setState({ status: 'signed_out', elevated: true, foreign_profile: true });
    await h.waitText(page, 'elevation-hint', 'Права администратора выданы другой учётной записи Windows — ' +
      'у неё свои настройки. Войдите ещё раз, дальше вход сохранится.');
    await h.waitShown(page, 'elevation-hint');

    const message = 'Сессия недействительна. Войдите в аккаунт заново.';
    await env.server.script.setState({ status: 'signed_out', message, error_code: 'unauthorized' });
    await h.waitText(page, 'login-error', message);
    // The person's own error is not overwritten by the same message in the next frames.
    await page.click('#send-code');
    await h.waitText(page, 'login-error', 'Укажите адрес почты');
    await env.server.script.setState({ status: 'signed_out', message, error_code: 'unauthorized', api_host: 'x' });
    await page.waitForFunction(() => window.VantrelVPN.state().api_host === 'x');
    assert.strictEqual(await h.text(page, 'login-error'), 'Укажите адрес почты');

    // Signed in and out again: the same message is shown anew, in the sign-in screen that comes back,
    // without the elevation block of the refused connect before it.
    await env.server.script.setState(h.signedIn({ error_code: 'elevation_required' }));
    await h.waitShown(page, 'screen-main');
    await h.waitShown(page, 'notice-action');
    await env.server.script.setState({ status: 'signed_out', message, error_code: 'unauthorized' });
    await h.waitShown(page, 'screen-login');
    await h.waitText(page, 'login-error', message);
    assert.strictEqual(await h.isShown(page, 'notice-action'), false);
    await h.waitUntil(page, () => document.activeElement.id === 'email');
    await h.closePage(page);
  });

  test('without a token every call is refused, no screen shows and the stream keeps retrying', async () => {
    const page = await h.openPage(env.browser, env.server, { noToken: true });
    const streams = () => page.requests.filter((u) => new URL(u).pathname === '/api/events');
    await h.eventually(() => streams().length >= 3, () => `event stream opened ${streams().length} times`);
    for (const url of streams()) assert.strictEqual(new URL(url).searchParams.get('t'), '');
    assert.strictEqual(await h.isShown(page, 'screen-login'), false);
    assert.strictEqual(await h.isShown(page, 'screen-main'), false);
    assert.strictEqual(await page.evaluate(() => window.VantrelVPN.state()), null);
    const status = await page.evaluate(async () => (await fetch('/api/state')).status);
    assert.strictEqual(status, 403);
    await h.closePage(page);
  });
});
