// The per-user identity in Debian's headless Chromium with a fresh HOME and
// no certificate overrides: the browser trusts only what the NSS database of
// that HOME holds, as it would for a user. The Linux installer puts the CA
// there and the uninstaller takes it out; two users' launchers side by side
// each serve their own user's browser only; and the CA vouches for loopback
// names alone.
//
// Run directly (not under `node --test`): see browser.mjs.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { launchChromium } from './browser.mjs';
import { env, eventually, perUserLinuxArchive, ports, startLauncher, tempPath } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const clientSource = fs.readFileSync(path.join(here, '..', '..', 'clients', 'js', 'launcher-client.js'));
const name = 'launcher';

const perUserArchive = () => perUserLinuxArchive(name);

function freshHome(label) {
  const home = tempPath(`home-${label}`);
  fs.rmSync(home, { recursive: true, force: true });
  fs.mkdirSync(home, { recursive: true });
  return home;
}

// Runs a script as the user of `home` would; the launcher it starts keeps a
// diagnostic log in `home`. The installer refuses root but for tests: the
// browser, run by root here, reaches only a launcher of its own user.
function run(script, home) {
  const result = spawnSync('sh', [script], {
    env: { PATH: process.env.PATH, HOME: home, LAUNCHER_LOG: logOf(home), LAUNCHER_TEST_ALLOW_ROOT: '1' },
    encoding: 'utf8', timeout: 60000,
  });
  return { status: result.status, out: result.stdout + result.stderr };
}

const logOf = (home) => path.join(home, 'launcher.log');

// The port the launcher logging to `log` serves on last: other programs may
// hold the first ones.
async function servedPort(log) {
  let port;
  await eventually(() => {
    const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
    port = [...text.matchAll(/serving on 127\.0\.0\.1:(\d+)(?: and \[::1\]:\d+)?$/gm)].map((m) => Number(m[1])).pop();
    return port !== undefined;
  });
  return port;
}

// Starts a launcher; its port.
async function startLogged(t, bin, home) {
  fs.rmSync(logOf(home), { force: true });
  const child = startLauncher(t, { bin, extraEnv: { LAUNCHER_LOG: logOf(home) } });
  return { child, port: await servedPort(logOf(home)) };
}

// The CA's common name: the nickname install.sh gives it.
const nicknameOf = (caFile) => new crypto.X509Certificate(fs.readFileSync(caFile)).subject.replace(/^CN=/, '');

// The nicknames of the certificates an NSS database holds.
function trustedNames(db) {
  if (!fs.existsSync(path.join(db, 'cert9.db'))) return [];
  return execFileSync('certutil', ['-L', '-d', `sql:${db}`], { encoding: 'utf8' })
    .split('\n').slice(4).map((line) => line.trim().replace(/\s+\S+$/, '')).filter(Boolean);
}

// What the page client finds, in a browser of `home`'s user, on `ports`: the
// port it connected to, or its error code with what each port did.
async function discover(home, { tried = ports, url = 'https://localhost/' } = {}) {
  // The page is handed to the browser by the test, so only the launcher's
  // certificate is ever checked. Such a page has no address, which the
  // browser takes for a public one and would keep from loopback addresses
  // without the switch; pages served from loopback, as in the other browser
  // tests, need none.
  const browser = await launchChromium(`user-identity-${path.basename(home)}`, [], {
    home, args: ['--disable-features=LocalNetworkAccessChecks'] });
  try {
    await browser.route(`${url}**`, (route) => {
      const file = new URL(route.request().url()).pathname;
      if (file === '/launcher-client.js') {
        return route.fulfill({ body: clientSource, contentType: 'text/javascript' });
      }
      return route.fulfill({
        contentType: 'text/html',
        body: '<!doctype html><script type="module">import * as lc from "./launcher-client.js"; window.lc = lc;</script>',
      });
    });
    const page = await browser.newPage();
    await page.goto(url);
    await page.waitForFunction(() => window.lc !== undefined);
    return await page.evaluate((list) => new window.lc.Launcher({ ports: list, openTimeout: 3000 })
      .connect().then((facts) => ({ port: facts.port, version: facts.version }),
        (error) => ({ code: error.code, attempts: error.attempts })), tried);
  } finally {
    await browser.close();
  }
}

const refused = (tried) => ({ code: 'unreachable', attempts: tried.map((port) => ({ port, outcome: 'failed' })) });

