// The page client (clients/js) in Debian's headless Chromium, against the real
// launcher and the vendor fixture: discovery past ports that refuse the page,
// the failures a browser can and cannot tell apart, readiness, installs that
// succeed and fail, requests and pushes, and a launcher restart.
//
// Run directly (not under `node --test`): see browser.mjs.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { WebSocketServer } from 'ws';
import { developmentKeys, launchChromium, openPage, siteCopy, spkiHashes } from './browser.mjs';
import {
  env, launcherInstallation, nobodyUser, ports, sleep, startLauncher, startVendor, vendorPort, waitForPort,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const clientSource = path.join(here, '..', '..', 'clients', 'js', 'launcher-client.js');
const siteUrl = `https://localhost:${vendorPort}/`;

// The page the tests drive: the client's module, a factory that records
// what a client sends, receives and announces, and promises made inspectable.
const testPage = (head = '') => `<!doctype html>
<html><head><meta charset="utf-8">${head}<title>client test</title>
<script type="module">
import * as lc from './launcher-client.js';
window.traces = [];
window.events = [];
window.make = (options = {}) => {
  const launcher = new lc.Launcher({
    trace: (direction, channel, text) => traces.push({ direction, channel, text }), ...options });
  for (const type of ['connect', 'disconnect', 'readiness', 'waiting']) {
    launcher.on(type, (detail) => events.push({ type, ...detail, error: detail.error?.code }));
  }
  window.launcher = launcher;
  return launcher;
};
window.outcome = (promise) => promise.then((value) => (value === undefined ? { ok: true } : { ok: true, value }), (e) => ({
  ok: false, name: e.name, code: e.code, message: e.message, result: e.result,
  loadError: e.loadError, installError: e.installError, attempts: e.attempts, permission: e.permission }));
window.lc = lc;
</script></head><body></body></html>`;

// A published site with the client and its test pages; `extra` test modules
// are published beside the examples, each under its own name or as
// [file, name].
function clientSite(extra = []) {
  const root = siteCopy();
  fs.copyFileSync(clientSource, path.join(root, 'launcher-client.js'));
  fs.writeFileSync(path.join(root, 'client.html'), testPage());
  fs.writeFileSync(path.join(root, 'client-csp.html'),
    testPage('<meta http-equiv="Content-Security-Policy" content="connect-src \'self\'">'));
  if (extra.length > 0) {
    const libraries = path.join(root, 'libraries');
    fs.mkdirSync(libraries);
    const files = extra.map((entry) => {
      const [file, name] = Array.isArray(entry) ? entry : [entry, entry];
      const copy = path.join(libraries, `${name}.so`);
      fs.copyFileSync(path.join(env.LAUNCHER_TEST_BINARY_DIR, 'test_modules', `${file}.so`), copy);
      return copy;
    });
    execFileSync(env.LAUNCHER_PACKAGE_BIN, ['--manifest', path.join(root, 'online', 'win.json'),
      '--archives', path.join(root, 'archives'), '--base-url', `${siteUrl}archives`, ...files]);
  }
  return root;
}

let browser;
before(async () => {
  browser = await launchChromium('client', developmentKeys());
});
after(async () => {
  await browser?.close();
});

async function clientPage(t, url = `${siteUrl}client.html`, inBrowser = browser) {
  const { page, errors } = await openPage(t, inBrowser, url);
  await page.waitForFunction(() => window.lc !== undefined);
  return { page, errors };
}

async function startInstalledLauncher(t, name, installation = launcherInstallation(name), port = 25945) {
  const child = startLauncher(t, { bin: installation.bin, extraEnv: installation.env });
  await waitForPort(port);
  return { installation, child };
}

// What the page sent on a connection, as parsed envelopes.
const sent = (page, channel) => page.evaluate((name) => traces
  .filter((x) => x.direction === 'out' && x.channel === name).map((x) => JSON.parse(x.text)), channel);

// Endpoints that are not the launcher: one closes every connection without a
// response, as the launcher does to a page from an origin it refuses; one is
// a WebSocket server that never answers; one accepts TCP and never speaks.
async function impostors(t) {
  const pem = fs.readFileSync(env.LAUNCHER_IDENTITY_PEM);
  const listen = (server, port) => new Promise((resolve, reject) => {
    // Closing waits for open connections, so end them first.
    const sockets = new Set();
    server.on('connection', (socket) => {
      sockets.add(socket);
      socket.once('close', () => sockets.delete(socket));
    });
    t.after(() => new Promise((done) => {
      server.close(done);
      for (const socket of sockets) socket.destroy();
    }));
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const refusing = https.createServer({ key: pem, cert: pem }, (req, res) => res.socket.destroy());
  refusing.on('upgrade', (req, socket) => socket.destroy());
  await listen(refusing, 25945);
  const silent = https.createServer({ key: pem, cert: pem });
  new WebSocketServer({ server: silent }); // accepts, never answers
  await listen(silent, 25946);
  await listen(net.createServer(), 25947);
}

test('discovery moves past ports that refuse the page or do not answer HELLO, and says what each did', async (t) => {
  await startVendor(t, clientSite());
  await impostors(t);
  const { page, errors } = await clientPage(t);
  const options = { openTimeout: 1500, replyTimeout: 1500 };

  const absent = await page.evaluate((o) => outcome(make(o).connect()), options);
  assert.equal(absent.ok, false);
  assert.equal(absent.name, 'LauncherError');
  assert.equal(absent.code, 'unreachable');
  assert.deepEqual(absent.attempts, [
    { port: 25945, outcome: 'failed' }, { port: 25946, outcome: 'not-launcher' },
    { port: 25947, outcome: 'timeout' }, { port: 25948, outcome: 'failed' },
    { port: 25949, outcome: 'failed' }]);
  assert.match(absent.message, /ports 25945–25949/);
  assert.match(absent.message, /not running.*certificate.*https:\/\/localhost:25960/);
  assert.match(absent.message, /other than the launcher answered on port 25946/);

  // The launcher takes the first free port, 25948, and the client finds it.
  await startInstalledLauncher(t, 'client-ports', undefined, 25948);
  const found = await page.evaluate((o) => outcome(make(o).connect()), options);
  assert.deepEqual(found, { ok: true, value: { port: 25948, url: 'wss://localhost:25948/', version: env.LAUNCHER_VERSION, ready: found.value.ready } });
  assert.ok([0, 1].includes(found.value.ready));
  const connects = await page.evaluate(() => events.filter((e) => e.type === 'connect'));
  assert.equal(connects.length, 1);
  assert.equal(connects[0].reconnected, false);
  assert.deepEqual(errors, []);
});

// A TCP listener on [::1] at `list` of another user (nobody, where the test
// runs as root), closing every connection as a server that is not the
// launcher would end a TLS handshake it cannot complete.
async function listenAsAnotherUser(t, list) {
  const script = `const net = require('net'); let left = ${list.length};
    for (const port of ${JSON.stringify(list)}) net.createServer((s) => s.destroy())
      .listen({ port, host: '::1', ipv6Only: true }, () => { if (--left === 0) console.log('ready'); });`;
  const user = nobodyUser() ?? {};
  if (user.uid === undefined) t.diagnostic('the listener runs as this user: another user needs root and the user nobody');
  const child = spawn(process.execPath, ['-e', script], { ...user, cwd: '/', stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill());
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', (code) => reject(new Error(`the listener on [::1] ended with ${code}`)));
  });
}

test('another user listening on [::1] does not come between the page and the launcher', async (t) => {
  await startVendor(t, clientSite());
  await listenAsAnotherUser(t, [25945]);
  const { page, errors } = await clientPage(t);
  // Chromium takes localhost to [::1] first. The launcher holds its port on
  // both addresses, so it passes over 25945, and a page that goes to [::1]
  // reaches the launcher and nothing else.
  const { child } = await startInstalledLauncher(t, 'client-ipv6', undefined, 25946);
  const found = await page.evaluate(() => outcome(make({ openTimeout: 2000 }).connect()));
  assert.equal(found.ok, true, found.message);
  assert.equal(found.value.port, 25946);
  const answered = await page.evaluate(() => new Promise((resolve) => {
    const ws = new WebSocket('wss://localhost:25946/');
    ws.onopen = () => ws.send(JSON.stringify({ request: { act: 'HELLO' } }));
    ws.onmessage = (event) => { resolve(JSON.parse(event.data).act); ws.close(); };
    ws.onerror = () => resolve('error');
  }));
  assert.equal(answered, 'HELLO');
  child.kill();
  await child.exited;

  // Where every [::1] port is held already, the launcher serves 127.0.0.1
  // alone: a page that names it still finds the launcher.
  await listenAsAnotherUser(t, ports.slice(1));
  await startInstalledLauncher(t, 'client-ipv4', undefined, 25945);
  const viaLocalhost = await page.evaluate(() => outcome(make({ openTimeout: 2000 }).connect()));
  assert.equal(viaLocalhost.code, 'unreachable');
  const viaAddress = await page.evaluate(() => outcome(make({ host: '127.0.0.1', openTimeout: 2000 }).connect()));
  assert.equal(viaAddress.ok, true, viaAddress.message);
  assert.equal(viaAddress.value.port, 25945);
  assert.deepEqual(errors, []);
});

test('a page opened before the launcher starts waits for it with wait, and finds it when it starts', async (t) => {
  await startVendor(t, clientSite());
  const { page } = await clientPage(t);
  await page.evaluate(() => {
    window.pending = outcome(make({ wait: true, reconnectDelay: 200, reconnectMaxDelay: 1000, openTimeout: 1500 }).connect());
  });
  // It has looked twice and found nothing, and keeps looking, a second apart at most.
  await page.waitForFunction(() => events.filter((e) => e.type === 'waiting').length >= 2, null, { timeout: 30000 });
  const waits = await page.evaluate(() => events.filter((e) => e.type === 'waiting'));
  assert.deepEqual(waits.slice(0, 2).map((e) => [e.error, e.retryIn]), [['unreachable', 200], ['unreachable', 400]]);

  await startInstalledLauncher(t, 'client-wait');
  const found = await page.evaluate(() => window.pending);
  assert.equal(found.ok, true, found.message);
  assert.equal(found.value.port, 25945);
  assert.equal(await page.evaluate(() => launcher.state), 'connected');
  assert.deepEqual(await page.evaluate(() => events.filter((e) => e.type === 'connect').map((e) => e.reconnected)), [false]);
});

// A page opened long before the launcher, with a short openTimeout, must still
// connect at once when the launcher starts: Chromium holds each new WebSocket
// back by a delay that grows with the page's recent failed connections.
test('a page that waited a while connects within 2.5 s of the launcher\'s first listen', async (t) => {
  await startVendor(t, clientSite());
  const { page } = await clientPage(t);
  await page.evaluate(() => {
    window.pending = outcome(make({ wait: true, openTimeout: 2000 }).connect()
      .then((facts) => ({ ...facts, at: Date.now() })));
  });
  await sleep(Number(env.WAITING_PAGE_LEAD_MS ?? 20000));
  const installation = launcherInstallation('client-wait-latency');
  const log = path.join(installation.dir, 'launcher.log');
  startLauncher(t, { bin: installation.bin, extraEnv: { ...installation.env, LAUNCHER_LOG: log } });
  const found = await page.evaluate(() => window.pending);
  assert.equal(found.ok, true, found.message);
  const listened = Date.parse(/^(\S+) endpoint: serving on/m.exec(fs.readFileSync(log, 'utf8'))[1]);
  const latency = found.value.at - listened;
  console.log(`a waiting page connected ${latency} ms after the launcher's first listen`);
  assert.ok(latency < 2500, `${latency} ms`);
  const sockets = await page.evaluate(() => events.filter((e) => e.type === 'connect').length);
  assert.equal(sockets, 1);
  // The module's own connection opens too, though Chromium may still hold it back.
  const loaded = await page.evaluate(() => outcome(launcher.load('echo')));
  assert.equal(loaded.ok, true, `${loaded.code}: ${loaded.message}`);
});

test('a refused origin, an untrusted certificate and the page\'s own policy', async (t) => {
  await startVendor(t, clientSite());
  await startInstalledLauncher(t, 'client-refusals');
  const options = { ports: [25945], openTimeout: 3000 };

  // A page from https://127.0.0.1:25960 is not on the launcher's origin list.
  const { page: foreign } = await clientPage(t, `https://127.0.0.1:${vendorPort}/client.html`);
  const refused = await foreign.evaluate((o) => outcome(make(o).connect()), options);
  assert.equal(refused.code, 'unreachable');
  assert.deepEqual(refused.attempts, [{ port: 25945, outcome: 'failed' }]);
  assert.match(refused.message, /does not accept pages from https:\/\/127\.0\.0\.1:25960/);

  // A browser that trusts the vendor's server but not the launcher's
  // certificate sees exactly the same.
  const vendorLeaf = fs.readFileSync(env.VENDOR_CERT, 'utf8')
    .match(/-----BEGIN CERTIFICATE-----[\s\S]+?-----END CERTIFICATE-----/)[0];
  const leafFile = path.join(env.E2E_WORK_DIR, `vendor-leaf-${process.pid}.pem`);
  fs.writeFileSync(leafFile, vendorLeaf);
  const distrustful = await launchChromium('client-untrusting', spkiHashes(leafFile));
  t.after(() => distrustful.close());
  const { page: untrusting } = await clientPage(t, `${siteUrl}client.html`, distrustful);
  const untrusted = await untrusting.evaluate((o) => outcome(make(o).connect()), options);
  assert.equal(untrusted.code, 'unreachable');
  assert.deepEqual(untrusted.attempts, [{ port: 25945, outcome: 'failed' }]);

  // The same page from the allowed origin in the trusting browser connects...
  const { page } = await clientPage(t);
  assert.equal((await page.evaluate((o) => outcome(make(o).connect()), options)).ok, true);
  // ...unless its Content-Security-Policy forbids it, which a page can tell.
  const { page: strict } = await clientPage(t, `${siteUrl}client-csp.html`);
  const blocked = await strict.evaluate((o) => outcome(make(o).connect()), options);
  assert.equal(blocked.code, 'blocked');
  assert.match(blocked.message, /Content-Security-Policy.*connect-src/);
});

// Chromium asks the user before a page from a public site may reach this
// device: the page hears that, and connects once the permission is granted.
test('a public site\'s page without the local network permission is told so, and connects once it is granted', async (t) => {
  await startVendor(t, clientSite());
  await startInstalledLauncher(t, 'client-permission');
  const publicSite = await launchChromium('client-public', developmentKeys(),
    { args: [`--ip-address-space-overrides=127.0.0.1:${vendorPort}=public`] });
  t.after(() => publicSite.close());
  const { page } = await clientPage(t, `${siteUrl}client.html`, publicSite);
  const refused = await page.evaluate(() => outcome(make({ ports: [25945] }).connect()));
  assert.equal(refused.code, 'local-network-permission', refused.message);
  assert.notEqual(refused.permission, 'granted');
  assert.match(refused.message, /has not allowed https:\/\/localhost:25960 to reach apps on this device.*Allow/);

  await publicSite.grantPermissions(['local-network-access'], { origin: siteUrl.replace(/\/$/, '') });
  await page.waitForFunction(() => launcher.state === 'connected', null, { timeout: 10000 });
  assert.deepEqual(await page.evaluate(() => events.filter((e) => e.type === 'connect').map((e) => e.port)), [25945]);
});

test('waits for the module list: sends INITMC once after a failed fetch, and says when that fails too', async (t) => {
  const site = clientSite();
  const manifest = path.join(site, 'online', 'win.json');
  fs.renameSync(manifest, `${manifest}.later`);
  await startVendor(t, site);
  await startInstalledLauncher(t, 'client-ready');
  const { page, errors } = await clientPage(t);
  await page.evaluate(() => make({ readyPollInterval: 100 }).connect());

  // Both the start-up fetch and the one INITMC starts get 404.
  const failed = await page.evaluate(() => outcome(launcher.whenReady()));
  assert.equal(failed.code, 'manifest-unavailable');
  assert.match(failed.message, /again after INITMC/);
  let commands = (await sent(page, 'launcher')).map((e) => e.request.act);
  assert.equal(commands.filter((act) => act === 'INITMC').length, 1);
  // Without refetch, a failed fetch is reported at once.
  const noRefetch = await page.evaluate(() => outcome(launcher.whenReady({ refetch: false })));
  assert.equal(noRefetch.code, 'manifest-unavailable');

  fs.renameSync(`${manifest}.later`, manifest);
  assert.deepEqual(await page.evaluate(() => outcome(launcher.whenReady())), { ok: true });
  commands = (await sent(page, 'launcher')).map((e) => e.request.act);
  assert.equal(commands.filter((act) => act === 'INITMC').length, 2);
  const readiness = await page.evaluate(() => events.filter((e) => e.type === 'readiness').map((e) => e.ready));
  assert.equal(readiness.at(-1), 1);
  assert.ok(readiness.includes(-1));
  assert.deepEqual(errors, []);
});

test('installs and loads with progress; requests in order; pushes; failed installs and loads in words', async (t) => {
  const site = clientSite(['no_register', 'null_entries', ['static_reply', 'mislisted']]);
  const manifestFile = path.join(site, 'online', 'win.json');
  const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  // A record whose library digest matches no library: every install is "damaged".
  manifest.mislisted.versions[manifest.mislisted.latest].sha512d = '0'.repeat(128);
  fs.writeFileSync(manifestFile, JSON.stringify(manifest));
  const archiveSize = (name) => manifest[name].versions[manifest[name].latest].size;
  await startVendor(t, site);
  await startInstalledLauncher(t, 'client-install');
  const { page, errors } = await clientPage(t);
  await page.evaluate(() => make().connect());

  // load() waits for the module list itself, then follows the install and
  // asks again after the completion.
  const progress = await page.evaluate(async () => {
    const seen = [];
    const result = await outcome(launcher.load('echo', { onProgress: (p) => seen.push(p) }));
    return { result, seen };
  });
  assert.deepEqual(progress.result, { ok: true });
  assert.deepEqual(progress.seen[0], { stage: 'install', result: 2, reason: 'not installed' });
  assert.deepEqual(progress.seen.at(-1), { stage: 'installed' });
  const downloads = progress.seen.filter((p) => p.stage === 'download');
  assert.ok(downloads.length >= 1);
  assert.deepEqual(downloads.at(-1), { stage: 'download', size: archiveSize('echo'), total: archiveSize('echo') });
  assert.deepEqual((await sent(page, 'echo')).map((e) => e.request), [
    { act: 'LOAD', module: 'echo' }, { act: 'LOAD', module: 'echo' }]);

  // Many requests at once: one in flight at a time, each gets its own reply.
  const replies = await page.evaluate(() => Promise.all(
    Array.from({ length: 30 }, (_, n) => launcher.request('echo', { n, text: 'é' }))));
  assert.deepEqual(replies, Array.from({ length: 30 }, (_, n) => ({ n, text: 'é' })));
  assert.equal(await page.evaluate(() => launcher.requestText('echo', { b: 1, a: 'x' })),
    '{\n\t"a" : "x",\n\t"b" : 1\n}');

  // A damaged archive: the install fails in words; repaired, the next load
  // installs it.
  const archive = path.join(site, 'archives', `ticker-${manifest.ticker.latest}.7z`);
  const good = fs.readFileSync(archive);
  fs.writeFileSync(archive, crypto.randomBytes(good.length));
  const damaged = await page.evaluate(() => outcome(launcher.load('ticker')));
  assert.deepEqual([damaged.code, damaged.result, damaged.installError, damaged.message],
    ['install-failed', 2, 4, 'Installing ticker failed: archive digest mismatch (install error 4).']);
  fs.writeFileSync(archive, good);

  // ticker: its pushes go to onPush, and a reply that arrives among them
  // goes to its request.
  const ticking = await page.evaluate(async () => {
    const ticks = [];
    launcher.onPush('ticker', (msg) => ticks.push(msg.tick));
    await launcher.load('ticker', { isPush: (msg) => msg?.tick !== undefined });
    const start = await launcher.request('ticker', { act: 'start' });
    while (ticks.length < 5) await new Promise((resolve) => setTimeout(resolve, 50));
    const stop = await launcher.request('ticker', { act: 'stop' });
    return { start, stop, ticks };
  });
  assert.deepEqual(ticking.start, { act: 'start', ok: true });
  assert.deepEqual(ticking.stop, { act: 'stop', ok: true });
  assert.deepEqual(ticking.ticks.slice(0, 5), [1, 2, 3, 4, 5]);

  // Failures, each with its code and the launcher's numbers in words.
  const failures = await page.evaluate(() => Promise.all([
    outcome(launcher.load('no_register')),
    outcome(launcher.load('absent')),
    outcome(launcher.request('unknown', {})),
    outcome(launcher.load('null_entries').then(() => launcher.request('null_entries', {}, { timeout: 500 }))),
  ]));
  const pick = ({ code, result, loadError, message }) => ({ code, result, loadError, message });
  const mislisted = await page.evaluate(async () => {
    const stages = [];
    const result = await outcome(launcher.load('mislisted', { onProgress: (p) => stages.push(p.stage) }));
    return { result, stages };
  });
  // The launcher checks what it unpacked: one download, then a failed install.
  assert.deepEqual(pick(mislisted.result), { code: 'install-failed', result: 2, loadError: undefined,
    message: 'Installing mislisted failed: the library in the archive is not the one the module list names ' +
      '(install error 6).' });
  assert.deepEqual(mislisted.stages.filter((stage) => stage !== 'download'), ['install']);
  assert.deepEqual(failures.map(pick), [
    { code: 'load-failed', result: 5, loadError: 2,
      message: 'no_register is installed but failed to load: the library has no registerHandler (LOAD result 5, error 2).' },
    { code: 'not-listed', result: 6, loadError: undefined,
      message: 'LOAD absent: not in the module list (LOAD result 6).' },
    { code: 'not-loaded', result: undefined, loadError: undefined,
      message: 'unknown is not loaded: call load("unknown") first.' },
    { code: 'timeout', result: undefined, loadError: undefined,
      message: 'null_entries did not answer within 500 ms; its connection was closed so that a late answer cannot be taken for the next one.' },
  ]);
  assert.deepEqual(errors, []);
});

test('reconnects after the launcher restarts, and loads its modules again on first use', async (t) => {
  await startVendor(t, clientSite(['null_entries']));
  const { installation, child } = await startInstalledLauncher(t, 'client-restart');
  const { page, errors } = await clientPage(t);
  await page.evaluate(() => make({ reconnectDelay: 200, reconnectMaxDelay: 1000 }).connect());
  assert.deepEqual(await page.evaluate(() => outcome(launcher.load('echo'))), { ok: true });
  assert.deepEqual(await page.evaluate(() => outcome(launcher.load('null_entries'))), { ok: true });

  // A request that waits for an answer when the launcher stops fails at once.
  await page.evaluate(() => { window.waiting = outcome(launcher.request('null_entries', {}, { timeout: 60000 })); });
  child.kill('SIGKILL');
  const lost = await page.evaluate(() => window.waiting);
  assert.equal(lost.code, 'disconnected');
  await page.waitForFunction(() => launcher.state === 'reconnecting');
  const meanwhile = await page.evaluate(() => outcome(launcher.request('echo', 1)));
  assert.equal(meanwhile.code, 'disconnected');
  assert.match(meanwhile.message, /reconnects when the launcher is back/);

  // The same installation starts again: echo is installed, not loaded.
  await startInstalledLauncher(t, 'client-restart', installation);
  await page.waitForFunction(() => launcher.state === 'connected', null, { timeout: 15000 });
  assert.deepEqual(await page.evaluate(() => launcher.request('echo', { again: true })), { again: true });
  const echoLoads = (await sent(page, 'echo')).filter((e) => e.request?.act === 'LOAD');
  assert.equal(echoLoads.length, 3); // install, load, and load again after the restart
  const events = await page.evaluate(() => events.filter((e) => e.type !== 'readiness'));
  assert.deepEqual(events.map(({ type, reconnected, error, reconnecting }) => ({ type, reconnected, error, reconnecting })), [
    { type: 'connect', reconnected: false, error: undefined, reconnecting: undefined },
    { type: 'disconnect', reconnected: undefined, error: 'disconnected', reconnecting: true },
    { type: 'connect', reconnected: true, error: undefined, reconnecting: undefined },
  ]);

  // close() ends it: no reconnecting after the next stop.
  await page.evaluate(() => launcher.close());
  const closed = await page.evaluate(() => outcome(launcher.request('echo', 1)));
  assert.equal(closed.code, 'closed');
  assert.deepEqual(errors, []);
});

test('large requests: Chromium splits them into fragments and every one is answered; one over the size limit ends with 1009', async (t) => {
  await startVendor(t, clientSite());
  await startInstalledLauncher(t, 'client-large');
  const { page, errors } = await clientPage(t);
  await page.evaluate(() => make().connect());
  assert.deepEqual(await page.evaluate(() => outcome(launcher.load('echo'))), { ok: true });
  // Chromium sends any message over 128 KiB as a first frame and continuations.
  const limit = Number(env.LAUNCHER_MAX_MESSAGE_SIZE);
  for (const size of [136 << 10, 1 << 20, limit - (64 << 10)]) {
    const answered = await page.evaluate(async (n) => {
      const reply = await launcher.request('echo', { pad: 'é'.repeat(n / 2 - 8) }, { timeout: 60000 });
      return reply.pad.length;
    }, size);
    assert.equal(answered, size / 2 - 8, `a request of about ${size} bytes`);
  }
  // A message over the limit, from a plain socket of the page, whose close
  // code the page can see.
  const code = await page.evaluate(async ({ port, n }) => {
    const ws = new WebSocket(`wss://localhost:${port}/`);
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    const closed = new Promise((resolve) => { ws.onclose = (e) => resolve(e.code); });
    ws.send('x'.repeat(n));
    return closed;
  }, { port: await page.evaluate(() => launcher.port), n: limit + 1 });
  assert.equal(code, 1009);
  assert.deepEqual(await page.evaluate(() => launcher.request('echo', { after: true })), { after: true });
  assert.deepEqual(errors, []);
});
