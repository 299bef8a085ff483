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
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { launchChromium } from './browser.mjs';
import { env, ports, startLauncher, tempPath, waitForPort } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const clientSource = fs.readFileSync(path.join(here, '..', '..', 'clients', 'js', 'launcher-client.js'));
const name = 'launcher';
const nickname = `${name} local CA`;

// The Linux archive of a launcher that makes its user's identity, unpacked.
function perUserArchive() {
  const dir = tempPath('user-identity-archive');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const archive = path.join(dir, `${name}-${env.LAUNCHER_VERSION}-linux.tar.gz`);
  execFileSync('sh', [path.join(here, '..', '..', 'packaging', 'linux', 'make_archive.sh'),
    env.LAUNCHER_USER_IDENTITY_BIN, name, env.LAUNCHER_VERSION, archive],
  { env: { ...process.env, LAUNCHER_USER_TLS_IDENTITY: 'ON' } });
  execFileSync('tar', ['-xzf', archive, '-C', dir]);
  return path.join(dir, `${name}-${env.LAUNCHER_VERSION}-linux`);
}

function freshHome(label) {
  const home = tempPath(`home-${label}`);
  fs.rmSync(home, { recursive: true, force: true });
  fs.mkdirSync(home, { recursive: true });
  return home;
}

// Runs a script as the user of `home` would.
function run(script, home) {
  const result = spawnSync('sh', [script], {
    env: { PATH: process.env.PATH, HOME: home }, encoding: 'utf8', timeout: 60000,
  });
  return { status: result.status, out: result.stdout + result.stderr };
}

// The nicknames of the certificates an NSS database holds.
function trustedNames(db) {
  if (!fs.existsSync(path.join(db, 'cert9.db'))) return [];
  return execFileSync('certutil', ['-L', '-d', `sql:${db}`], { encoding: 'utf8' })
    .split('\n').slice(4).map((line) => line.replace(/\s+\S+$/, '').trim()).filter(Boolean);
}

// What the page client finds, in a browser of `home`'s user, on `ports`: the
// port it connected to, or its error code with what each port did.
async function discover(home, { tried = ports, url = 'https://localhost/' } = {}) {
  const browser = await launchChromium(`user-identity-${path.basename(home)}`, [], { home });
  try {
    // The page is handed to the browser here: only the launcher's certificate
    // is ever checked.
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
  const early = startLauncher(t, { bin: path.join(archive, 'launcher') });
  await waitForPort(25945);
  assert.deepEqual(await discover(home, { tried: [25945] }), refused([25945]));
  early.kill();
  await early.exited;

  const installed = run(path.join(archive, 'install.sh'), home);
  t.after(() => run(path.join(home, '.local', 'share', name, 'uninstall.sh'), home));
  assert.equal(installed.status, 0, installed.out);
  assert.match(installed.out, /trust it through: .*\.pki\/nssdb/);
  assert.deepEqual(trustedNames(nssdb), [nickname]);
  const identity = path.join(home, '.local', 'share', name, 'identity');
  assert.equal(fs.statSync(path.join(identity, 'server-identity')).mode & 0o777, 0o600);

  assert.deepEqual(await discover(home), { port: 25945, version: env.LAUNCHER_VERSION });

  // Installing again keeps the identity the browser trusts.
  const before = fs.readFileSync(path.join(identity, 'ca.pem'), 'utf8');
  assert.equal(run(path.join(archive, 'install.sh'), home).status, 0);
  assert.equal(fs.readFileSync(path.join(identity, 'ca.pem'), 'utf8'), before);
  assert.deepEqual(trustedNames(nssdb), [nickname]);

  const removed = run(path.join(home, '.local', 'share', name, 'uninstall.sh'), home);
  assert.equal(removed.status, 0, removed.out);
  assert.deepEqual(trustedNames(nssdb), []);
  assert.deepEqual(await discover(home, { tried: [25945] }), refused([25945]));
});

test("two users' launchers side by side: each browser reaches its own user's and is refused by the other's", async (t) => {
  const archive = perUserArchive();
  const homes = [freshHome('first'), freshHome('second')];
  for (const home of homes) {
    const installed = run(path.join(archive, 'install.sh'), home);
    t.after(() => run(path.join(home, '.local', 'share', name, 'uninstall.sh'), home));
    assert.equal(installed.status, 0, installed.out);
  }
  // The first took the first port, the second the next one.
  await waitForPort(25946);
  assert.deepEqual(await discover(homes[0]), { port: 25945, version: env.LAUNCHER_VERSION });
  // The page client moves past the other user's launcher.
  assert.deepEqual(await discover(homes[1]), { port: 25946, version: env.LAUNCHER_VERSION });
  assert.deepEqual(await discover(homes[0], { tried: [25946] }), refused([25946]));
  assert.deepEqual(await discover(homes[1], { tried: [25945] }), refused([25945]));
});

test('the CA vouches for loopback names only: a certificate it issued for another name is refused', async (t) => {
  const home = freshHome('constraints');
  const nssdb = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(nssdb, { recursive: true });
  execFileSync('certutil', ['-N', '-d', `sql:${nssdb}`, '--empty-password']);
  const install = tempPath('constrained-launcher');
  fs.rmSync(install, { recursive: true, force: true });
  fs.mkdirSync(install, { recursive: true });
  const bin = path.join(install, 'launcher');
  fs.copyFileSync(env.LAUNCHER_USER_IDENTITY_BIN, bin);

  // Issued for localhost and another name: the browser checks every name of
  // the certificate against the CA's constraints.
  execFileSync(env.USER_IDENTITY_TOOL_BIN, [path.join(install, 'identity'), 'localhost', 'example.org']);
  execFileSync('certutil', ['-A', '-d', `sql:${nssdb}`, '-n', 'test CA', '-t', 'C,,',
    '-i', path.join(install, 'identity', 'ca.pem')]);
  startLauncher(t, { bin });
  await waitForPort(25945);
  assert.deepEqual(await discover(home, { tried: [25945] }), refused([25945]));
});