test('install.sh has the browser trust the launcher, uninstall.sh takes the trust away', async (t) => {
  const archive = perUserArchive();
  const home = freshHome('one');
  const nssdb = path.join(home, '.pki', 'nssdb');

  // Before the install, a launcher that serves a new identity of this
  // user's own is not trusted.
  const early = await startLogged(t, path.join(archive, 'launcher'), home);
  assert.deepEqual(await discover(home, { tried: [early.port] }), refused([early.port]));
  early.child.kill();
  await early.child.exited;
  fs.rmSync(logOf(home));

  const installed = run(path.join(archive, 'install.sh'), home);
  t.after(() => run(path.join(home, '.local', 'share', name, 'uninstall.sh'), home));
  assert.equal(installed.status, 0, installed.out);
  assert.match(installed.out, /trust it through: .*\.pki\/nssdb/);
  const identity = path.join(home, '.local', 'share', name, 'identity');
  const nickname = nicknameOf(path.join(identity, 'ca.pem'));
  assert.match(nickname, new RegExp(`^${name} local CA [0-9a-f]{8}$`));
  assert.deepEqual(trustedNames(nssdb), [nickname]);
  assert.equal(fs.statSync(path.join(identity, 'server-identity')).mode & 0o777, 0o600);

  const port = await servedPort(logOf(home));
  assert.deepEqual(await discover(home), { port, version: env.LAUNCHER_VERSION });

  // Installing again keeps the identity the browser trusts.
  const before = fs.readFileSync(path.join(identity, 'ca.pem'), 'utf8');
  assert.equal(run(path.join(archive, 'install.sh'), home).status, 0);
  assert.equal(fs.readFileSync(path.join(identity, 'ca.pem'), 'utf8'), before);
  assert.deepEqual(trustedNames(nssdb), [nickname]);

  // The certificates' own dates decide a renewal (the unit tests move the
  // clock): a file that is merely old is kept.
  const decadeAgo = new Date(Date.now() - 3300 * 24 * 3600 * 1000);
  fs.utimesSync(path.join(identity, 'ca.pem'), decadeAgo, decadeAgo);
  assert.equal(run(path.join(archive, 'install.sh'), home).status, 0);
  assert.equal(fs.readFileSync(path.join(identity, 'ca.pem'), 'utf8'), before);

  // A CA certificate whose server key is gone: the launcher serves nothing
  // rather than a CA no browser trusts, and installing again renews both: a
  // new CA, registered in place of the old one, and served.
  fs.rmSync(path.join(identity, 'server-identity'));
  fs.rmSync(logOf(home));
  const repaired = run(path.join(archive, 'install.sh'), home);
  assert.equal(repaired.status, 0, repaired.out);
  assert.match(repaired.out, /Made the TLS identity anew/);
  const renewed = fs.readFileSync(path.join(identity, 'ca.pem'), 'utf8');
  assert.notEqual(renewed, before);
  const renewedName = nicknameOf(path.join(identity, 'ca.pem'));
  assert.notEqual(renewedName, nickname);
  assert.deepEqual(trustedNames(nssdb), [renewedName]);
  const stored = execFileSync('certutil', ['-L', '-d', `sql:${nssdb}`, '-n', renewedName, '-a'], { encoding: 'utf8' });
  assert.equal(new crypto.X509Certificate(stored).fingerprint256, new crypto.X509Certificate(renewed).fingerprint256);
  assert.equal(await servedPort(logOf(home)), port);

  const removed = run(path.join(home, '.local', 'share', name, 'uninstall.sh'), home);
  assert.equal(removed.status, 0, removed.out);
  assert.deepEqual(trustedNames(nssdb), []);
  assert.deepEqual(await discover(home, { tried: [port] }), refused([port]));
});

test("two users' launchers side by side: each browser reaches its own user's and is refused by the other's", async (t) => {
  const archive = perUserArchive();
  const homes = [freshHome('first'), freshHome('second')];
  for (const home of homes) {
    const installed = run(path.join(archive, 'install.sh'), home);
    t.after(() => run(path.join(home, '.local', 'share', name, 'uninstall.sh'), home));
    assert.equal(installed.status, 0, installed.out);
  }
  // The second took a port after the first one's, and the page client of
  // the second user moves past the first user's launcher.
  const first = await discover(homes[0]);
  const second = await discover(homes[1]);
  assert.equal(first.version, env.LAUNCHER_VERSION);
  assert.equal(second.version, env.LAUNCHER_VERSION);
  assert.ok(first.port < second.port, `${first.port} < ${second.port}`);
  assert.deepEqual(await discover(homes[0], { tried: [second.port] }), refused([second.port]));
  assert.deepEqual(await discover(homes[1], { tried: [first.port] }), refused([first.port]));
});

test('the CA vouches for loopback names only: a certificate it issued for another name is refused', async (t) => {
  // Issued for localhost alone, it is served; for localhost and another name,
  // refused: the browser checks every name of the certificate against the
  // CA's constraints.
  for (const [names, served] of [[['localhost'], true], [['localhost', 'example.org'], false]]) {
    const home = freshHome('constraints');
    const nssdb = path.join(home, '.pki', 'nssdb');
    fs.mkdirSync(nssdb, { recursive: true });
    execFileSync('certutil', ['-N', '-d', `sql:${nssdb}`, '--empty-password']);
    const install = tempPath('constrained-launcher');
    fs.rmSync(install, { recursive: true, force: true });
    fs.mkdirSync(install, { recursive: true });
    const bin = path.join(install, 'launcher');
    fs.copyFileSync(env.LAUNCHER_USER_IDENTITY_BIN, bin);
    execFileSync(env.USER_IDENTITY_TOOL_BIN, [path.join(install, 'identity'), ...names]);
    execFileSync('certutil', ['-A', '-d', `sql:${nssdb}`, '-n', 'test CA', '-t', 'C,,',
      '-i', path.join(install, 'identity', 'ca.pem')]);
    const { child, port } = await startLogged(t, bin, home);
    const found = await discover(home, { tried: [port] });
    assert.deepEqual(found, served ? { port, version: env.LAUNCHER_VERSION } : refused([port]), names.join(' '));
    child.kill();
    await child.exited;
  }
});
