#!/usr/bin/env node
// A stand-in for the client's control server, for the browser tests of the screen. It plays the
// server's side of the contract as the page sees it (page prefix and injected token, the guarded
// /api/ routes with their answers, the event stream) over a scripted core that the tests drive
// through a second loopback port. See tests/browser/README.md for both protocols.
//
// Run: node fake_server.js   -> prints one line {"url": page address, "script": script address}
// and serves until its standard input closes or it is told to stop.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { assetMap } = require('./assets');

const BODY_LIMIT = 1 << 20;

// ---- JSON as the real server writes it ---------------------------------------------------

// The standard encoder of the real server escapes HTML-significant characters.
function encodeJSON(value) {
  return JSON.stringify(value).replace(/[<>&\u2028\u2029]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
}

function sortedObject(map) {
  const out = {};
  for (const key of Object.keys(map).sort()) out[key] = map[key];
  return out;
}

function writeJSON(res, status, value) {
  const body = encodeJSON(value) + '\n';
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Cache-Control': 'no-store',
    'Content-Length': Buffer.byteLength(body),
  });
  res.end(body);
}

function writeText(res, status, text) {
  const body = text + '\n';
  res.writeHead(status, {
    'Content-Type': 'text/plain; charset=utf-8',
    'X-Content-Type-Options': 'nosniff',
    'Content-Length': Buffer.byteLength(body),
  });
  res.end(body);
}

// ---- the scripted core ---------------------------------------------------------------------

// An operation's scripted behaviour: { result, error: {status, code, human}, state, delay_ms }.
// Unscripted operations succeed with the default result and leave the state alone.
const DEFAULT_RESULTS = {
  RequestCode: { request_id: 'request-1', ttl_seconds: 600, debug_otp: '' },
  Regions: [],
  Devices: [],
};

class ScriptedCore {
  constructor() {
    this.reset();
    this.listeners = new Set();
  }

  reset() {
    this.state = { status: 'signed_out' };
    this.behaviours = new Map();
    this.calls = [];
    this.quitRequested = false;
    this.elevateRequested = false;
  }

  setState(state) {
    this.state = state;
    this.notify();
  }

  notify() {
    for (const listener of this.listeners) listener();
  }

  subscribe(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async call(op, args) {
    const record = { op, args, done: false, failed: false };
    this.calls.push(record);
    const behaviour = this.behaviours.get(op) || {};
    if (behaviour.delay_ms > 0) await new Promise((resolve) => setTimeout(resolve, behaviour.delay_ms));
    record.done = true;
    if (behaviour.error) {
      record.failed = true;
      return { error: behaviour.error };
    }
    if (behaviour.state) this.setState(behaviour.state);
    return { result: behaviour.result !== undefined ? behaviour.result : DEFAULT_RESULTS[op] };
  }
}

// ---- the control server ----------------------------------------------------------------

function randomHex() {
  return crypto.randomBytes(24).toString('hex');
}

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.ico': 'image/vnd.microsoft.icon',
  '.txt': 'text/plain; charset=utf-8',
};

function contentType(file) {
  if (file.toLowerCase().endsWith('.ttf')) return 'font/ttf';
  return CONTENT_TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream';
}

