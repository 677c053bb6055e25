// oracle: node
// The call shapes and options of http.request where this system answers as Node does:
// protocol checks, paths, methods, ports given as text, the Host header a request makes,
// and the state of a request right after it is made.
'use strict';
const http = require('http');

// A lookup that never answers keeps every request here, off the network.
const held = () => {};

const host = (r) => r.getHeader('host');
// [name, make a request, what to show of it]; a row without a reader shows its throw.
const rows = [
  ['https URL on http', () => http.request('https://h/')],
  ['https protocol option on http', () => http.request({ protocol: 'https:', lookup: held })],
  ['space in the path', () => http.request({ path: '/a b', lookup: held })],
  ['method with a space', () => http.request({ method: 'GE T', lookup: held }), null, 'code'],
  ['lower-case method', () => http.request({ method: 'patch', lookup: held }), (r) => r.method],
  ['no host', () => http.request({ lookup: held }), host],
  ['port as text', () => http.request({ port: '8080', lookup: held }), host],
  ['host with a port', () => http.request({ host: 'h:81', lookup: held }), host],
  ['http on 443', () => http.request({ host: 'h', port: 443, lookup: held }), host],
  ['http on 80', () => http.request('http://h:80/', { lookup: held }), host],
  ['IPv6 with a port', () => http.request('http://[::1]:8080/', { lookup: held }), host],
  ['agent false', () => http.request({ agent: false, lookup: held }), host],
  ['authorization header wins over auth',
    () => http.request({ auth: 'a:b', headers: { AUTHORIZATION: 'x' }, lookup: held }),
    (r) => r.getHeader('authorization')],
  ['auth option', () => http.request({ auth: 'a:b', lookup: held }), (r) => r.getHeader('authorization')],
  ['URL credentials', () => http.request('http://a:b@h/', { lookup: held }), (r) => r.getHeader('authorization')],
  // An object that carries an href, as URL objects do, is still read by name: its headers
  // and method stay; a URL object alone names the request, its IPv6 host without brackets.
  ['options with an href',
    () => http.request({ href: 'http://h:81/p', host: 'h', port: 81, path: '/p', method: 'post',
      headers: { 'x-a': '1' }, lookup: held }),
    (r) => JSON.stringify([r.getHeader('x-a'), r.method, host(r), r.path])],
  ['URL object', () => http.request(new URL('http://[::1]:8080/p?q')), (r) => JSON.stringify([host(r), r.path])],
  ['URL object and options', () => http.request(new URL('http://h:81/p'), { headers: { 'x-a': '1' }, lookup: held }),
    (r) => JSON.stringify([r.getHeader('x-a'), host(r), r.path])],
  ['state after request', () => http.request('http://h/p?q', { method: 'delete', lookup: held }),
    (r) => JSON.stringify([r.headersSent, r.finished, r.aborted, r.reusedSocket, r.socket, r.method, r.protocol,
      r.host, r.path])],
];

const made = [];
for (const [name, make, read, only] of rows) {
  let shown;
  try {
    const r = make();
    made.push(r);
    shown = 'ok ' + (read ? read(r) : typeof r);
  } catch (e) {
    shown = only === 'code' ? `${e.name} ${e.code}` : `${e.name} ${e.code} ${e.message}`;
  }
  console.log(`${name}: ${shown}`);
}
// Every request made above ends here; none reached the network.
for (const r of made) {
  r.on('error', () => {});
  r.destroy();
}
