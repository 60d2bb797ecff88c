#!/usr/bin/env node
// Draws the screen's images: the app icon (icon.png and the multi-size icon.ico) and the grain
// texture (noise.png). Everything is computed here, deterministically, so the files in
// src/ui/assets can be rebuilt at any time:   node tools/assets/make-images.js [output folder]
'use strict';

const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const outDir = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'src', 'ui', 'assets'));

// ---- PNG encoding -------------------------------------------------------------------------

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// channels: 1 = grey, 4 = RGBA (8 bits each); pixels row by row without filter bytes.
function encodePNG(width, height, channels, pixels) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = channels === 1 ? 0 : 6;
  const stride = width * channels;
  const raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y++) {
    // Filter "sub" for the icon (smooth gradients pack better), none for the noise.
    const filter = channels === 4 ? 1 : 0;
    const row = y * (stride + 1);
    raw[row] = filter;
    for (let x = 0; x < stride; x++) {
      const v = pixels[y * stride + x];
      raw[row + 1 + x] = filter === 1 && x >= channels ? (v - pixels[y * stride + x - channels]) & 0xff : v;
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- drawing --------------------------------------------------------------------------------

const clamp01 = (v) => Math.min(1, Math.max(0, v));
const mix = (a, b, t) => a + (b - a) * t;
const hex = (h) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)];

const BLUE = hex('#1E9BFF');
const DEEP = hex('#1380F0');
const CYAN = hex('#3DB2F2');
const TOP = hex('#13243C');
const BOTTOM = hex('#070D17');

// Signed distances in units of the icon's side (0..1 across).
function sdRoundedSquare(x, y, half, radius) {
  const qx = Math.abs(x - 0.5) - half + radius;
  const qy = Math.abs(y - 0.5) - half + radius;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - radius;
}

function sdSegment(px, py, ax, ay, bx, by) {
  const pax = px - ax, pay = py - ay, bax = bx - ax, bay = by - ay;
  const h = clamp01((pax * bax + pay * bay) / (bax * bax + bay * bay));
  return Math.hypot(pax - bax * h, pay - bay * h);
}

// Colour and coverage of the icon at one point; px is the size of a pixel in icon units,
// so every edge is smoothed over exactly one pixel whatever the output size.
function iconSample(x, y, px) {
  const cover = (d) => clamp01(0.5 - d / px);
  // Tile: dark navy with a soft blue light from above.
  const tile = cover(sdRoundedSquare(x, y, 0.47, 0.2));
  if (tile <= 0) return [0, 0, 0, 0];
  let c = [mix(TOP[0], BOTTOM[0], y), mix(TOP[1], BOTTOM[1], y), mix(TOP[2], BOTTOM[2], y)];
  const halo = Math.exp(-(((x - 0.5) ** 2 + (y - 0.5) ** 2) / 0.045)) * 0.55;
  c = c.map((v, i) => mix(v, DEEP[i], halo));

  // Ring: the orb of the screen, cyan at the top turning blue at the bottom.
  const r = Math.hypot(x - 0.5, y - 0.5);
  const ringWidth = Math.max(0.075, 1.6 * px);
  const ring = cover(Math.abs(r - 0.3) - ringWidth / 2);
  if (ring > 0) {
    const t = clamp01((y - 0.2) / 0.6);
    const rc = [mix(CYAN[0], BLUE[0], t), mix(CYAN[1], BLUE[1], t), mix(CYAN[2], BLUE[2], t)];
    c = c.map((v, i) => mix(v, rc[i], ring));
  }

  // The letter V inside the ring, white.
  const stroke = Math.max(0.07, 1.5 * px);
  const dv = Math.min(sdSegment(x, y, 0.39, 0.41, 0.5, 0.6), sdSegment(x, y, 0.61, 0.41, 0.5, 0.6)) - stroke / 2;
  const v = cover(dv);
  if (v > 0) c = c.map((val) => mix(val, 245, v));
  return [c[0], c[1], c[2], tile];
}