function authorized(req, url, token) {
  let given = req.headers['x-vantrel-token'] || '';
  if (!given) given = url.searchParams.get('t') || '';
  const a = Buffer.from(given);
  const b = Buffer.from(token);
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > BODY_LIMIT) {
        reject(new Error('net: тело запроса слишком большое'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// One JSON value from the start of the body into an object; keys not listed are ignored.
async function decode(req) {
  const text = await readBody(req);
  const value = JSON.parse(text);
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new Error('json: cannot unmarshal into the request record');
  }
  return value;
}

function field(body, key, type) {
  const v = body[key];
  if (v === undefined || v === null) return undefined;
  if (typeof v !== type) throw new Error('json: cannot unmarshal ' + typeof v + ' into the field ' + key);
  return v;
}

function writeError(res, error) {
  const status = error.status >= 400 ? error.status : 400;
  writeJSON(res, status, sortedObject({ code: error.code || '', error: error.human || error.text || '' }));
}

function createControlServer(core) {
  const token = randomHex();
  const secret = randomHex();
  const prefix = '/' + secret + '/';
  const assets = assetMap();
  const streams = new Set();

  function serveDocument(res) {
    let page;
    try {
      page = fs.readFileSync(assets.get('index.html'), 'utf8');
    } catch (e) {
      writeText(res, 500, 'internal');
      return;
    }
    const script = '<script>window.__VANTREL_TOKEN__=' + JSON.stringify(token) + ';</script>\n</head>';
    const at = page.indexOf('</head>');
    if (at >= 0) page = page.slice(0, at) + script + page.slice(at + '</head>'.length);
    res.writeHead(200, {
      'Content-Type': 'text/html; charset=utf-8',
      'Cache-Control': 'no-store',
      Pragma: 'no-cache',
    });
    res.end(page);
  }

  function serveStatic(res, rest) {
    const file = assets.get(rest);
    if (!file || rest === 'index.html') {
      writeText(res, 404, '404 page not found');
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        writeText(res, 404, '404 page not found');
        return;
      }
      res.writeHead(200, { 'Content-Type': contentType(rest), 'Content-Length': data.length });
      res.end(data);
    });
  }

  function events(req, res) {
    res.writeHead(200, {
      'Content-Type': 'text/event-stream',
      'Cache-Control': 'no-store',
      Connection: 'keep-alive',
    });
    const send = () => {
      if (!res.writableEnded) res.write('data: ' + encodeJSON(core.state) + '\n\n');
    };
    const unsubscribe = core.subscribe(send);
    const ticker = setInterval(send, 1000);
    const stream = { res, stop: null };
    const stop = () => {
      clearInterval(ticker);
      unsubscribe();
      streams.delete(stream);
    };
    stream.stop = stop;
    streams.add(stream);
    req.on('close', stop);
    res.on('error', stop);
    send();
  }

  const stateAnswer = (res) => writeJSON(res, 200, core.state);
  const statusAnswer = (res, status, word) => writeJSON(res, status, { status: word });

  // Each route: (req, res, body) -> answer. Routes with a body decode it first.
  const routes = {
    '/api/state': { run: (req, res) => stateAnswer(res) },
    '/api/events': { run: events },
    '/api/login/request': {
      body: true,
      run: async (req, res, b) => {
        const out = await core.call('RequestCode', [field(b, 'email', 'string') || '']);
        if (out.error) return writeError(res, out.error);
        const r = out.result || {};
        writeJSON(res, 200, sortedObject({
          debug_otp: r.debug_otp || '',
          request_id: r.request_id || '',
          ttl_seconds: r.ttl_seconds || 0,
        }));
      },
    },
    '/api/login/verify': {
      body: true,
      run: async (req, res, b) => {
        const out = await core.call('SignIn', [field(b, 'email', 'string') || '', field(b, 'request_id', 'string') || '',
          field(b, 'code', 'string') || '']);
        if (out.error) return writeError(res, out.error);
        stateAnswer(res);
      },
    },
    '/api/logout': {
      run: async (req, res) => {
        await core.call('SignOut', []);
        stateAnswer(res);
      },
    },
    '/api/connect': {
      run: (req, res) => {
        statusAnswer(res, 202, 'connecting');
        core.call('Connect', []);
      },
    },
    '/api/disconnect': {
      run: (req, res) => {
        statusAnswer(res, 202, 'disconnecting');
        core.call('Disconnect', ['user']);
      },
    },
    '/api/regions': {
      run: async (req, res) => {
        const out = await core.call('Regions', []);
        if (out.error) return writeError(res, out.error);
        writeJSON(res, 200, { regions: out.result || [] });
      },
    },
    '/api/region': {
      body: true,
      run: async (req, res, b) => {
        const out = await core.call('SetRegion', [(field(b, 'region_id', 'string') || '').trim()]);
        if (out.error) return writeError(res, out.error);
        stateAnswer(res);
      },
    },
    '/api/transport': {
      body: true,
      run: async (req, res, b) => {
        const out = await core.call('SetTransport', [field(b, 'transport', 'string') || '']);
        if (out.error) return writeError(res, out.error);
        stateAnswer(res);
      },
    },
    '/api/devices': {
      run: async (req, res) => {
        const out = await core.call('Devices', []);
        if (out.error) return writeError(res, out.error);
        writeJSON(res, 200, { devices: out.result || [] });
      },
    },
    '/api/devices/revoke': {
      body: true,
      run: async (req, res, b) => {
        const out = await core.call('RevokeDevice', [field(b, 'device_id', 'string') || '']);
        if (out.error) return writeError(res, out.error);
        statusAnswer(res, 200, 'revoked');
      },
    },
    '/api/open': {
      body: true,
      run: async (req, res, b) => {
        const out = await core.call('OpenLink', [field(b, 'target', 'string') || '']);
        if (out.error) return writeError(res, out.error);
        statusAnswer(res, 200, 'opened');
      },
    },
    '/api/settings': {
      body: true,
      run: async (req, res, b) => {
        const block = field(b, 'block_on_drop', 'boolean');
        const autostart = field(b, 'autostart', 'boolean');
        if (block !== undefined) {
          const out = await core.call('SetBlockOnDrop', [block]);
          if (out.error) return writeError(res, out.error);
        }
        if (autostart !== undefined) {
          const out = await core.call('SetAutostart', [autostart]);
          if (out.error) return writeError(res, out.error);
        }
        stateAnswer(res);
      },
    },
    '/api/mode': {
      body: true,
      run: async (req, res, b) => {
        const out = await core.call('SetMode', [field(b, 'mode', 'string') || '']);
        if (out.error) return writeError(res, out.error);
        stateAnswer(res);
      },
    },
    '/api/zapret/start': {
      run: (req, res) => {
        statusAnswer(res, 202, 'starting');
        core.call('StartZapret', []);
      },
    },
    '/api/zapret/stop': {
      run: async (req, res) => {
        const out = await core.call('StopZapret', []);
        if (out.error) return writeError(res, out.error);
        stateAnswer(res);
      },
    },
    '/api/zapret/strategy': {
      body: true,
      run: async (req, res, b) => {
        const out = await core.call('SetZapretStrategy', [field(b, 'strategy', 'string') || '']);
        if (out.error) return writeError(res, out.error);
        stateAnswer(res);
      },
    },
    '/api/zapret/update': {
      run: (req, res) => {
        statusAnswer(res, 202, 'updating');
        core.call('UpdateZapret', []);
      },
    },
    '/api/wipe': {
      run: async (req, res) => {
        const out = await core.call('WipeData', []);
        if (out.error) return writeError(res, out.error);
        statusAnswer(res, 200, 'wiped');
        core.quitRequested = true;
      },
    },
    '/api/quit': {
      run: (req, res) => {
        statusAnswer(res, 200, 'quitting');
        core.quitRequested = true;
      },
    },
    '/api/elevate': {
      run: (req, res) => {
        core.elevateRequested = true;
        statusAnswer(res, 200, 'relaunching');
        core.quitRequested = true;
      },
    },
    '/api/update/dismiss': {
      run: async (req, res) => {
        const out = await core.call('DismissUpdateHint', []);
        if (out.error) return writeError(res, out.error);
        stateAnswer(res);
      },
    },
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const route = routes[url.pathname];
    try {
      if (route) {
        if (!authorized(req, url, token)) return writeText(res, 403, 'forbidden');
        let body = {};
        if (route.body) {
          try {
            body = await decode(req);
          } catch (error) {
            return writeError(res, { status: 400, code: '', human: error.message });
          }
        }
        try {
          return await route.run(req, res, body);
        } catch (error) {
          // A key of the wrong type fails like malformed JSON.
          return writeError(res, { status: 400, code: '', human: error.message });
        }
      }
      if (url.pathname === prefix.slice(0, -1)) {
        res.writeHead(301, { Location: prefix });
        return res.end();
      }
      if (url.pathname === prefix || url.pathname === prefix + 'index.html') return serveDocument(res);
      if (url.pathname.startsWith(prefix)) return serveStatic(res, decodeURIComponent(url.pathname.slice(prefix.length)));
      writeText(res, 404, '404 page not found');
    } catch (error) {
      if (!res.headersSent) writeText(res, 500, 'internal');
    }
  });
  server.keepAliveTimeout = 2000;
  server.headersTimeout = 5000;

  return {
    server,
    prefix,
    closeStreams() {
      for (const stream of Array.from(streams)) {
        stream.stop();
        stream.res.destroy();
      }
    },
  };
}

