// Shared helpers of the end-to-end tests: start the real launcher, reach it
// with a real WebSocket client over TLS, and clean up after each test.
//
// With LAUNCHER_WINE set (the path of wine64), the launcher is a Windows build
// and runs under Wine, in the Wine prefix WINEPREFIX; everything else (the
// clients, the vendor fixture, the packaging tool) stays on Linux.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';

export const env = process.env;
export const ports = [25945, 25946, 25947, 25948, 25949];
export const rootCa = fs.readFileSync(env.LAUNCHER_ROOT_CA);
export const workDir = env.E2E_WORK_DIR;
fs.mkdirSync(workDir, { recursive: true });

export const wine = env.LAUNCHER_WINE || '';
export const underWine = wine !== '';
// Module libraries and the launcher's own file name on the launcher's system.
export const libraryExtension = wine ? '.dll' : '.so';
const launcherFileName = wine ? 'launcher.exe' : 'launcher';

const wineEnv = wine ? { WINEPREFIX: env.WINEPREFIX, WINEDEBUG: '-all' } : {};
if (wine && !fs.existsSync(path.join(env.WINEPREFIX, 'system.reg'))) {
  // About 12 s: made once and shared by the tests of one run.
  execFileSync(wine, ['wineboot', '--init'], { env: { ...process.env, ...wineEnv }, stdio: 'ignore' });
}
// What GetTempPathA gives the launcher under Wine: the profile's own
// directory (Wine takes it from the prefix's registry, never from the
// environment).
const wineTemp = wine ? path.join(env.WINEPREFIX, 'drive_c', 'users', os.userInfo().username, 'Temp') : '';
// How the launcher names its user in file names: the user id, or under Wine
// the SID, which heads the prefix's user registry.
const userTag = wine
  ? /REGISTRY\\\\User\\\\(S-[-0-9]+)/.exec(fs.readFileSync(path.join(env.WINEPREFIX, 'user.reg'), 'latin1'))[1]
  : String(process.getuid());

export const sha512 = (file) => crypto.createHash('sha512').update(fs.readFileSync(file)).digest('hex');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function eventually(check, { timeout = 10000, interval = 50 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('condition not met in time');
    await sleep(interval);
  }
}

export function isListening(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Starts a launcher executable; `t` is the node:test context that kills it.
export function startLauncher(t, { bin = env.LAUNCHER_BIN, args = [], extraEnv = {}, cwd } = {}) {
  const [program, programArgs] = wine ? [wine, [bin, ...args]] : [bin, args];
  const child = spawn(program, programArgs, {
    env: { ...process.env, ...wineEnv, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'], cwd,
  });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await child.exited;
    }
    // The Wine server holds a Windows process's sockets too, and closes them
    // a moment after the process has gone: the next test must find the ports
    // free.
    if (wine) {
      await eventually(async () => {
        for (const port of ports) if (!occupied.has(port) && await isListening(port)) return false;
        return true;
      });
    }
  });
  return child;
}

export async function waitForPort(port) {
  await eventually(() => isListening(port));
}

export function exitWithin(child, ms) {
  let timer;
  const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve({ timedOut: true }), ms); });
  return Promise.race([child.exited, timeout]).finally(() => clearTimeout(timer));
}

// Occupies a loopback port the way another program would.
const occupied = new Set();
export async function occupy(t, port, host = '127.0.0.1') {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ port, host, ipv6Only: true }, resolve);
  });
  const mine = host === '127.0.0.1';
  if (mine) occupied.add(port);
  t.after(() => new Promise((resolve) => server.close(() => { if (mine) occupied.delete(port); resolve(); })));
  return server;
}

// The user nobody's { uid, gid }, for a process of another user; null where
// this test cannot start one (it needs root) or there is no such user.
export function nobodyUser() {
  const entry = fs.readFileSync('/etc/passwd', 'utf8').split('\n').find((line) => line.startsWith('nobody:'));
  if (process.getuid() !== 0 || entry === undefined) return null;
  const [uid, gid] = entry.split(':').slice(2, 4).map(Number);
  return { uid, gid };
}

// True when this machine has the IPv6 loopback address.
export const hasIpv6Loopback = await new Promise((resolve) => {
  const probe = net.createServer();
  probe.once('error', () => resolve(false));
  probe.listen({ port: 0, host: '::1' }, () => probe.close(() => resolve(true)));
});

// Under Wine the launcher serves only processes of its own Windows user, and
// a Linux client has none: clients reach launcher port P through a relay, a
// Windows process of that user, that listens on P + relayOffset. It runs
// until the Wine prefix's server is stopped at the end of the run, and it
// starts before any launcher: the first Wine process starts Wine's own
// services, which keep its output open for as long as they run.
const relayOffset = 2000;
let relayStarted = null;

