const http = require('http'); const cp = require('child_process');
function raw(port, bytes) {
  const code = 'import socket,sys\ns=socket.create_connection(("127.0.0.1",int(sys.argv[1])))\n' +
               's.settimeout(3)\ns.sendall(sys.argv[2].encode())\nout=b""\ntry:\n  while True:\n' +
               '    d=s.recv(65536)\n    if not d: break\n    out+=d\nexcept OSError: pass\n' +
               'sys.stdout.write(out.decode("latin1"))\n';
  return new Promise((resolve) => {
    const child = cp.spawn('python3', ['-c', code, String(port), bytes]);
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('close', () => resolve(out));
  });
}
const conns = (server) => new Promise((r) => setTimeout(() => server.getConnections((e, n) => r(n)), 300));
process.on('uncaughtException', (e) => console.log('uncaught', e.message));
(async () => {
  const server = http.createServer((req, res) => { if (req.url === '/throw') throw new Error('listener threw'); res.end('ok'); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  const t0 = Date.now();
  const which = process.argv[2] || '1234';
  if (which.includes('1')) console.log(1, JSON.stringify(await raw(port, 'GET / HTTP/1.1\r\nBad Header\r\n\r\n')), Date.now() - t0, await conns(server));
  if (which.includes('2')) console.log(2, JSON.stringify(await raw(port, 'GET /throw HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n')), Date.now() - t0, await conns(server));
  if (which.includes('3')) console.log(3, JSON.stringify(await raw(port, 'CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n')), Date.now() - t0, await conns(server));
  if (which.includes('4')) console.log(4, JSON.stringify(await raw(port, 'GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n')), Date.now() - t0, await conns(server));
  await new Promise((resolve) => server.close(resolve));
  console.log('closed');
})();
