// WebSocket conformance of the real launcher, frame by frame: a raw client
// over TLS sends hand-built masked frames (fragments, control frames between
// them, broken headers, text that is not UTF-8, close codes) and the table
// says what must come back. Wherever a message is valid, its answer must be
// the launcher's reply to the same text sent as one frame.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import test from 'node:test';
import tls from 'node:tls';
import { clientPort, env, residentKiB, rootCa, sanitized, sleep, startLauncher, waitForPort } from './harness.mjs';

const TEXT = 0x1;
const BINARY = 0x2;
const CONTINUATION = 0x0;
const CLOSE = 0x8;
const PING = 0x9;
const PONG = 0xa;

// One client frame: masked unless told otherwise. `announce` (a BigInt) puts
// another length in a 64-bit length field than the payload's own.
function frame(opcode, payload = Buffer.alloc(0), { fin = true, rsv = 0, masked = true, announce } = {}) {
  const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  let header;
  if (announce !== undefined) {
    header = Buffer.alloc(10);
    header[1] = 127;
    header.writeBigUInt64BE(announce, 2);
  } else if (data.length < 126) {
    header = Buffer.from([0, data.length]);
  } else if (data.length <= 0xffff) {
    header = Buffer.alloc(4);
    header[1] = 126;
    header.writeUInt16BE(data.length, 2);
  } else {
    header = Buffer.alloc(10);
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(data.length), 2);
  }
  header[0] = (fin ? 0x80 : 0) | (rsv << 4) | opcode;
  if (!masked) return Buffer.concat([header, data]);
  header[1] |= 0x80;
  const mask = crypto.randomBytes(4);
  const body = Buffer.alloc(data.length);
  for (let i = 0; i < data.length; i++) body[i] = data[i] ^ mask[i & 3];
  return Buffer.concat([header, mask, body]);
}

// A message split into fragments of at most `size` bytes (one at least).
function fragments(opcode, payload, size, between = () => []) {
  const data = Buffer.from(payload);
  const out = [];
  for (let at = 0; at === 0 || at < data.length; at += size) {
    const last = at + size >= data.length;
    out.push(frame(at === 0 ? opcode : CONTINUATION, data.subarray(at, at + size), { fin: last }));
    if (!last) out.push(...between());
  }
  return out;
}

const closePayload = (code, reason = Buffer.alloc(0)) => {
  const b = Buffer.alloc(2);
  b.writeUInt16BE(code);
  return Buffer.concat([b, Buffer.from(reason)]);
};

// A HELLO request padded to about `size` bytes; `extra` goes into a string.
function hello(size = 0, extra = Buffer.alloc(0)) {
  const head = Buffer.from('{"request": {"act": "HELLO", "padding": "');
  const tail = Buffer.from('"}}');
  const pad = Math.max(0, size - head.length - tail.length - extra.length);
  return Buffer.concat([head, Buffer.alloc(pad, 'x'), Buffer.from(extra), tail]);
}

