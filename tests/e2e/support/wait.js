// The browser tests' waits with more patience: the programs under test may run under a sanitizer
// on two busy cores. Nothing here sleeps to let time pass.
'use strict';

const h = require('../../browser/support/harness');

const PATIENCE_MS = 60000;

// Polls an async check until it returns a truthy value, which it resolves with.
function eventually(check, describe, patience = PATIENCE_MS) {
  return h.eventually(check, describe, patience);
}

// Waits until fn(arg) in the page returns a truthy value.
function waitInPage(page, fn, arg, describe) {
  return h.waitUntil(page, fn, arg, describe, PATIENCE_MS);
}

module.exports = { eventually, waitInPage, PATIENCE_MS };
