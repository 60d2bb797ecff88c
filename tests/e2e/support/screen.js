// The client's screen in Chromium, used as a person uses it: the window's size, the sign-in form,
// the big button, the menu and its sheets. State is read from the page's own copy of the State.
'use strict';

const h = require('../../browser/support/harness');
const { eventually, waitInPage, PATIENCE_MS } = require('./wait');

async function openScreen(browser, client, height = 800) {
  const page = await h.openPage(browser, { url: client.url }, { height });
  page.context().setDefaultTimeout(PATIENCE_MS);
  return page;
}

function pageState(page) {
  return page.evaluate(() => window.VantrelVPN.state());
}

// Waits until the page's State has every value of `expected` ({ status: 'connected', … }).
async function waitState(page, expected) {
  await waitInPage(page, (expected) => {
    const state = window.VantrelVPN.state();
    return !!state && Object.entries(expected).every(([key, value]) => state[key] === value);
  }, expected, async () => `wanted ${JSON.stringify(expected)}, the page has ${JSON.stringify(await pageState(page))}`);
  return pageState(page);
}

// Waits until each element id of `texts` shows exactly its text.
async function waitTexts(page, texts) {
  const shown = () => page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id)?.textContent])),
    Object.keys(texts));
  await waitInPage(page, (texts) => Object.entries(texts).every(([id, text]) => document.getElementById(id)?.textContent === text),
    texts, async () => `wanted ${JSON.stringify(texts)}, the screen shows ${JSON.stringify(await shown())}`);
}

// Signs in with the code the screen puts into the code field, which must be the one the backend
// sent to `email`.
async function signIn(page, backend, email) {
  await page.fill('#email', email);
  await page.click('#send-code');
  await waitInPage(page, () => document.getElementById('code').value !== '');
  const code = await page.inputValue('#code');
  // The backend's log line may reach this process a moment after the answer reached the screen.
  await eventually(() => backend.codeFor(email) === code,
    () => `the screen shows the code ${code}, the backend sent ${JSON.stringify(backend.codeFor(email))}`);
  await page.click('#verify-code');
  await waitState(page, { status: 'idle', email });
}

async function signOut(page) {
  await page.click('#logout');
  await waitState(page, { status: 'signed_out' });
}

async function pressOrb(page) {
  await waitInPage(page, () => !document.getElementById('orb').disabled);
  await page.click('#orb');
}

function openSheet(page, title) {
  return h.waitSheet(page, title, PATIENCE_MS);
}

// Opens the menu and presses its row `title`.
async function chooseFromMenu(page, title) {
  await page.click('#menu-button');
  await openSheet(page, 'Меню');
  await page.locator('#region-list .region', { has: page.locator('.region-title', { hasText: title }) }).click();
}

// The device sheet once its list has loaded: [{ title, tag }].
async function deviceSheet(page) {
  await chooseFromMenu(page, 'Устройства');
  await openSheet(page, 'Устройства');
  await waitInPage(page, () => document.querySelector('#region-list .device') !== null ||
    document.getElementById('region-list').textContent.includes('Не удалось'));
  return h.sheetRows(page);
}

module.exports = {
  openScreen,
  pageState,
  waitState,
  waitTexts,
  signIn,
  signOut,
  pressOrb,
  openSheet,
  chooseFromMenu,
  deviceSheet,
};