// A raw WebSocket client: it reads the launcher's frames (never masked) and
// notes when the connection ends.
class RawClient {
  static async open() {
    const client = new RawClient();
    const socket = tls.connect({ host: '127.0.0.1', port: await clientPort(25945), servername: 'localhost', ca: rootCa });
    client.socket = socket;
    await new Promise((resolve, reject) => { socket.once('secureConnect', resolve); socket.once('error', reject); });
    const key = crypto.randomBytes(16).toString('base64');
    socket.write(`GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
                 `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    client.buffer = Buffer.alloc(0);
    client.frames = [];
    client.ended = false;
    client.waiters = [];
    let upgraded = false;
    await new Promise((resolve, reject) => {
      socket.on('data', (chunk) => {
        client.buffer = Buffer.concat([client.buffer, chunk]);
        if (!upgraded) {
          const end = client.buffer.indexOf('\r\n\r\n');
          if (end < 0) return;
          const head = client.buffer.subarray(0, end).toString();
          if (!head.startsWith('HTTP/1.1 101')) reject(new Error(`no upgrade: ${head}`));
          upgraded = true;
          client.buffer = client.buffer.subarray(end + 4);
          resolve();
        }
        client.parse();
      });
      socket.on('error', () => {});
      socket.on('close', () => { client.ended = true; client.wake(); reject(new Error('closed before the upgrade')); });
    });
    return client;
  }

  parse() {
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      let length = b[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (b.length < 4) return;
        length = b.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (b.length < 10) return;
        length = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      if (b.length < at + length) return;
      this.frames.push({ fin: (b[0] & 0x80) !== 0, opcode: b[0] & 0x0f, masked: (b[1] & 0x80) !== 0,
                         payload: b.subarray(at, at + length) });
      this.buffer = b.subarray(at + length);
      this.wake();
    }
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  async until(check, timeout) {
    const end = Date.now() + timeout;
    while (!check()) {
      if (Date.now() > end) return false;
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 50);
      });
    }
    return true;
  }

  send(bytes) {
    if (!this.ended) this.socket.write(bytes);
  }

  // Everything the launcher sends until it has answered a final ping, or
  // until the connection ends: its frames, and the Close code if any.
  async settle(timeout = 20000) {
    const token = crypto.randomBytes(8);
    this.send(frame(PING, token));
    const pongOf = (f) => f.opcode === PONG && f.payload.equals(token);
    await this.until(() => this.ended || this.frames.some(pongOf), timeout);
    const frames = this.frames.filter((f) => !pongOf(f));
    const close = frames.find((f) => f.opcode === CLOSE);
    if (close) await this.until(() => this.ended, 5000);
    return {
      texts: frames.filter((f) => f.opcode === TEXT).map((f) => f.payload.toString()),
      pongs: frames.filter((f) => f.opcode === PONG).map((f) => f.payload.toString()),
      close: close ? (close.payload.length >= 2 ? close.payload.readUInt16BE(0) : 'empty') : null,
      ended: this.ended,
      allFinalAndUnmasked: frames.every((f) => f.fin && !f.masked),
    };
  }

  destroy() {
    this.socket.destroy();
  }
}

const served = { texts: 'one reply', close: null };
const failed = (code) => ({ texts: 'none', close: code });

// What a valid message must get: the reply the same text gets in one frame.
async function referenceReply(text) {
  const client = await RawClient.open();
  client.send(frame(TEXT, text));
  const outcome = await client.settle();
  client.destroy();
  assert.equal(outcome.texts.length, 1, 'one reply to a request in one frame');
  return outcome.texts[0];
}

const invalidUtf8 = [
  ['a lone continuation byte', [0x80]],
  ['an overlong two-byte form', [0xc0, 0xaf]],
  ['an overlong three-byte form', [0xe0, 0x80, 0xaf]],
  ['an overlong four-byte form', [0xf0, 0x80, 0x80, 0xaf]],
  ['a surrogate', [0xed, 0xa0, 0x80]],
  ['above U+10FFFF', [0xf4, 0x90, 0x80, 0x80]],
  ['a byte never used (F5)', [0xf5, 0x80, 0x80, 0x80]],
  ['a byte never used (FF)', [0xff]],
  ['a sequence cut short by ASCII', [0xe2, 0x82, 0x41]],
];

