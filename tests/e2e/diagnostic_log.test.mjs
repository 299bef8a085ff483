// The opt-in diagnostic log: with LAUNCHER_LOG naming a file, the launcher
// writes one stamped line for each thing it otherwise does in silence; without
// it, it writes nothing anywhere.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import test from 'node:test';
import {
  clientPort, closeOf, connect, env, eventually, hello, launcherWithModules, loadCompletion, nativePath, nobodyUser, ports, recorder,
  request, tempPath, testModule, underWine, vendorPort,
} from './harness.mjs';

const secret = 'hunter2-do-not-log-me';
// Listed, not installed, and its archive is not on the server: LOAD starts an
// install that fails with error 3.
const missing = {
  install: `https://localhost:${vendorPort}/archives/missing.7z`,
  size: 100, sha512e: '0'.repeat(128), sha512d: '0'.repeat(128),
};

const lines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'latin1').split('\n').filter(Boolean) : []);

// A client of another user: the user nobody (needs root), or under Wine any
// Linux process, which has no Windows user at all. False when none can be made.
async function connectAsAnotherUser(t) {
  if (underWine) {
    const socket = net.connect({ host: '127.0.0.1', port: ports[0] });  // past the relay
    socket.on('error', () => {});
    await new Promise((resolve) => socket.once('close', resolve));
    return true;
  }
  const user = nobodyUser();
  if (user === null) {
    t.diagnostic('no client of another user: needs root and the user nobody');
    return false;
  }
  const { uid, gid } = user;
  const script = `const s = require('net').connect(${ports[0]}, '127.0.0.1');
    s.on('error', () => {}); s.on('close', () => process.exit(0)); setTimeout(() => process.exit(1), 5000);`;
  const child = spawn(process.execPath, ['-e', script], { uid, gid, cwd: '/', stdio: 'ignore' });
  const code = await new Promise((resolve) => { child.once('error', () => resolve(-1)); child.once('exit', resolve); });
  if (code !== 0) t.diagnostic(`no client of another user: the client as nobody ended with ${code}`);
  return code === 0;
}

// Drives the launcher through the silent cases; resolves with what was done.
async function provoke(t, { install = true, oversized = true } = {}) {
  const ws = await connect(ports[0]);
  await eventually(async () => (await hello(ws)).ready === 1);
  ws.send('{"request": ');
  ws.send(`{"request": {"act": "HELLO", "password": "${secret}"}} trailing`);
  ws.send('{"request": {"act": "NOPE"}}');
  ws.send(JSON.stringify({ target: 'ghost\u001b[31m', request: {} }));
  ws.send(Buffer.from([1, 2, 3]), { binary: true });
  // One connection's messages are handled in order: all of the above are done.
  assert.equal((await hello(ws)).act, 'HELLO');
  const broken = JSON.parse(await request(ws, { request: { act: 'LOAD', module: 'broken' } }));
  assert.deepEqual(broken, { act: 'LOAD', result: 5, error: 2 });
  await assert.rejects(connect(ports[0], '/', { origin: 'https://evil.example' }));
  if (install) {
    const events = recorder(ws);
    assert.equal(JSON.parse(await request(ws, { request: { act: 'LOAD', module: 'missing' } })).result, 2);
    await eventually(() => events.includes(loadCompletion(3)));
  }
  if (oversized) {
    const big = await connect(ports[0]);
    big.on('error', () => {});
    const closed = closeOf(big);
    big.send('x'.repeat(Number(env.LAUNCHER_MAX_MESSAGE_SIZE) + 1));
    assert.equal(await closed, 1009);
  }
  const otherUser = await connectAsAnotherUser(t);
  ws.close();
  return { otherUser };
}