function startRelay() {
  relayStarted ??= (async () => {
    if (await isListening(ports[0] + relayOffset)) return;  // left by an earlier test file
    const relay = spawn(wine, [env.LAUNCHER_TCP_RELAY_BIN, ...ports.map((p) => `${p + relayOffset}:${p}`)], {
      env: { ...process.env, ...wineEnv }, stdio: 'ignore', detached: true,
    });
    relay.unref();
    await eventually(() => isListening(ports.at(-1) + relayOffset), { timeout: 30000 });
  })();
  return relayStarted;
}
if (wine) await startRelay();

// The port a client opens to reach the launcher's port `port`.
export async function clientPort(port) {
  if (!wine) return port;
  await startRelay();
  return port + relayOffset;
}

// Opens a WebSocket to the launcher's port `port`; with `ipv6`, to its [::1].
// (Under Wine no client reaches [::1]: Wine's TCP table names no process for
// an IPv6 connection, so the launcher refuses them there.)
export async function connect(port, urlPath = '/', { ipv6 = false, ...options } = {}) {
  const host = ipv6 && !wine ? '[::1]' : 'localhost';
  const ws = new WebSocket(`wss://${host}:${await clientPort(port)}${urlPath}`,
    { ca: rootCa, servername: 'localhost', ...options });
  ws.received = [];
  ws.on('message', (data, isBinary) => ws.received.push(isBinary ? data : data.toString()));
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => reject(new Error(`refused with ${res.statusCode}`)));
  });
}

// Proves the connection is still served: the endpoint answers a ping.
export function pingPong(ws) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no pong')), 5000);
    ws.once('pong', () => { clearTimeout(timer); resolve(true); });
    ws.ping();
  });
}

export function closeOf(ws) {
  return new Promise((resolve) => ws.once('close', (code) => resolve(code)));
}

export function tempPath(name) {
  return path.join(workDir, `${name}-${process.pid}-${Date.now()}`);
}

// The Linux archive of a launcher that makes its user's own TLS identity,
// unpacked: its directory.
export function perUserLinuxArchive(name = 'launcher') {
  const dir = tempPath('user-identity-archive');
  fs.mkdirSync(dir, { recursive: true });
  const source = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..');
  const archive = path.join(dir, `${name}-${env.LAUNCHER_VERSION}-linux.tar.gz`);
  execFileSync('sh', [path.join(source, 'packaging', 'linux', 'make_archive.sh'),
    env.LAUNCHER_USER_IDENTITY_BIN, name, env.LAUNCHER_VERSION, archive, '',
    path.join(source, 'LICENSE'), path.join(env.LAUNCHER_TEST_BINARY_DIR, '..', 'THIRD-PARTY-NOTICES.txt'), ''],
  { env: { ...process.env, LAUNCHER_USER_TLS_IDENTITY: 'ON' } });
  execFileSync('tar', ['-xzf', archive, '-C', dir]);
  return path.join(dir, `${name}-${env.LAUNCHER_VERSION}-linux`);
}

export const vendorPort = 25960;

// Starts the vendor fixture server on its fixed port, serving `root`.
export async function startVendor(t, root) {
  const child = spawn(env.VENDOR_FIXTURE_BIN,
    ['--root', root, '--port', String(vendorPort), '--cert', env.VENDOR_CERT],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await exited;
    }
  });
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', () => reject(new Error('vendor fixture did not start')));
  });
  child.stop = async () => { child.kill('SIGKILL'); await exited; };
  return child;
}

// How many requests for `urlPath` the fixture has answered.
export async function vendorRequests(urlPath) {
  const https = await import('node:https');
  return new Promise((resolve, reject) => {
    https.get({ host: '127.0.0.1', port: vendorPort, servername: 'localhost', ca: rootCa,
      path: `/__requests?path=${encodeURIComponent(urlPath)}` }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(Number(body)));
    }).on('error', reject);
  });
}

// Sends one envelope and resolves with the next text the connection receives.
export function request(ws, envelope, timeout = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { ws.off('message', onMessage); reject(new Error('no reply')); }, timeout);
    function onMessage(data, isBinary) {
      clearTimeout(timer);
      ws.off('message', onMessage);
      resolve(isBinary ? data : data.toString());
    }
    ws.on('message', onMessage);
    ws.send(typeof envelope === 'string' ? envelope : JSON.stringify(envelope));
  });
}

export const hello = (ws) => request(ws, { request: { act: 'HELLO' } }).then((text) => JSON.parse(text));

