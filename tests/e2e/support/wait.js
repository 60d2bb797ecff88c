// Waits that poll a condition. The programs under test may run under a sanitizer on two busy
// cores, so the patience is generous; nothing here sleeps to let time pass.
'use strict';

const assert = require('assert');

const PATIENCE_MS = 60000;
const POLL_MS = 50;

// Polls an async check until it returns a truthy value, which it resolves with; on time-out
// fails with `describe()`.
async function eventually(check, describe, patience = PATIENCE_MS) {
  const deadline = Date.now() + patience;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) {
      const detail = typeof describe === 'function' ? await describe() : describe || String(check);
      throw new assert.AssertionError({ message: `condition not met within ${patience} ms: ${detail}` });
    }
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

// Waits until fn(arg) in the page returns a truthy value.
async function waitInPage(page, fn, arg, describe) {
  try {
    return await page.waitForFunction(fn, arg, { timeout: PATIENCE_MS, polling: POLL_MS });
  } catch (error) {
    const detail = describe ? await describe().catch((e) => String(e)) : '';
    throw new assert.AssertionError({ message: `condition not met in the page: ${fn}\n${detail}\n${error.message}` });
  }
}

module.exports = { eventually, waitInPage, PATIENCE_MS };
