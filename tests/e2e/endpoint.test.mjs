// The secure WebSocket endpoint of the real launcher, reached by a real client.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import test from 'node:test';
import tls from 'node:tls';
import { spawn } from 'node:child_process';
import {
  clientPort, closeOf, connect, env, eventually, hasIpv6Loopback, hello, isListening, nativePath, nobodyUser, occupy, pingPong, ports,
  request, startLauncher, tempPath, underWine, waitForPort,
} from './harness.mjs';

async function servingLauncher(t, options) {
  const launcher = startLauncher(t, options);
  await waitForPort(25945);
  return launcher;
}

test('upgrades on any path and answers a Close frame with a Close frame', async (t) => {
  await servingLauncher(t);
  for (const path of ['/', '/a/b']) {
    const ws = await connect(25945, path);
    assert.equal(await pingPong(ws), true);
    const closed = closeOf(ws);
    ws.close(1000, 'done');
    assert.equal(await closed, 1000, `orderly close on ${path}`);
  }
});

test('a plain HTTPS request gets no response bytes and a closed connection', async (t) => {
  await servingLauncher(t);
  const socket = tls.connect({ host: '127.0.0.1', port: await clientPort(25945), servername: 'localhost', ca: [fs.readFileSync(env.LAUNCHER_ROOT_CA)] });
  let received = 0;
  socket.on('data', (d) => { received += d.length; });
  await new Promise((resolve) => socket.once('secureConnect', resolve));
  socket.write('GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n');
  await new Promise((resolve) => socket.once('close', resolve));
  assert.equal(received, 0);
});

test('a client whose process Windows cannot name is refused before the handshake', {
  skip: !underWine && 'only under Wine has a client no Windows process (on Linux the unit tests try another user)',
}, async (t) => {
  await servingLauncher(t);
  // Straight from Linux, past the relay.
  const socket = tls.connect({ host: '127.0.0.1', port: 25945, servername: 'localhost', ca: [fs.readFileSync(env.LAUNCHER_ROOT_CA)] });
  const outcome = await new Promise((resolve) => {
    socket.once('secureConnect', () => resolve('handshake done'));
    socket.once('error', () => resolve('refused'));
    socket.once('close', () => resolve('refused'));
  });
  socket.destroy();
  assert.equal(outcome, 'refused');
  const ws = await connect(25945);
  assert.equal(await pingPong(ws), true, 'a client of the launcher\'s user is served');
  ws.close();
});

// Whether a TLS client at host:port of another user gets through the
// handshake: 'refused' or 'handshake done'; null when there is no such user
// here. Another user is the user nobody (needs root), or under Wine any Linux
// process, which has no Windows user at all.
async function otherUsersHandshake(host, port) {
  const script = `const s = require('tls').connect({ host: '${host}', port: ${port}, rejectUnauthorized: false });
    s.on('secureConnect', () => process.exit(2)); s.on('error', () => process.exit(0));
    s.on('close', () => process.exit(0)); setTimeout(() => process.exit(3), 5000);`;
  const user = underWine ? {} : nobodyUser();
  if (user === null) return null;
  const child = spawn(process.execPath, ['-e', script], { ...user, cwd: '/', stdio: 'ignore' });
  const code = await new Promise((resolve) => { child.once('error', () => resolve(-1)); child.once('exit', resolve); });
  return { 0: 'refused', 2: 'handshake done' }[code] ?? `ended with ${code}`;
}

test('the port is held on [::1] as well, for the user alone; one whose [::1] another process holds is passed over', {
  skip: !hasIpv6Loopback && 'this machine has no IPv6 loopback',
}, async (t) => {
  await occupy(t, 25945, '::1');
  startLauncher(t);
  await waitForPort(25946);
  assert.equal(await isListening(25945), false, 'not served on 127.0.0.1 alone while another holds its [::1]');
  if (underWine) {
    t.diagnostic("no client of this user over [::1] under Wine: its TCP table names no process for an IPv6 connection");
  } else {
    const ws = await connect(25946, '/', { ipv6: true });
    assert.equal((await hello(ws)).act, 'HELLO');
    ws.close();
  }
  // Nobody else can take the launcher's [::1] port, or the launcher's user's
  // pages that go to [::1] first would reach it.
  await assert.rejects(occupy(t, 25946, '::1'), { code: 'EADDRINUSE' });
  const other = await otherUsersHandshake('::1', 25946);
  if (other === null) t.diagnostic('no client of another user: needs root and the user nobody');
  else assert.equal(other, 'refused');
});

test('with every [::1] port held by other processes the launcher serves on 127.0.0.1, and says why', {
  skip: !hasIpv6Loopback && 'this machine has no IPv6 loopback',
}, async (t) => {
  for (const port of ports) await occupy(t, port, '::1');
  const log = tempPath('launcher.log');
  startLauncher(t, { extraEnv: { LAUNCHER_LOG: nativePath(log) } });
  await waitForPort(25945);
  const ws = await connect(25945);
  assert.equal((await hello(ws)).act, 'HELLO');
  ws.close();
  // The line comes once the server runs, which may be after it answered.
  await eventually(() => /serving on 127\.0\.0\.1:25945$/m.test(fs.readFileSync(log, 'utf8')));
  const text = fs.readFileSync(log, 'utf8');
  assert.match(text, /cannot serve on 127\.0\.0\.1:25949 and \[::1\]:25949/);
  assert.match(text, /no port is free on both loopback addresses/);
  assert.match(text, /serving on 127\.0\.0\.1:25945$/m);
});

