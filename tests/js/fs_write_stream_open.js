// oracle: node
// A file WriteStream opens its file whether or not anything is written: one ended at once
// still emits 'open', its file exists (created, or truncated) by 'finish' and 'close', and a
// failure to open is its 'error'. Strings written without an encoding take defaultEncoding.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { PassThrough } = require('stream');

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fs-ws-open-'));
const at = (name) => path.join(root, name);
const closed = (stream) => new Promise((resolve) => stream.once('close', resolve));

function record(stream) {
  const events = [];
  for (const name of ['open', 'ready', 'prefinish', 'finish', 'error', 'close']) {
    stream.on(name, (arg) => events.push(name === 'error' ? `error ${arg.code}` : name));
  }
  return events;
}

function sizeOf(name) {
  try {
    return fs.statSync(at(name)).isDirectory() ? 'folder' : fs.statSync(at(name)).size;
  } catch (err) {
    return err.code;
  }
}

// Many empty streams at once, ended directly or through an empty pipe: each file is there
// when its stream says 'finish' and 'close'.
async function manyEmpty() {
  const counts = { open: 0, finishMissing: 0, closeMissing: 0 };
  const all = [];
  for (let i = 0; i < 30; i++) {
    for (const [name, start] of [[`direct${i}`, (ws) => ws.end()], [`piped${i}`, (ws) => {
      const source = new PassThrough();
      source.pipe(ws);
      source.end();
    }]]) {
      const ws = fs.createWriteStream(at(name));
      ws.on('open', () => counts.open++);
      ws.on('finish', () => { if (!fs.existsSync(at(name))) counts.finishMissing++; });
      ws.on('close', () => { if (!fs.existsSync(at(name))) counts.closeMissing++; });
      all.push(closed(ws));
      start(ws);
    }
  }
  await Promise.all(all);
  const files = fs.readdirSync(root).filter((n) => /^(direct|piped)/.test(n)).length;
  console.log(`60 empty streams: open ${counts.open}, missing at finish ${counts.finishMissing},` +
    ` at close ${counts.closeMissing}, files ${files}`);
}

// Ended without data, with each outcome of the open.
async function endedAtOnce() {
  fs.writeFileSync(at('keep'), 'important data');
  fs.writeFileSync(at('log'), 'line 1\n');
  const cases = [
    ['keep', 'w'], ['new', 'w'], ['log', 'a'], ['missing/x', 'w'], ['keep', 'wx'], ['.', 'w'],
  ];
  for (const [name, flags] of cases) {
    const ws = fs.createWriteStream(at(name), { flags });
    const events = record(ws);
    ws.end();
    await closed(ws);
    console.log(`${name} ${flags}: ${events.join(' ')} | size ${sizeOf(name)} written ${ws.bytesWritten}`);
  }
  // close() of a stream that was never written ends it the same way.
  const ws = fs.createWriteStream(at('by-close'));
  const events = record(ws);
  await new Promise((resolve) => ws.close(resolve));
  console.log(`close(): ${events.join(' ')} | size ${sizeOf('by-close')}`);
}

async function defaultEncodings() {
  const cases = [
    ['hex', 'deadbeef', undefined], ['base64', 'aGk=', undefined], ['latin1', 'caf\u00e9', undefined],
    ['hex', 'caf\u00e9', 'utf8'], ['utf16le', 'hi', undefined],
  ];
  for (const [defaultEncoding, text, encoding] of cases) {
    const ws = fs.createWriteStream(at('encoded'), { defaultEncoding });
    ws.write(text, encoding);
    ws.end();
    await closed(ws);
    console.log(`${defaultEncoding} ${JSON.stringify(text)} ${encoding || '-'}: ` +
      `${fs.readFileSync(at('encoded')).toString('hex')} written ${ws.bytesWritten}`);
  }
}

(async () => {
  await manyEmpty();
  await endedAtOnce();
  await defaultEncodings();
  fs.rmSync(root, { recursive: true, force: true });
})();
