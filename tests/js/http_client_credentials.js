// A %-escape in a URL's credentials is sent as written: the Authorization header carries
// the base64 of the escape itself, not of the character it stands for.
'use strict';
const assert = require('assert');
const http = require('http');

const req = http.request('http://u%41:p@127.0.0.1:9/', { lookup: () => {} });
assert.strictEqual(req.getHeader('authorization'), 'Basic ' + Buffer.from('u%41:p').toString('base64'));
req.on('error', () => {});
req.destroy();
console.log('ok');
