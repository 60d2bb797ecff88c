// Opens N event streams to the control server and keeps them open, reading every frame, until
// killed. Prints "open N" once all of them have received their first frame.
'use strict';
const http = require('node:http');

const [url, token, count] = [process.argv[2], process.argv[3], Number(process.argv[4] || 200)];
const agent = new http.Agent({ keepAlive: true, maxSockets: Infinity });
let open = 0;
for (let i = 0; i < count; i++) {
  http.get(new URL(url).origin + '/api/events?t=' + token, { agent }, (res) => {
    let first = true;
    res.on('data', () => {
      if (first) {
        first = false;
        if (++open === count) console.log('open ' + count);
      }
    });
    res.on('end', () => process.exit(1));
  }).on('error', (e) => {
    console.error(e.message);
    process.exit(1);
  });
}