// ---- the script port -----------------------------------------------------------------------

function createScriptServer(core, control) {
  return http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    try {
      const text = req.method === 'POST' ? await readBody(req) : '';
      const body = text ? JSON.parse(text) : {};
      if (req.method === 'POST' && url.pathname === '/state') {
        core.setState(body);
        return writeJSON(res, 200, { ok: true });
      }
      if (req.method === 'POST' && url.pathname.startsWith('/op/')) {
        const op = url.pathname.slice('/op/'.length);
        if (text) core.behaviours.set(op, body);
        else core.behaviours.delete(op);
        return writeJSON(res, 200, { ok: true });
      }
      if (req.method === 'GET' && url.pathname === '/calls') return writeJSON(res, 200, core.calls);
      if (req.method === 'GET' && url.pathname === '/flags') {
        return writeJSON(res, 200, { quit_requested: core.quitRequested, elevate_requested: core.elevateRequested });
      }
      if (req.method === 'POST' && url.pathname === '/streams/close') {
        control.closeStreams();
        return writeJSON(res, 200, { ok: true });
      }
      if (req.method === 'POST' && url.pathname === '/reset') {
        core.reset();
        return writeJSON(res, 200, { ok: true });
      }
      writeText(res, 404, 'no such script command');
    } catch (error) {
      writeText(res, 400, String(error.message || error));
    }
  });
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

async function main() {
  const core = new ScriptedCore();
  const control = createControlServer(core);
  const script = createScriptServer(core, control);
  const port = await listen(control.server);
  const scriptPort = await listen(script);
  const stop = () => {
    control.closeStreams();
    control.server.close();
    control.server.closeAllConnections();
    script.close();
    script.closeAllConnections();
    process.exit(0);
  };
  process.stdin.on('end', stop);
  process.stdin.on('close', stop);
  process.stdin.resume();
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdout.write(JSON.stringify({
    url: 'http://127.0.0.1:' + port + control.prefix,
    script: 'http://127.0.0.1:' + scriptPort,
  }) + '\n');
}

if (require.main === module) {
  main().catch((error) => {
    console.error(error);
    process.exit(1);
  });
}

module.exports = { createControlServer, ScriptedCore };