// Each row: the frames (or chunks written apart) and what must come back.
const cases = [
  // Reassembly: the whole message reaches the launcher once.
  { row: 'A', name: 'a request in one frame', send: () => [frame(TEXT, hello(100))], expect: served },
  { row: 'A', name: 'a request in two fragments', send: () => fragments(TEXT, hello(100), 60), expect: served },
  { row: 'A', name: 'a 1 MiB request in 128 KiB fragments', send: () => fragments(TEXT, hello(1 << 20), 128 << 10), expect: served },
  { row: 'A', name: 'a request in 65,536 one-byte fragments', send: () => [Buffer.concat(fragments(TEXT, hello(65536), 1))], expect: served },
  { row: 'A', name: 'empty first and last fragments', send: () => [frame(TEXT, '', { fin: false }), frame(CONTINUATION, hello(100), { fin: false }), frame(CONTINUATION, '')], expect: served },
  { row: 'A', name: 'pings between fragments are answered at once, before the reply', send: () => fragments(TEXT, hello(300), 100, () => [frame(PING, 'between')]), expect: { ...served, pongs: ['between', 'between'] } },
  { row: 'A', name: 'a pong between fragments is ignored', send: () => fragments(TEXT, hello(300), 200, () => [frame(PONG, 'unasked')]), expect: served },
  { row: 'A', name: 'a frame written in small pieces', chunks: true, send: () => { const f = frame(TEXT, hello(300 << 10)); const out = []; for (let i = 0; i < f.length; i += 50000) out.push(f.subarray(i, i + 50000)); return out; }, expect: served },
  { row: 'A', name: 'a character split between fragments', send: () => { const m = hello(100, Buffer.from('\u{10FFFF}\u{FFFF}\u{D7FF}\u{E000}')); const cut = m.indexOf(0xf4) + 2; return [frame(TEXT, m.subarray(0, cut), { fin: false }), frame(CONTINUATION, m.subarray(cut))]; }, expect: served },
  { row: 'A', name: 'a fragmented binary message is dropped, the connection kept', send: () => fragments(BINARY, Buffer.alloc(1000, 1), 300), expect: { texts: 'none', close: null } },
  // Closing.
  { row: 'close', name: 'a Close with 1000 and a reason is answered with 1000', send: () => [frame(CLOSE, closePayload(1000, 'bye'))], expect: failed(1000) },
  { row: 'close', name: 'a Close without a code is answered with 1000', send: () => [frame(CLOSE)], expect: failed(1000) },
  { row: 'close', name: 'a Close with a private code is answered with it', send: () => [frame(CLOSE, closePayload(4999))], expect: failed(4999) },
  { row: 'close', name: 'a Close between fragments ends the connection', send: () => [frame(TEXT, hello(100).subarray(0, 10), { fin: false }), frame(CLOSE, closePayload(1001))], expect: failed(1001) },
  // B: fragments out of order, fragmented control frames.
  { row: 'B', name: 'a fragmented ping', send: () => [frame(PING, 'a', { fin: false }), frame(CONTINUATION, 'b')], expect: failed(1002) },
  { row: 'B', name: 'a fragmented pong', send: () => [frame(PONG, 'a', { fin: false }), frame(CONTINUATION, 'b')], expect: failed(1002) },
  { row: 'B', name: 'a continuation with nothing to continue', send: () => [frame(CONTINUATION, hello(100))], expect: failed(1002) },
  { row: 'B', name: 'a new text frame inside an unfinished message', send: () => [frame(TEXT, 'ab', { fin: false }), frame(TEXT, hello(100))], expect: failed(1002) },
  // C: reserved bits, no extension negotiated.
  ...[1, 2, 4].map((rsv) => ({ row: 'C', name: `RSV ${rsv} on a text frame`, send: () => [frame(TEXT, hello(100), { rsv })], expect: failed(1002) })),
  { row: 'C', name: 'RSV on a ping', send: () => [frame(PING, 'x', { rsv: 7 })], expect: { texts: 'none', close: 1002, pongs: [] } },
  // D: reserved opcodes.
  ...[3, 7, 11, 15].map((opcode) => ({ row: 'D', name: `reserved opcode ${opcode}`, send: () => [frame(opcode, 'x')], expect: failed(1002) })),
  // E: control frames longer than 125 bytes.
  { row: 'E', name: 'a 126-byte ping gets no pong', send: () => [frame(PING, Buffer.alloc(126, 0x61))], expect: { texts: 'none', close: 1002, pongs: [] } },
  { row: 'E', name: 'a 125-byte ping gets its pong', send: () => [frame(PING, Buffer.alloc(125, 0x61))], expect: { texts: 'none', close: null, pongs: ['a'.repeat(125)] } },
  { row: 'E', name: 'a 126-byte Close', send: () => [frame(CLOSE, closePayload(1000, Buffer.alloc(124, 0x61)))], expect: failed(1002) },
  { row: 'E', name: 'an unmasked frame', send: () => [frame(TEXT, hello(100), { masked: false })], expect: failed(1002) },
  // F: text that is not UTF-8, in a message or a close reason.
  ...invalidUtf8.map(([what, bytes]) => ({ row: 'F', name: `text with ${what}`, send: () => [frame(TEXT, hello(100, Buffer.from(bytes)))], expect: failed(1007) })),
  { row: 'F', name: 'a text message ending inside a character', send: () => [frame(TEXT, Buffer.from([0x7b, 0xe2, 0x82]))], expect: failed(1007) },
  { row: 'F', name: 'invalid text in the second of three fragments', send: () => [frame(TEXT, '{"a":"', { fin: false }), frame(CONTINUATION, Buffer.from([0xed, 0xa0, 0x80]), { fin: false }), frame(CONTINUATION, '"}')], expect: failed(1007) },
  { row: 'F', name: 'fails at the first bad byte, before the message ends', send: () => [frame(TEXT, Buffer.from([0x7b, 0xc0, 0x80]), { fin: false })], expect: failed(1007) },
  { row: 'F', name: 'fails inside a frame still arriving', send: () => [frame(TEXT, Buffer.concat([Buffer.from('{"a": "'), Buffer.from([0xff]), Buffer.alloc(200 << 10, 0x78)])).subarray(0, 50000)], expect: failed(1007) },
  { row: 'F', name: 'a Close reason that is not UTF-8', send: () => [frame(CLOSE, closePayload(1000, Buffer.from([0xce, 0xba, 0xe1, 0xbd])))], expect: failed(1007) },
  // G: close codes no peer may send, and a one-byte close payload.
  ...[0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000].map((code) => ({ row: 'G', name: `a Close with code ${code}`, send: () => [frame(CLOSE, closePayload(code))], expect: failed(1002) })),
  { row: 'G', name: 'a one-byte Close payload', send: () => [frame(CLOSE, Buffer.from([0x03]))], expect: failed(1002) },
  // The size limit counts every fragment.
  { row: 'size', name: 'fragments over the size limit together', send: () => { const half = Number(env.LAUNCHER_MAX_MESSAGE_SIZE) / 2 + 1; return [frame(TEXT, Buffer.alloc(half, 0x20), { fin: false }), frame(CONTINUATION, Buffer.alloc(half, 0x20))]; }, expect: failed(1009) },
  { row: 'size', name: 'a continuation one byte past the limit', send: () => { const cap = Number(env.LAUNCHER_MAX_MESSAGE_SIZE); return [frame(TEXT, Buffer.alloc(cap - 10, 0x20), { fin: false }), frame(CONTINUATION, Buffer.alloc(11, 0x20))]; }, expect: failed(1009) },
  { row: 'size', name: 'fragments exactly at the limit are served', send: () => { const m = hello(Number(env.LAUNCHER_MAX_MESSAGE_SIZE)); return [frame(TEXT, m.subarray(0, 10), { fin: false }), frame(CONTINUATION, m.subarray(10))]; }, expect: served },
  // Hostile lengths: every case after these finds the launcher still there.
  ...[1, 2, 3].map((n) => ({ row: 'H', name: `a continuation whose 64-bit length wraps the sum (connection ${n})`, send: () => [frame(TEXT, Buffer.alloc(100, 0x20), { fin: false }), frame(CONTINUATION, Buffer.alloc(100, 0x41), { announce: 2n ** 64n - 100n })], expect: failed(1002) })),
  { row: 'H', name: 'a 64-bit length with its top bit set', send: () => [frame(TEXT, hello(100), { announce: 2n ** 63n + 10n })], expect: failed(1002) },
  { row: 'H', name: 'the largest 64-bit length', send: () => [frame(TEXT, hello(100), { announce: 2n ** 63n - 1n })], expect: failed(1009) },
  { row: 'H', name: 'a length of 2^32 plus a little', send: () => [frame(TEXT, hello(100), { announce: 2n ** 32n + 100n })], expect: failed(1009) },
  { row: 'H', name: 'still served after the hostile lengths', send: () => [frame(TEXT, hello(100))], expect: served },
];