// A copy of the launcher in its own directory, so its "modules" directory and
// its temporary directory belong to one test. Archives are downloaded into
// the user's own directory below the temporary one. Under Wine the temporary
// directory is the prefix's, emptied here: tests run one at a time.
export function launcherInstallation(name) {
  const dir = tempPath(name);
  fs.mkdirSync(dir, { recursive: true });
  let tmp = path.join(dir, 'tmp');
  let tmpEnv = { TMPDIR: tmp };
  if (wine) {
    tmp = wineTemp;
    tmpEnv = {};
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  fs.mkdirSync(tmp, { recursive: true });
  const bin = path.join(dir, launcherFileName);
  fs.copyFileSync(env.LAUNCHER_BIN, bin);
  fs.chmodSync(bin, 0o755);
  const downloads = path.join(tmp, `launcher-${userTag}`);
  return { dir, bin, tmp, downloads, modules: path.join(dir, 'modules'), env: tmpEnv };
}

// Gives a launcher copy other vendor public keys for the manifest signature
// (PEM texts; none: no signature needed) than it was built with. They sit in
// a block of fixed size after a marker in the executable.
export function setManifestKeys(bin, pems) {
  const image = fs.readFileSync(bin);
  const marker = Buffer.from('launcher manifest public keys:\0\0');
  const at = image.indexOf(marker);
  if (at < 0 || image.indexOf(marker, at + 1) >= 0) throw new Error(`no single key block in ${bin}`);
  const text = Buffer.from(pems.join(''));
  const [start, size] = [at + marker.length, 8192];
  if (text.length >= size) throw new Error('too many keys for the block');
  image.fill(0, start, start + size);
  text.copy(image, start);
  fs.writeFileSync(bin, image);
}

// Gives a launcher copy a launcher record address and an idle time (seconds
// without a page before a staged version takes over), in the block of fixed
// size after their marker; an empty address turns update checks off.
export function setUpdateSettings(bin, recordUrl, idleSeconds) {
  const image = fs.readFileSync(bin);
  const marker = Buffer.from('launcher update settings:\0\0\0\0\0\0\0');
  const at = image.indexOf(marker);
  if (at < 0 || image.indexOf(marker, at + 1) >= 0) throw new Error(`no single update block in ${bin}`);
  const [start, size] = [at + marker.length, 2080];
  image.fill(0, start, start + size);
  Buffer.from(`${recordUrl}\n${idleSeconds}`).copy(image, start);
  fs.writeFileSync(bin, image);
}

// Gives an executable copy another version stamp of the same length: the
// version resource's fixed file version on Windows, the packaging note's
// "version" elsewhere.
export function setVersionStamp(bin, from, to) {
  if (from.length !== to.length) throw new Error('the stamps must be as long as each other');
  const image = fs.readFileSync(bin);
  if (wine) {
    const at = image.indexOf(Buffer.from([0xbd, 0x04, 0xef, 0xfe]));
    if (at < 0) throw new Error(`no version resource in ${bin}`);
    const [major, minor, build] = to.split('.').map(Number);
    image.writeUInt32LE(((major << 16) | minor) >>> 0, at + 8);
    image.writeUInt32LE((build << 16) >>> 0, at + 12);
  } else {
    const old = Buffer.from(`"version":"${from}"`);
    const at = image.indexOf(old);
    if (at < 0 || image.indexOf(old, at + 1) >= 0) throw new Error(`no single version stamp in ${bin}`);
    Buffer.from(`"version":"${to}"`).copy(image, at);
  }
  fs.writeFileSync(bin, image);
}

// The vendor's signing tool, and a throwaway key pair made with it: the
// private key's file, the public key's file and its PEM text.
export const signTool = (args) =>
  execFileSync(env.LAUNCHER_SIGN_BIN, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
let keyDir = null;
export function keyPair(name) {
  keyDir ??= tempPath('keys');
  fs.mkdirSync(keyDir, { recursive: true });
  const privateKey = path.join(keyDir, `${name}.key`);
  const publicKey = path.join(keyDir, `${name}.pub`);
  signTool(['keygen', privateKey, publicKey]);
  return { privateKey, publicKey, pem: fs.readFileSync(publicKey, 'utf8') };
}

// A Linux path as the launcher's system names it (under Wine, drive Z: is /).
export const nativePath = (p) => (wine ? `Z:${p.replaceAll('/', '\\')}` : p);

// A library built for the launcher's system: an example module, a test
// module or a version fixture.
export const exampleModule = (name) => path.join(env.LAUNCHER_EXAMPLE_MODULES_DIR, `${name}${libraryExtension}`);
export const testModule = (name) => path.join(env.LAUNCHER_TEST_BINARY_DIR, 'test_modules', `${name}${libraryExtension}`);
export const versionFixture = (name) => path.join(env.LAUNCHER_TEST_BINARY_DIR, 'version_fixtures', `${name}${libraryExtension}`);

// Collects every text the connection receives from now on, until stop().
export function recorder(ws) {
  const texts = [];
  const listener = (data, isBinary) => { if (!isBinary) texts.push(data.toString()); };
  ws.on('message', listener);
  texts.stop = () => ws.off('message', listener);
  return texts;
}

export const loadReply = (result) => `{\n\t"act" : "LOAD",\n\t"result" : ${result}\n}`;
export const loadCompletion = (error) => `{\n\t"act" : "LOAD",\n\t"error" : ${error},\n\t"result" : 2\n}`;
export const helloReply = (ready) =>
  `{\n\t"act" : "HELLO",\n\t"ready" : ${ready},\n\t"version" : "${env.LAUNCHER_VERSION}"\n}`;

// A launcher copy with modules already installed (name -> library) and listed
// in the manifest that a started vendor fixture serves, so that LOAD loads
// them at once. `listed` adds manifest entries of its own (name -> version
// record) for modules that are not installed; `prepare` is called with the
// installation before the launcher starts. Resolves once it serves.
export async function launcherWithModules(t, modules, { listed = {}, extraEnv = {}, cwd, prepare } = {}) {
  const root = tempPath('vendor');
  fs.mkdirSync(path.join(root, 'online'), { recursive: true });
  const installation = launcherInstallation('installed');
  fs.mkdirSync(installation.modules, { recursive: true });
  const manifest = {};
  for (const [name, library] of Object.entries(modules)) {
    fs.copyFileSync(library, path.join(installation.modules, `${name}${libraryExtension}`));
    manifest[name] = {
      latest: '1.0.0',
      versions: {
        '1.0.0': {
          install: `https://localhost:${vendorPort}/archives/${name}.7z`,
          size: 1, sha512e: '0'.repeat(128), sha512d: sha512(library),
        },
      },
    };
  }
  for (const [name, record] of Object.entries(listed)) manifest[name] = { latest: '1.0.0', versions: { '1.0.0': record } };
  fs.writeFileSync(path.join(root, 'online', 'win.json'), JSON.stringify(manifest));
  await startVendor(t, root);
  prepare?.(installation);
  installation.launcher = startLauncher(t, { bin: installation.bin, extraEnv: { ...installation.env, ...extraEnv }, cwd });
  await waitForPort(ports[0]);
  return installation;
}

// A vendor directory served by the fixture: per module an archive of the
// library and `noise` bytes of random data (so that a download takes a while
// and many progress steps), and the manifest listing them at version 1.0.0.
export function makeVendor(modules, { urlQuery = '', noise = 4 << 20 } = {}) {
  const root = tempPath('vendor');
  fs.mkdirSync(path.join(root, 'online'), { recursive: true });
  fs.mkdirSync(path.join(root, 'archives'), { recursive: true });
  const manifest = {};
  for (const { name, library } of modules) {
    const stage = tempPath(`stage-${name}`);
    fs.mkdirSync(stage, { recursive: true });
    fs.copyFileSync(library, path.join(stage, `${name}${libraryExtension}`));
    fs.writeFileSync(path.join(stage, `${name}-data.bin`), crypto.randomBytes(noise));
    const archive = path.join(root, 'archives', `${name}.7z`);
    execFileSync('7zz', ['a', '-bd', '-bso0', archive, '.'], { cwd: stage });
    manifest[name] = {
      latest: '1.0.0',
      versions: {
        '1.0.0': {
          install: `https://localhost:${vendorPort}/archives/${name}.7z${urlQuery}`,
          size: fs.statSync(archive).size,
          sha512e: sha512(archive),
          sha512d: sha512(library),
        },
      },
    };
  }
  fs.writeFileSync(path.join(root, 'online', 'win.json'), JSON.stringify(manifest));
  return {
    root, manifest,
    archive: (name) => path.join(root, 'archives', `${name}.7z`),
    size: (name) => manifest[name].versions['1.0.0'].size,
  };
}

// Sets the fixture's faults for every later request of urlPath (see
// tools/vendor_fixture); no knobs clears them.
export async function setVendorKnobs(urlPath, knobs = {}) {
  const https = await import('node:https');
  const query = new URLSearchParams({ path: urlPath, ...knobs }).toString();
  return new Promise((resolve, reject) => {
    https.get({ host: '127.0.0.1', port: vendorPort, servername: 'localhost', ca: rootCa,
      path: `/__knobs?${query}` }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`knobs: ${res.statusCode}`))));
    }).on('error', reject);
  });
}

// The launcher's resident memory in KiB.
export function residentKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]);
}

// True when the programs under test run under a sanitizer, whose own memory
// use hides what the program's does.
export const sanitized = Boolean(env.ASAN_OPTIONS || env.TSAN_OPTIONS);
