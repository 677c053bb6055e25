// oracle: node
// What an Agent reports of its options, and the pool names it gives origins, as Node's
// agents do; the https names carry the TLS settings that keep pools apart.
'use strict';
const http = require('http');
const https = require('https');

const fields = ['defaultPort', 'protocol', 'keepAlive', 'keepAliveMsecs', 'maxSockets', 'maxFreeSockets',
  'maxTotalSockets', 'scheduling'];
const optionSets = [
  undefined,
  { keepAlive: true, keepAliveMsecs: 250 },
  { maxSockets: Infinity, maxTotalSockets: Infinity, maxFreeSockets: 3 },
  { maxSockets: 2, scheduling: 'fifo' },
];
for (const module of [http, https]) {
  for (const options of optionSets) {
    const label = JSON.stringify(options);
    const agent = new module.Agent(options && { ...options });
    console.log(label, fields.map((f) => `${f}=${String(agent[f])}`).join(' '));
    agent.destroy();
  }
}

const names = [
  {},
  { host: 'a', port: 80 },
  { family: 6 },
  { host: 'a', port: 8080, localAddress: '127.0.0.2', family: 4 },
  { host: 'a', family: 5 },
  { host: 'a', socketPath: '/tmp/s' },
  { host: 'h', port: 443, servername: 'h' },
  { host: 'h', port: 443, servername: 'x' },
  { host: 'h', ca: 'CA', cert: 'C', ciphers: 'HIGH', key: 'K', rejectUnauthorized: false, minVersion: 'TLSv1.2' },
  { host: 'h', honorCipherOrder: false, secureOptions: 0, sigalgs: 'RSA+SHA256', sessionIdContext: 's' },
];
const httpAgent = new http.Agent();
const httpsAgent = new https.Agent();
for (const options of names) {
  console.log(JSON.stringify(options), httpAgent.getName(options), httpsAgent.getName(options));
}
console.log(httpAgent.getName(), httpsAgent.getName());
console.log('members', Object.keys(http.Agent.prototype).sort().join());
httpAgent.destroy();
httpsAgent.destroy();