test('with LAUNCHER_LOG, every silent drop, refusal, install step and failed load is a line', async (t) => {
  const log = tempPath('launcher.log');
  await launcherWithModules(t, { broken: testModule('no_register') }, {
    listed: { missing }, extraEnv: { LAUNCHER_LOG: nativePath(log) },
  });
  const { otherUser } = await provoke(t);

  const connection = 'connection 0x[0-9a-f]+';
  const expected = [
    /^start: version \S+, modules in .+, manifest from https:\/\/localhost:25960\/online\/win\.json$/,
    /^endpoint: serving on 127\.0\.0\.1:25945( and \[::1\]:25945)?$/,
    /^manifest: loaded from https:\/\/localhost:25960\/online\/win\.json$/,
    new RegExp(`^dropped message on ${connection}: not JSON as the launcher reads it: "\\{\\\\x22request\\\\x22: "$`),
    new RegExp(`^dropped message on ${connection}: not JSON as the launcher reads it: ` +
      '"\\{\\\\x22request\\\\x22: \\{\\\\x22act\\\\x22: \\\\x22HELLO\\\\x22, \\\\x22pa"\\.\\.\\. \\(\\d+ bytes\\)$'),
    new RegExp(`^dropped message on ${connection}: unknown act "NOPE"$`),
    new RegExp(`^dropped message on ${connection}: no module "ghost\\\\x1b\\[31m" is loaded$`),
    new RegExp(`^dropped frame on ${connection}: binary, only text is read$`),
    /^load broken: error 2, the library has no export registerHandler$/,
    /^refused connection: origin "https:\/\/evil\.example" is not allowed$/,
    /^load missing: result 2, not installed; it is being installed$/,
    /^install missing: download starts, at most 100 bytes in all, into .+missing\.[0-9a-z]+$/,
    /^install missing: download failed: HTTP status 404; nothing kept$/,
    /^install missing: ends with error 3$/,
    new RegExp(`^dropped message on ${connection}: over the size limit; the connection is closed with 1009$`),
    ...(otherUser ? [/^refused connection: its process belongs to another user, or its owner cannot be found$/] : []),
  ];
  const found = await eventually(() => {
    const texts = lines(log).map((line) => line.replace(/^\S+ /, ''));
    const at = expected.map((pattern) => texts.findIndex((text) => pattern.test(text)));
    return at.every((i) => i >= 0) && at;
  }).catch(() => {
    assert.fail(`missing lines: ${expected.filter((p) => !lines(log).some((l) => p.test(l.replace(/^\S+ /, ''))))}\n` +
      lines(log).join('\n'));
  });
  // What happens in order on one thread is logged in that order.
  assert.ok(found[11] < found[12] && found[12] < found[13], 'install steps in order');
  for (const line of lines(log)) assert.match(line, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S/);
  const text = fs.readFileSync(log, 'latin1');
  assert.ok(!text.includes(secret), 'no message is logged beyond its first bytes');
  assert.doesNotMatch(text, /[\x00-\x09\x0b-\x1f\x7f]/, 'no control character but the line ends');
  if (!underWine) assert.equal(fs.statSync(log).mode & 0o777, 0o600);
});

test('a failed TLS handshake is a line: a client that does not trust the certificate, one that never finishes', async (t) => {
  const log = tempPath('handshakes.log');
  await launcherWithModules(t, {}, { extraEnv: { LAUNCHER_LOG: nativePath(log) } });
  // A client with no trusted certificate at all refuses the launcher's with
  // an alert, as a browser that does not trust its CA does.
  const port = await clientPort(ports[0]);
  const client = spawnSync('openssl', ['s_client', '-connect', `127.0.0.1:${port}`, '-servername', 'localhost',
    '-verify_return_error', '-no-CAfile', '-no-CApath', '-no-CAstore'], { input: '', encoding: 'utf8', timeout: 20000 });
  assert.notEqual(client.status, 0, client.stdout);
  // A client that connects and says nothing meets the handshake deadline.
  const silent = net.connect({ host: '127.0.0.1', port });
  silent.on('error', () => {});
  await new Promise((resolve) => silent.once('close', resolve));

  // (Probes of the port that close at once are lines too.)
  const expected = [
    /^refused connection: TLS handshake failed: the client sent alert (42|46|48) \(it does not trust the certificate\) \(-0x7780\)$/,
    /^refused connection: TLS handshake failed: no complete handshake within 10000 ms \(-0x6800\)$/,
  ];
  const texts = () => lines(log).map((line) => line.replace(/^\S+ /, ''));
  await eventually(() => expected.every((pattern) => texts().some((text) => pattern.test(text))), { timeout: 30000 })
    .catch(() => assert.fail(lines(log).join('\n')));
});

test('without LAUNCHER_LOG the launcher writes nothing and prints nothing', async (t) => {
  delete process.env.LAUNCHER_LOG;
  const cwd = tempPath('cwd');
  fs.mkdirSync(cwd);
  // Every file below a directory with its size and time of change.
  const snapshot = (dir) => fs.readdirSync(dir, { recursive: true }).sort().map((name) => {
    const status = fs.lstatSync(path.join(dir, name));
    return `${name} ${status.size} ${status.mtimeMs}`;
  });
  const installation = await launcherWithModules(t, { broken: testModule('no_register') }, { cwd });
  const before = snapshot(installation.dir);
  await provoke(t, { install: false, oversized: false });
  assert.deepEqual(snapshot(installation.dir), before);
  assert.deepEqual(fs.readdirSync(cwd), []);
  assert.equal(installation.launcher.output, '');
});
