// oracle: node
// Credentials in a request URL are sent decoded: the Authorization header carries the
// base64 of the characters the escapes stand for, as an `auth` option built from the URL
// would.
'use strict';
const http = require('http');

for (const url of ['http://u%41:p@127.0.0.1:9/', 'http://user%40x:pa%3As%20s@127.0.0.1:9/']) {
  const req = http.request(url, { lookup: () => {} });
  console.log(JSON.stringify([url, Buffer.from(req.getHeader('authorization').slice(6), 'base64').toString()]));
  req.on('error', () => {});
  req.destroy();
}
