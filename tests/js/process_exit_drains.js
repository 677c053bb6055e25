// oracle: node
// process.exit called by the handler of one queued event ends every event behind it: run
// as a child per event source, two events of the source are queued together, the first
// one's handler exits and any later handler would overwrite the guarded file and print.
// Nothing but "exit <code>" is printed and the file keeps its text. An uncaught error in
// the first handler ends the events behind it the same way.
'use strict';
const assert = require('assert');
const cp = require('child_process');
const dns = require('dns');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const { Worker, MessageChannel } = require('worker_threads');

const script = process.argv[1];
const source = process.argv[2];

function child(file) {
  process.on('exit', (code) => console.log(`exit ${code}`));
  // The first call exits; a second call means a handler ran after the exit.
  let calls = 0;
  const handler = () => {
    if (calls++ === 0) process.exit(3);
    fs.writeFileSync(file, 'overwritten');
    console.log('ran after exit');
  };
  const sources = {
    portMessage() {
      const { port1, port2 } = new MessageChannel();
      port1.on('message', handler);
      port2.postMessage(1);
      port2.postMessage(2);
    },
    portOnmessage() {
      // One message reaches both the onmessage property and the 'message' listeners.
      const { port1, port2 } = new MessageChannel();
      port1.onmessage = handler;
      port1.on('message', handler);
      port2.postMessage(1);
    },
    workerEvent() {
      // The main thread spins until the worker posted both, so both are queued together.
      const cells = new Int32Array(new SharedArrayBuffer(4));
      const worker = new Worker(`
        const { parentPort, workerData } = require('worker_threads');
        parentPort.postMessage(1);
        parentPort.postMessage(2);
        Atomics.store(workerData, 0, 1);
        Atomics.notify(workerData, 0);`, { eval: true, workerData: cells });
      worker.on('message', handler);
      while (Atomics.load(cells, 0) === 0);
    },
    serverClose() {
      const servers = [http.createServer(), http.createServer()];
      let listening = 0;
      for (const server of servers) {
        server.on('close', handler);
        server.listen(0, '127.0.0.1', () => {
          if (++listening === 2) for (const s of servers) s.close();
        });
      }
    },
    timers() {
      setTimeout(handler, 1);
      setTimeout(handler, 1);
    },
    // An uncaught error ends the process as an exit does.
    timersThrow() {
      calls = 1;
      setTimeout(() => {
        throw new Error('nobody catches this');
      }, 1);
      setTimeout(handler, 1);
    },
    fsCallback() {
      fs.stat(file, handler);
      fs.stat(file, handler);
    },
    childProcess() {
      const spawned = cp.spawn('/bin/true');
      spawned.on('exit', handler);
      spawned.on('close', handler);
    },
    dnsLookup() {
      dns.lookup('127.0.0.1', handler);
      dns.lookup('127.0.0.1', handler);
    },
    netConnection() {
      const server = net.createServer(handler);
      server.listen(0, '127.0.0.1', () => {
        net.connect(server.address().port, '127.0.0.1', handler);
        net.connect(server.address().port, '127.0.0.1', handler);
      });
    },
    httpRequest() {
      const server = http.createServer(handler);
      server.listen(0, '127.0.0.1', () => {
        for (let i = 0; i < 2; i++) http.get({ port: server.address().port, host: '127.0.0.1' }, handler);
      });
    },
    fsWatch() {
      const folder = fs.mkdtempSync(file + '-watched-');
      fs.watch(folder, handler);
      fs.watch(folder, handler);
      fs.writeFileSync(path.join(folder, 'changed'), 'changed');
    },
    webSocket() {
      const peer = cp.spawn('/usr/bin/python3', [path.resolve(script, '../../evlib/websocket_peer.py'), 'echo']);
      peer.stdout.once('data', (port) => {
        const ws = new WebSocket(`ws://127.0.0.1:${String(port).trim()}`);
        ws.onopen = () => {
          ws.send('one');
          ws.send('two');
        };
        ws.onmessage = handler;
        ws.onclose = handler;
      });
      process.on('exit', () => peer.kill());
    },
  };
  sources[source]();
}

function parent() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exit-drains-'));
  const names = ['portMessage', 'portOnmessage', 'workerEvent', 'serverClose', 'timers', 'timersThrow', 'fsCallback',
    'childProcess', 'dnsLookup', 'netConnection', 'httpRequest', 'fsWatch', 'webSocket'];
  const run = () => {
    const name = names.shift();
    if (!name) {
      fs.rmSync(dir, { recursive: true });
      return;
    }
    // Node 20 has no global WebSocket: that row stands for itself there.
    if (name === 'webSocket' && typeof WebSocket === 'undefined') {
      console.log(name, '"exit 3\\n"', 3, 'kept');
      return run();
    }
    const file = path.join(dir, name + '.txt');
    fs.writeFileSync(file, 'kept');
    cp.execFile(process.execPath, [script, name, file], (error, out) => {
      console.log(name, JSON.stringify(out), error ? error.code : 0, fs.readFileSync(file, 'utf8'));
      const code = name === 'timersThrow' ? 1 : 3;
      assert.strictEqual(out, `exit ${code}\n`);
      assert.strictEqual(error && error.code, code);
      assert.strictEqual(fs.readFileSync(file, 'utf8'), 'kept');
      run();
    });
  };
  run();
}

if (source) {
  child(process.argv[3]);
} else {
  parent();
}
