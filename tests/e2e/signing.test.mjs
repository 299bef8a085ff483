// The signed manifest: a launcher built with the vendor's public keys uses a
// manifest only with a valid, unexpired signature by one of them, whose
// serial is not older than one this user's launcher accepted before. Keys and
// signatures come from the vendor's signing tool; each launcher copy gets
// throwaway keys.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {
  connect, env, eventually, exampleModule, hello, isListening, launcherInstallation, loadCompletion, makeVendor,
  nativePath, ports, recorder, request, setManifestKeys, startLauncher, startVendor, tempPath,
} from './harness.mjs';

const signTool = (args) => execFileSync(env.LAUNCHER_SIGN_BIN, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

const keyDir = tempPath('keys');
fs.mkdirSync(keyDir, { recursive: true });
function keyPair(name) {
  const privateKey = path.join(keyDir, `${name}.key`);
  const publicKey = path.join(keyDir, `${name}.pub`);
  signTool(['keygen', privateKey, publicKey]);
  return { privateKey, pem: fs.readFileSync(publicKey, 'utf8') };
}
const oldKey = keyPair('old');
const newKey = keyPair('new');
const strangerKey = keyPair('stranger');

function signManifest(vendor, key, extra = []) {
  signTool(['sign', '--key', key.privateKey, ...extra, path.join(vendor.root, 'online', 'win.json')]);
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
  { name: 'no signature file', keys: [newKey], by: null, ready: -1, log: /fetching its signature .*win\.json\.sig failed/ },
  { name: 'a key that is not in the build', keys: [newKey], by: strangerKey, ready: -1, log: /not one of this build's keys/ },
  { name: 'an expired manifest', keys: [newKey], by: newKey, signArgs: ['--expires', '2020-01-01T00:00:00Z'], ready: -1,
    log: /expired at 2020-01-01T00:00:00Z/ },
  { name: 'rotation: a build with the old and the new key takes the new key', keys: [oldKey, newKey], by: newKey, ready: 1 },
  { name: 'rotation: the same build still takes the old key', keys: [oldKey, newKey], by: oldKey, ready: 1 },
  { name: 'rotation: a build without the old key refuses it', keys: [newKey], by: oldKey, ready: -1, log: /not one of this build's keys/ },
  { name: 'no keys built in and no signature: works as before', keys: [], by: null, ready: 1, install: true },
];

for (const c of cases) {
  test(c.name, async (t) => {
    const vendor = makeVendor([{ name: 'echo', library: exampleModule('echo') }], { noise: 1024 });
    if (c.by) signManifest(vendor, c.by, c.signArgs);
    c.change?.(vendor);
    await startVendor(t, vendor.root);
    const installation = launcherInstallation('signing');
    setManifestKeys(installation.bin, c.keys.map((k) => k.pem));
    const log = path.join(installation.dir, 'launcher.log');
    const { ws, ready } = await launch(t, installation, log);
    assert.equal(ready, c.ready);
    const logText = fs.readFileSync(log, 'utf8');
    if (c.ready === -1) assert.match(logText, new RegExp(`manifest: refused: .*${c.log.source}`));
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
