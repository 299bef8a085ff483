// The signed manifest: a launcher built with the vendor's public keys uses a
// manifest only with a valid, unexpired signature by one of them, for its own
// manifest address, whose serial is not older than one this user's launcher
// accepted before; an expired manifest installs nothing. Keys and signatures
// come from the vendor's signing tool; each launcher copy gets throwaway keys.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {
  connect, env, eventually, exampleModule, hello, isListening, launcherInstallation, libraryExtension, loadCompletion,
  makeVendor, nativePath, ports, recorder, request, setManifestKeys, startLauncher, startVendor, tempPath, underWine,
  keyPair, signTool,
} from './harness.mjs';

const oldKey = keyPair('old');
const newKey = keyPair('new');
const strangerKey = keyPair('stranger');

// Signed for the address the launcher is built with, unless extra names another.
function signManifest(vendor, key, extra = []) {
  signTool(['sign', '--key', key.privateKey, '--url', env.LAUNCHER_MANIFEST_URL, ...extra,
    path.join(vendor.root, 'online', 'win.json')]);
}

// Changes the one byte of a file that pattern matches.
function changeByte(file, pattern) {
  const text = fs.readFileSync(file, 'latin1');
  const at = text.search(pattern);
  assert.ok(at >= 0, `${pattern} in ${file}`);
  const replacement = text[at] === 'A' ? 'B' : 'A';
  fs.writeFileSync(file, text.slice(0, at) + replacement + text.slice(at + 1), 'latin1');
}

// Starts the launcher copy with its log, waits for the start-up fetch to end
// and gives its readiness.
async function launch(t, installation, log) {
  const launcher = startLauncher(t, { bin: installation.bin, extraEnv: { ...installation.env, LAUNCHER_LOG: nativePath(log) } });
  await eventually(() => isListening(ports[0]), { timeout: 30000 });
  const ws = await connect(ports[0]);
  const ready = await eventually(async () => (await hello(ws)).ready, { timeout: 40000 });
  return { launcher, ws, ready };
}

// Ends a launcher and waits until its port is free for the next one.
async function restart(launcher) {
  launcher.kill('SIGKILL');
  await launcher.exited;
  await eventually(async () => !(await isListening(ports[0])), { timeout: 30000 });
}

const manifestFile = (vendor) => path.join(vendor.root, 'online', 'win.json');

