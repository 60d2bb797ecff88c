// The screen's pure rules, loaded straight from the page's script without a browser.
'use strict';

const test = require('node:test');
const assert = require('assert');
const fs = require('fs');
const path = require('path');

const screen = require(path.join(__dirname, '..', '..', 'src', 'ui', 'assets', 'app.js'));

test('formatBytes', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 КБ'],
    [1536, '1.5 КБ'],
    [10240, '10 КБ'],
    [1048575, '1024 КБ'],
    [1048576, '1.0 МБ'],
    [536870912, '512 МБ'],
    [1073741824, '1.0 ГБ'],
    [1099511627776, '1.0 ТБ'],
    [1024 * 1099511627776, '1024 ТБ'], // the largest unit keeps counting
    [undefined, '0 B'],
  ];
  for (const [value, want] of cases) assert.strictEqual(screen.formatBytes(value), want, `formatBytes(${value})`);
});

test('formatSpeed', () => {
  const cases = [
    [0, '0.0', 'КБ/с'],
    [-5, '0.0', 'КБ/с'],
    [undefined, '0.0', 'КБ/с'],
    [1024, '1.0', 'КБ/с'],
    [10239, '10.0', 'КБ/с'],
    [10240, '10', 'КБ/с'],
    [1023999, '1000', 'КБ/с'], // 999.999 КБ/с rounds up but stays in КБ/с
    [1024000, '1.0', 'МБ/с'],
    [5 * 1048576, '5.0', 'МБ/с'],
    [120 * 1048576, '120.0', 'МБ/с'],
  ];
  for (const [value, number, unit] of cases) {
    assert.deepStrictEqual(screen.formatSpeed(value), { value: number, unit }, `formatSpeed(${value})`);
  }
});

test('formatUptime', () => {
  const cases = [
    [0, '00:00:00'],
    [59, '00:00:59'],
    [61, '00:01:01'],
    [3661, '01:01:01'],
    [86399, '23:59:59'],
    [360000, '100:00:00'],
    [-10, '00:00:00'],
    [12.9, '00:00:12'],
  ];
  for (const [value, want] of cases) assert.strictEqual(screen.formatUptime(value), want, `formatUptime(${value})`);
});

test('quota ring: colour by share left, clamped figures, hidden for premium or no quota', () => {
  const gb = 1073741824;
  const cases = [
    [{ quota_total: gb, quota_left: gb / 2 }, 'cyan', false],
    [{ quota_total: gb, quota_left: gb * 0.1 }, 'amber', false],
    [{ quota_total: gb, quota_left: gb * 0.05 }, 'amber', false],
    [{ quota_total: gb, quota_left: 0 }, 'red', true],
    [{ quota_total: gb, quota_left: -100 }, 'red', true],
    [{ quota_total: gb, quota_left: 2 * gb }, 'cyan', false],
  ];
  for (const [state, colour, out] of cases) {
    const q = screen.quotaFor(state);
    assert.strictEqual(q.colour, colour, JSON.stringify(state));
    assert.strictEqual(q.out, out, JSON.stringify(state));
    assert.ok(q.left >= 0 && q.left <= q.total);
  }
  assert.strictEqual(screen.quotaFor({ quota_total: gb, quota_left: gb }).offset, 0);
  assert.strictEqual(screen.quotaFor({ quota_total: gb, quota_left: 0 }).offset, screen.RING_LENGTH);
  assert.strictEqual(screen.quotaFor({ premium: true, quota_total: gb, quota_left: 1 }), null);
  assert.strictEqual(screen.quotaFor({ quota_total: 0, quota_left: 0 }), null);
});

test('the page builds no markup from strings', () => {
  // Every text from data goes through textContent and createElement.
  for (const name of ['app.js', 'zapret.js']) {
    const source = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'ui', 'assets', name), 'utf8');
    for (const sink of ['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'document.write', 'createContextualFragment', 'eval(']) {
      assert.ok(!source.includes(sink), `${name} uses ${sink}`);
    }
  }
});

test('the page loads nothing from outside the machine', () => {
  for (const name of ['index.html', 'style.css', 'app.js', 'zapret.js']) {
    const source = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'ui', 'assets', name), 'utf8');
    assert.deepStrictEqual(source.match(/(https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}/gi) || [], [], name);
  }
});

test('deviceSub leaves out a last-seen date that is the zero time', () => {
  assert.strictEqual(screen.deviceSub({ platform: '', last_seen_at: '0001-01-01T00:00:00Z' }), '');
  assert.match(screen.deviceSub({ platform: '', last_seen_at: '2026-12-14T10:00:00Z' }), /^был\(о\) 1[45] декабря$/);
});
