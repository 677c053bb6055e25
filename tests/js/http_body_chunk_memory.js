// Body chunks, in both directions, own their memory: each chunk's ArrayBuffer survives being
// moved to a longer, a shorter and a zero length with its bytes kept, and the bytes gathered
// before the moves make the whole body.
'use strict';
const assert = require('assert');
const http = require('http');

const body = Buffer.from(Array.from({ length: 1 << 20 }, (_, i) => (i * 131 + 17) & 255));

// Copies each chunk, then moves its ArrayBuffer in turn to a longer length (the new tail is
// zero), a shorter one and nothing, checking the bytes each move keeps.
function gather(stream, done) {
  const copies = [];
  let moves = 0;
  stream.on('data', (chunk) => {
    const copy = Buffer.from(chunk);
    copies.push(copy);
    const { byteOffset: offset, length } = chunk;
    const longer = chunk.buffer.transfer(chunk.buffer.byteLength + 16);
    assert.strictEqual(chunk.length, 0);
    assert.deepStrictEqual(Buffer.from(longer, offset, length), copy);
    assert.deepStrictEqual(Buffer.from(longer, longer.byteLength - 16), Buffer.alloc(16));
    const shorter = longer.transfer(offset + 1);
    assert.strictEqual(Buffer.from(shorter)[offset], copy[0]);
    assert.strictEqual(shorter.transfer(0).byteLength, 0);
    ++moves;
  });
  stream.on('end', () => done(Buffer.concat(copies), moves));
}

const server = http.createServer((req, res) => {
  gather(req, (received, moves) => {
    assert.ok(moves > 0);
    assert.ok(received.equals(body), 'the server got the whole upload');
    res.end(received);
  });
});

server.listen(0, '127.0.0.1', () => {
  const req = http.request({ port: server.address().port, method: 'POST' }, (res) => {
    gather(res, (received, moves) => {
      assert.ok(moves > 0);
      assert.ok(received.equals(body), 'the client got the whole answer');
      console.log('bodies whole after their chunks moved');
      server.close();
    });
  });
  req.end(body);
});