const cases = [
  { name: 'a valid signature: the manifest loads and a module installs', keys: [newKey], by: newKey, ready: 1, install: true },
  { name: 'one byte of the manifest changed after signing', keys: [newKey], by: newKey, ready: -1,
    change: (v) => changeByte(manifestFile(v), /(?<="latest":"1\.0\.)0/), log: /does not match the manifest/ },
  { name: 'one byte of the signature changed', keys: [newKey], by: newKey, ready: -1,
    change: (v) => changeByte(`${manifestFile(v)}.sig`, /(?<=signature .{20})./), log: /does not match the manifest/ },
  { name: 'no signature file', keys: [newKey], by: null, ready: -1, log: /fetching its signature .*win\.json\.sig failed: HTTP status 404/ },
  { name: 'a key that is not in the build', keys: [newKey], by: strangerKey, ready: -1, log: /not one of this build's keys/ },
  { name: 'an expired manifest', keys: [newKey], by: newKey, signArgs: ['--expires', '2020-01-01T00:00:00Z', '--force'], ready: -1,
    log: /expired at 2020-01-01T00:00:00Z/ },
  { name: 'rotation: a build with the old and the new key takes the new key', keys: [oldKey, newKey], by: newKey, ready: 1 },
  { name: 'rotation: the same build still takes the old key', keys: [oldKey, newKey], by: oldKey, ready: 1 },
  { name: 'rotation: a build without the old key refuses it', keys: [newKey], by: oldKey, ready: -1, log: /not one of this build's keys/ },
  { name: 'no keys built in and no signature: works as before', keys: [], by: null, ready: 1, install: true },
  // Another target's manifest, signed later with a higher serial, served in
  // place of this launcher's own.
  { name: 'a signature for another manifest address', keys: [newKey], by: newKey,
    signArgs: ['--url', 'https://win64.config.example.com/online/win.json'], ready: -1,
    log: /the signature is for the manifest at https:\/\/win64\.config\.example\.com\/online\/win\.json, not https:/ },
  { name: 'a signature of the earlier form, which names no address', keys: [newKey], by: newKey, ready: -1,
    change: (v) => {
      const file = `${manifestFile(v)}.sig`;
      const text = fs.readFileSync(file, 'utf8');
      fs.writeFileSync(file, text.replace('signature 2\n', 'signature 1\n').replace(/^(manifest|signed) .*\n/gm, ''));
    },
    log: /does not start with "launcher-manifest-signature 2" \(an earlier form/ },
  { name: 'a damaged serial file is reported, the floor holds, and the accepted serial replaces it', keys: [newKey],
    by: newKey, signArgs: ['--serial', '12'], ready: 1,
    prepare: (installation) => fs.writeFileSync(path.join(installation.dir, 'manifest-serial'), '1\0\0\0'),
    after: (installation, logText) => {
      assert.match(logText, /manifest-serial holds no serial; taking this build's floor 0 as the lowest serial/);
      assert.equal(fs.readFileSync(path.join(installation.dir, 'manifest-serial'), 'utf8'), '12\n');
    } },
];

for (const c of cases) {
  test(c.name, async (t) => {
    const vendor = makeVendor([{ name: 'echo', library: exampleModule('echo') }], { noise: 1024 });
    if (c.by) signManifest(vendor, c.by, c.signArgs);
    c.change?.(vendor);
    await startVendor(t, vendor.root);
    const installation = launcherInstallation('signing');
    setManifestKeys(installation.bin, c.keys.map((k) => k.pem));
    c.prepare?.(installation);
    const log = path.join(installation.dir, 'launcher.log');
    const { ws, ready } = await launch(t, installation, log);
    assert.equal(ready, c.ready);
    const logText = fs.readFileSync(log, 'utf8');
    if (c.ready === -1) assert.match(logText, new RegExp(`manifest: refused: .*${c.log.source}`));
    c.after?.(installation, logText);
    if (c.install) {
      const texts = recorder(ws);
      await request(ws, { request: { act: 'LOAD', module: 'echo' } });
      await eventually(() => texts.includes(loadCompletion(0)), { timeout: 30000 });
    }
  });
}

test('an older serial is refused after a newer one, also after a restart; a newer one loads', async (t) => {
  const vendor = makeVendor([{ name: 'echo', library: exampleModule('echo') }], { noise: 1024 });
  await startVendor(t, vendor.root);
  const installation = launcherInstallation('serial');
  setManifestKeys(installation.bin, [newKey.pem]);
  const log = path.join(installation.dir, 'launcher.log');

  signManifest(vendor, newKey, ['--serial', '10']);
  const first = await launch(t, installation, log);
  assert.equal(first.ready, 1);
  await restart(first.launcher);

  signManifest(vendor, newKey, ['--serial', '9']);
  const second = await launch(t, installation, log);
  assert.equal(second.ready, -1);
  assert.match(fs.readFileSync(log, 'utf8'), /manifest: refused: serial 9 is older than serial 10/);

  // A newer one loads on request, and the same one again after a restart
  // with nothing new published.
  signManifest(vendor, newKey, ['--serial', '11']);
  await request(second.ws, { request: { act: 'INITMC' } });
  assert.equal(await eventually(async () => (await hello(second.ws)).ready === 1, { timeout: 40000 }), true);
  await restart(second.launcher);
  const third = await launch(t, installation, log);
  assert.equal(third.ready, 1);
  // Ended here, so that no clean-up of an earlier launcher waits for the
  // ports while this one still holds them.
  await restart(third.launcher);
});

test('the signing tool names the address, refuses a validity past the cap, and verifies for one address', () => {
  const vendor = makeVendor([{ name: 'echo', library: exampleModule('echo') }], { noise: 16 });
  const file = manifestFile(vendor);
  const refused = (args, message) => assert.throws(() => signTool(args), (e) => e.status !== 0 && message.test(e.stderr), args.join(' '));
  refused(['sign', '--key', newKey.privateKey, file], /usage: /);
  const sign = ['sign', '--key', newKey.privateKey, '--url', env.LAUNCHER_MANIFEST_URL];
  refused([...sign, '--valid-days', '91', file], /valid for at most 90 days/);
  const late = new Date(Date.now() + 91 * 86400e3).toISOString().replace(/\.\d+Z$/, 'Z');
  refused([...sign, '--expires', late, file], /valid for at most 90 days/);
  // A scheduled job must not publish a dead signature: refused unless forced.
  refused([...sign, '--expires', '2020-01-01T00:00:00Z', file], /2020-01-01T00:00:00Z has passed.*--force/);
  assert.equal(fs.existsSync(`${file}.sig`), false);
  assert.match(signTool([...sign, '--expires', '2020-01-01T00:00:00Z', '--force', file]), /expires 2020-01-01T00:00:00Z/);
  fs.rmSync(`${file}.sig`);

  signManifest(vendor, newKey, ['--valid-days', '90']);
  const lines = fs.readFileSync(`${file}.sig`, 'utf8').split('\n');
  assert.deepEqual(lines.map((l) => l.split(' ')[0]),
    ['launcher-manifest-signature', 'key', 'manifest', 'serial', 'signed', 'expires', 'signature', '']);
  assert.equal(lines[2], `manifest ${env.LAUNCHER_MANIFEST_URL}`);
  const { publicKey } = newKey;
  assert.match(signTool(['verify', '--url', env.LAUNCHER_MANIFEST_URL, file, publicKey]), /valid for /);
  assert.throws(() => signTool(['verify', '--url', 'https://win64.config.example.com/online/win.json', file, publicKey]),
    (e) => /for the manifest at /.test(e.stderr));
});

// The manifest stays loaded for the whole run, so its expiry holds during
// the run too: once it passes, a module that is not installed answers as one
// the manifest lacks and nothing is installed, an installed one still loads,
// and INITMC fetches a fresh manifest.
test('a manifest that expires while the launcher runs installs nothing more until a fresh one loads', async (t) => {
  const vendor = makeVendor([{ name: 'echo', library: exampleModule('echo') }, { name: 'ticker', library: exampleModule('ticker') }],
    { noise: 1024 });
  const lifetime = underWine ? 60 : 20;
  const expires = new Date(Date.now() + lifetime * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
  signManifest(vendor, newKey, ['--expires', expires]);
  await startVendor(t, vendor.root);
  const installation = launcherInstallation('expiry');
  setManifestKeys(installation.bin, [newKey.pem]);
  const log = path.join(installation.dir, 'launcher.log');
  const { launcher, ws, ready } = await launch(t, installation, log);
  assert.equal(ready, 1);
  const texts = recorder(ws);
  assert.equal(JSON.parse(await request(ws, { request: { act: 'LOAD', module: 'echo' } })).result, 2);
  await eventually(() => texts.includes(loadCompletion(0)), { timeout: 30000 });
  assert.ok(Date.now() < Date.parse(expires), 'the install ended before the expiry');

  await eventually(async () => (await hello(ws)).ready === -1, { timeout: (lifetime + 10) * 1000 });
  assert.equal(JSON.parse(await request(ws, { request: { act: 'LOAD', module: 'ticker' } })).result, 6);
  assert.equal(JSON.parse(await request(ws, { request: { act: 'LOAD', module: 'echo' } })).result, 0);
  assert.equal(fs.existsSync(path.join(installation.modules, `ticker${libraryExtension}`)), false);
  assert.match(fs.readFileSync(log, 'utf8'), /load "?ticker"?: result 6, .*the manifest has expired/);

  signManifest(vendor, newKey);
  await request(ws, { request: { act: 'INITMC' } });
  await eventually(async () => (await hello(ws)).ready === 1, { timeout: 40000 });
  assert.equal(JSON.parse(await request(ws, { request: { act: 'LOAD', module: 'ticker' } })).result, 2);
  await eventually(() => texts.filter((text) => text === loadCompletion(0)).length === 2, { timeout: 30000 });
  await restart(launcher);
});