// Half a message, then nothing, or a trickle: a message must arrive within
// the read time-out (30 s) of its first byte, whether it stops between
// fragments or inside a frame, or keeps coming a byte at a time.
const stalls = [
  ['between fragments', () => [frame(TEXT, hello(100).subarray(0, 20), { fin: false })]],
  ['inside a frame', () => [frame(TEXT, hello(100 << 10)).subarray(0, 50000)]],
  ['a byte every half second', () => { const f = frame(TEXT, hello(1000)); return [...f].map((b) => Buffer.from([b])); }, 500],
];

async function runCase(c, reply) {
  const client = await RawClient.open();
  try {
    for (const bytes of c.send()) {
      client.send(bytes);
      if (c.chunks) await sleep(20);
    }
    const outcome = await client.settle();
    const problems = [];
    const expectTexts = c.expect.texts === 'one reply' ? [reply] : [];
    if (JSON.stringify(outcome.texts) !== JSON.stringify(expectTexts)) problems.push(`texts ${JSON.stringify(outcome.texts).slice(0, 200)}`);
    if (outcome.close !== c.expect.close) problems.push(`close ${outcome.close}, wanted ${c.expect.close}`);
    if (c.expect.close !== null && !outcome.ended) problems.push('the connection stayed open');
    if (c.expect.pongs && JSON.stringify(outcome.pongs) !== JSON.stringify(c.expect.pongs)) problems.push(`pongs ${JSON.stringify(outcome.pongs).slice(0, 80)}`);
    if (!outcome.allFinalAndUnmasked) problems.push('a frame from the launcher was fragmented or masked');
    return problems;
  } finally {
    client.destroy();
  }
}

