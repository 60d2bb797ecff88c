// Traffic "through the tunnel": requests through the running engine's probe proxy (its HTTP
// inbound), which the engine stand-in carries through the development exit node and counts. The
// far end is a loopback server of the test that answers with a known number of bytes, or the
// backend itself over HTTPS through a CONNECT tunnel.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const tls = require('tls');

function proxyAuthorization(proxy) {
  return 'Basic ' + Buffer.from(`${proxy.user}:${proxy.password}`).toString('base64');
}

// A loopback server whose every answer is `size` bytes; `url` is its address.
async function startPayloadServer(size) {
  const payload = Buffer.alloc(size, 0x61);
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': payload.length });
    res.end(payload);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/payload`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

// Reads a whole answer: { status, body (Buffer) }.
function collect(res) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    res.on('data', (chunk) => chunks.push(chunk));
    res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    res.on('error', reject);
  });
}

// GET of a plain-HTTP address through the proxy (absolute-form request).
function getThroughProxy(proxy, url) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: proxy.host,
      port: proxy.port,
      method: 'GET',
      path: url,
      headers: { Host: new URL(url).host, 'Proxy-Authorization': proxyAuthorization(proxy) },
      agent: false,
    }, (res) => collect(res).then(resolve, reject));
    req.setTimeout(30000, () => req.destroy(new Error(`no answer from ${url} through the proxy`)));
    req.on('error', reject);
    req.end();
  });
}

// GET of an HTTPS address through a CONNECT tunnel of the proxy, trusting only `caFile`.
function getTlsThroughProxy(proxy, url, caFile) {
  const target = new URL(url);
  return new Promise((resolve, reject) => {
    const connect = http.request({
      host: proxy.host,
      port: proxy.port,
      method: 'CONNECT',
      path: target.host,
      headers: { Host: target.host, 'Proxy-Authorization': proxyAuthorization(proxy) },
      agent: false,
    });
    connect.setTimeout(30000, () => connect.destroy(new Error(`no CONNECT answer for ${target.host}`)));
    connect.on('error', reject);
    connect.on('connect', (res, socket) => {
      if (res.statusCode !== 200) {
        socket.destroy();
        reject(new Error(`CONNECT ${target.host}: ${res.statusCode}`));
        return;
      }
      const req = https.request({
        host: target.hostname,
        port: target.port,
        path: target.pathname + target.search,
        // No agent: with one, the request would ignore createConnection and dial directly.
        createConnection: () => tls.connect({ socket, host: target.hostname, ca: fs.readFileSync(caFile) }),
      }, (answer) => collect(answer).then(resolve, reject));
      req.on('error', reject);
      req.end();
    });
    connect.end();
  });
}

module.exports = { startPayloadServer, getThroughProxy, getTlsThroughProxy };