test('a binary frame is ignored and the connection stays open', async (t) => {
  await servingLauncher(t);
  const ws = await connect(25945);
  ws.send(Buffer.from([1, 2, 3]), { binary: true });
  assert.equal(await pingPong(ws), true);
  assert.equal(ws.readyState, ws.OPEN);
  ws.close();
});

test('a page from an origin that is not allowed is refused before the handshake', async (t) => {
  await servingLauncher(t);
  await assert.rejects(connect(25945, '/', { origin: 'https://evil.example' }));
  await assert.rejects(connect(25945, '/', { origin: 'http://localhost' }));
  const allowed = await connect(25945, '/', { origin: 'https://localhost:8443' });
  assert.equal(await pingPong(allowed), true);
  allowed.close();
});

test('the identity is never read from a file and no password file is consulted', {
  skip: underWine && 'it records file opens with an LD_PRELOAD library, a Linux mechanism',
}, async (t) => {
  const log = tempPath('opened');
  await servingLauncher(t, { extraEnv: { LD_PRELOAD: env.OPEN_RECORDER_LIB, OPEN_RECORDER_LOG: log } });
  const ws = await connect(25945, '/x');
  assert.equal(await pingPong(ws), true);
  ws.close();
  const opened = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
  // The recorder sees the process's own start-up; anything key-like is a fault.
  const suspicious = opened.filter((p) => /BEGIN|PRIVATE|\.pem$|\.key$|\.crt$|htpasswd/.test(p));
  assert.deepEqual(suspicious, []);
  assert.ok(opened.length > 0, 'the recorder was active');
});

test('replies are not held back: 200 sequential round trips take well under 2 s', async (t) => {
  await servingLauncher(t);
  const ws = await connect(25945);
  const start = process.hrtime.bigint();
  for (let i = 0; i < 200; i++) {
    const reply = JSON.parse(await request(ws, { request: { act: 'HELLO' } }));
    assert.equal(reply.act, 'HELLO');
  }
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  // Each reply waiting for a delayed acknowledgement (about 40 ms) takes
  // about 9 s in all; a healthy endpoint needs well under 0.1 s.
  assert.ok(ms < 2000, `200 round trips took ${ms.toFixed(0)} ms`);
  ws.close();
});

test('requests sent back to back, small and large, are all answered in order', async (t) => {
  await servingLauncher(t);
  const ws = await connect(25945);
  // Several requests share a TLS read; a large one spans many reads.
  const sizes = [0, 10, 100000, 0, 5000, 0, 0, 70000, 0];
  const replies = [];
  const all = new Promise((resolve) => {
    ws.on('message', (data) => { replies.push(JSON.parse(data.toString())); if (replies.length === sizes.length) resolve(); });
  });
  for (const [i, size] of sizes.entries()) {
    ws.send(JSON.stringify({ request: { act: i % 2 ? 'HELLO' : 'LOAD', pad: 'x'.repeat(size) } }));
  }
  await all;
  assert.deepEqual(replies.map((r) => r.act), sizes.map((_, i) => (i % 2 ? 'HELLO' : 'LOAD')));
  ws.close();
});

test('the TLS set-up prefers the cheaper key exchange', async (t) => {
  await servingLauncher(t);
  const socket = tls.connect({ host: '127.0.0.1', port: await clientPort(25945), servername: 'localhost', ca: [fs.readFileSync(env.LAUNCHER_ROOT_CA)] });
  await new Promise((resolve) => socket.once('secureConnect', resolve));
  // The client offers x25519 first; the server chooses by its own order.
  assert.equal(socket.getEphemeralKeyInfo().name, 'prime256v1');
  socket.destroy();
});

test('a request nested as deep as the reader allows is answered on the worker thread', async (t) => {
  await servingLauncher(t);
  const ws = await connect(25945);
  // With the envelope and "request", 998 levels: just inside the limit.
  const deep = `{"request": {"act": "HELLO", "pad": ${'['.repeat(996)}${']'.repeat(996)}}}`;
  const reply = JSON.parse(await request(ws, deep));
  assert.equal(reply.act, 'HELLO');
  assert.equal(await pingPong(ws), true);
  ws.close();
});

test('a 1 MiB request is answered; a message over the size limit closes the connection with 1009', async (t) => {
  await servingLauncher(t);
  const ws = await connect(25945);
  const big = JSON.stringify({ request: { act: 'HELLO', padding: 'x'.repeat(1 << 20) } });
  assert.equal(JSON.parse(await request(ws, big)).act, 'HELLO');
  ws.on('error', () => {});  // the launcher may stop reading before all is sent
  const closed = closeOf(ws);
  ws.send('x'.repeat(Number(env.LAUNCHER_MAX_MESSAGE_SIZE) + 1));
  let timer;
  const stillOpen = new Promise((resolve) => { timer = setTimeout(() => resolve('still open'), 10000); });
  const code = await Promise.race([closed, stillOpen]);
  clearTimeout(timer);
  assert.equal(code, 1009);
  const other = await connect(25945);
  assert.equal(await pingPong(other), true);
  other.close();
});
