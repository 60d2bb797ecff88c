// Where the screen's files come from when the test server serves them: the list that the build
// writes next to the embedded copy (VANTREL_UI_ASSET_LIST, "served path|source file" a line),
// or else the source tree and the installed font package, in the same layout.
'use strict';

const fs = require('fs');
const path = require('path');

const repoRoot = path.resolve(__dirname, '..', '..', '..');

function defaultAssetMap() {
  const assets = path.join(repoRoot, 'src', 'ui', 'assets');
  const geist = path.join(repoRoot, 'node_modules', 'geist');
  const map = new Map();
  for (const name of ['index.html', 'app.js', 'zapret.js', 'style.css', 'icon.png', 'icon.ico', 'noise.png']) {
    map.set(name, path.join(assets, name));
  }
  map.set('fonts/geist_regular.ttf', path.join(geist, 'dist/fonts/geist-sans/Geist-Regular.ttf'));
  map.set('fonts/geist_medium.ttf', path.join(geist, 'dist/fonts/geist-sans/Geist-Medium.ttf'));
  map.set('fonts/geist_semibold.ttf', path.join(geist, 'dist/fonts/geist-sans/Geist-SemiBold.ttf'));
  map.set('fonts/geist_mono_medium.ttf', path.join(geist, 'dist/fonts/geist-mono/GeistMono-Medium.ttf'));
  map.set('fonts/LICENSE.txt', path.join(geist, 'LICENSE.txt'));
  return map;
}

function assetMap() {
  const list = process.env.VANTREL_UI_ASSET_LIST;
  if (!list) return defaultAssetMap();
  const map = new Map();
  for (const line of fs.readFileSync(list, 'utf8').split('\n')) {
    const bar = line.indexOf('|');
    if (bar > 0) map.set(line.slice(0, bar), line.slice(bar + 1));
  }
  return map;
}

module.exports = { assetMap, repoRoot };