test('WebSocket conformance, case by case', { timeout: 600000 }, async (t) => {
  const launcher = startLauncher(t);
  await waitForPort(25945);
  // Replies carry the manifest's readiness: wait until the fetch, which
  // starts a little after the launcher, has failed for good.
  const hello = JSON.stringify({ request: { act: 'HELLO' } });
  while (JSON.parse(await referenceReply(hello)).ready === 0) await sleep(20);
  let passed = 0;
  for (const c of cases) {
    await t.test(`${c.row}: ${c.name}`, async () => {
      // The reply the same text gets in one frame (the manifest is not
      // there, so it depends on the text alone).
      const reply = c.expect.texts === 'one reply' ? await referenceReply(messageOf(c)) : null;
      assert.deepEqual(await runCase(c, reply), []);
      passed++;
    });
  }
  await t.test('a message that stops half-way or trickles is ended with 1008 after the read time-out', async () => {
    const ends = await Promise.all(stalls.map(async ([where, send, pause = 0]) => {
      const client = await RawClient.open();
      const giveUp = Date.now() + 45000;
      for (const bytes of send()) {
        if (client.ended || Date.now() > giveUp) break;
        client.send(bytes);
        if (pause) await sleep(pause);
      }
      await client.until(() => client.ended, 45000);
      const close = client.frames.find((f) => f.opcode === CLOSE);
      client.destroy();
      return [where, close ? close.payload.readUInt16BE(0) : null, client.ended];
    }));
    assert.deepEqual(ends, stalls.map(([where]) => [where, 1008, true]));
    passed++;
  });
  await t.test('frames announced and never sent hold no memory for what they announce', { skip: sanitized && 'a sanitizer\'s own memory use hides the launcher\'s' }, async () => {
    // 40 connections open and idle, then each announces a frame at the size
    // limit and sends one byte of it: what the launcher holds must not grow
    // with what was announced (40 x 4 MiB).
    const clients = await Promise.all(Array.from({ length: 40 }, () => RawClient.open()));
    await sleep(1000);
    const idle = residentKiB(launcher.pid);
    const cap = Number(env.LAUNCHER_MAX_MESSAGE_SIZE);
    for (const client of clients) client.send(frame(TEXT, Buffer.alloc(cap, 0x20)).subarray(0, 15));
    await sleep(2000);
    const announced = residentKiB(launcher.pid);
    const stillOpen = clients.filter((client) => !client.ended).length;
    for (const client of clients) client.destroy();
    assert.equal(stillOpen, 40, 'each connection waits for the rest of its frame');
    t.diagnostic(`resident ${idle} KiB with 40 idle connections, ${announced} KiB with their frames announced`);
    assert.ok(announced - idle < 8 * 1024,
      `${((announced - idle) / 1024).toFixed(1)} MiB more with the frames announced`);
    passed++;
  });
  console.log(`conformance: ${passed} of ${cases.length + 2} cases pass`);
});

// The message a valid case carries, put back together from its frames.
function messageOf(c) {
  const bytes = Buffer.concat(c.send());
  const parts = [];
  let at = 0;
  while (at < bytes.length) {
    const opcode = bytes[at] & 0x0f;
    let length = bytes[at + 1] & 0x7f;
    let head = 2;
    if (length === 126) { length = bytes.readUInt16BE(at + 2); head = 4; }
    else if (length === 127) { length = Number(bytes.readBigUInt64BE(at + 2)); head = 10; }
    const mask = bytes.subarray(at + head, at + head + 4);
    const body = Buffer.from(bytes.subarray(at + head + 4, at + head + 4 + length));
    for (let i = 0; i < body.length; i++) body[i] ^= mask[i & 3];
    if (opcode === TEXT || opcode === CONTINUATION) parts.push(body);
    at += head + 4 + length;
  }
  return Buffer.concat(parts);
}