function drawIcon(size) {
  const samples = 4;
  const px = 1 / size;
  const out = Buffer.alloc(size * size * 4);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          const [cr, cg, cb, ca] = iconSample((x + (sx + 0.5) / samples) / size, (y + (sy + 0.5) / samples) / size, px);
          r += cr * ca; g += cg * ca; b += cb * ca; a += ca;
        }
      }
      const o = (y * size + x) * 4;
      const n = samples * samples;
      out[o + 3] = Math.round((a / n) * 255);
      if (a > 0) {
        out[o] = Math.round(r / a);
        out[o + 1] = Math.round(g / a);
        out[o + 2] = Math.round(b / a);
      }
    }
  }
  return out;
}

// ---- ICO: small sizes as 32-bit bitmaps (every Windows version reads them), 256 as PNG -----

function bitmapEntry(size, rgba) {
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(size, 4);
  header.writeInt32LE(size * 2, 8); // colour and mask together
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  const xor = Buffer.alloc(size * size * 4);
  for (let y = 0; y < size; y++) {
    const src = (size - 1 - y) * size * 4; // bitmaps run bottom-up
    for (let x = 0; x < size; x++) {
      const s = src + x * 4, d = (y * size + x) * 4;
      xor[d] = rgba[s + 2];
      xor[d + 1] = rgba[s + 1];
      xor[d + 2] = rgba[s];
      xor[d + 3] = rgba[s + 3];
    }
  }
  const maskStride = Math.ceil(size / 32) * 4;
  const mask = Buffer.alloc(maskStride * size);
  for (let y = 0; y < size; y++) {
    const src = (size - 1 - y) * size * 4;
    for (let x = 0; x < size; x++) {
      if (rgba[src + x * 4 + 3] === 0) mask[y * maskStride + (x >> 3)] |= 0x80 >> (x & 7);
    }
  }
  return Buffer.concat([header, xor, mask]);
}

function encodeICO(images) {
  const dir = Buffer.alloc(6 + images.length * 16);
  dir.writeUInt16LE(1, 2);
  dir.writeUInt16LE(images.length, 4);
  let offset = dir.length;
  images.forEach(({ size, data }, i) => {
    const e = 6 + i * 16;
    dir[e] = size >= 256 ? 0 : size;
    dir[e + 1] = size >= 256 ? 0 : size;
    dir.writeUInt16LE(1, e + 4);
    dir.writeUInt16LE(32, e + 6);
    dir.writeUInt32LE(data.length, e + 8);
    dir.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([dir, ...images.map((img) => img.data)]);
}

// ---- grain ----------------------------------------------------------------------------------

// A fixed seed keeps the file identical between runs.
function mulberry32(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) >>> 0;
    let t = seed;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function drawNoise(size) {
  const random = mulberry32(0x5eed);
  const out = Buffer.alloc(size * size);
  for (let i = 0; i < out.length; i++) {
    // Sum of two uniforms: a soft triangular grain centred on mid-grey.
    out[i] = Math.round(((random() + random()) / 2) * 255);
  }
  return out;
}

// ---- main -----------------------------------------------------------------------------------

fs.mkdirSync(outDir, { recursive: true });
const icon256 = drawIcon(256);
fs.writeFileSync(path.join(outDir, 'icon.png'), encodePNG(256, 256, 4, icon256));
const icoImages = [16, 20, 24, 32, 40, 48, 64, 128].map((size) => ({ size, data: bitmapEntry(size, drawIcon(size)) }));
icoImages.push({ size: 256, data: encodePNG(256, 256, 4, icon256) });
fs.writeFileSync(path.join(outDir, 'icon.ico'), encodeICO(icoImages));
fs.writeFileSync(path.join(outDir, 'noise.png'), encodePNG(160, 160, 1, drawNoise(160)));
for (const name of ['icon.png', 'icon.ico', 'noise.png']) {
  console.log(`${name}: ${fs.statSync(path.join(outDir, name)).size} bytes`);
}
