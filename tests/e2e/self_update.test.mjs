// The launcher updates itself: a build with a launcher record address runs as
// a starter that serves through the newest good version. The serving launcher
// checks the signed record after its manifest fetch, downloads, verifies and
// stages a newer version, and ends once no page has been connected for the
// build's idle time; the starter then tries the new version, keeps it once it
// serves and has read its manifest, and goes back to the last good version
// when it fails. Every copy here gets throwaway keys, the fixture's record
// address and an idle time of 2 s.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import WebSocket from 'ws';
import { Launcher } from '../../clients/js/launcher-client.js';
import {
  clientPort, connect, env, eventually, hello, isListening, launcherInstallation, nativePath, ports, rootCa, setManifestKeys,
  setUpdateSettings, setVersionStamp, sha512, sleep, startLauncher, startVendor, tempPath, underWine, vendorPort,
  setVendorKnobs, vendorRequests,
  keyPair, signTool,
} from './harness.mjs';

const vendorKey = keyPair('vendor');
const strangerKey = keyPair('stranger');

const recordUrl = `https://localhost:${vendorPort}/online/launcher.json`;
const target = `${underWine ? 'windows' : 'linux'}-x86_64`;
const v1 = env.LAUNCHER_VERSION;
// The same source with a higher stamp of the same length.
const v2 = `${Number(v1[0]) + 1}${v1.slice(1)}`;
const slow = underWine ? 3 : 1;

// The newer launcher: a copy of this build restamped, with the same keys and
// record address, as the vendor's next build would have.
function newerLauncher(version = v2) {
  const file = tempPath(`launcher-${version}`);
  fs.copyFileSync(env.LAUNCHER_BIN, file);
  setVersionStamp(file, v1, version);
  setManifestKeys(file, [vendorKey.pem]);
  setUpdateSettings(file, recordUrl, 2);
  return file;
}

// A vendor directory with an empty signed manifest and, when given, an
// executable under archives/ and a signed record announcing it.
function makeUpdateVendor({ executable, record = {}, signWith = vendorKey, signArgs = [], recordPath = 'launcher.json' } = {}) {
  const root = tempPath('update-vendor');
  fs.mkdirSync(path.join(root, 'online'), { recursive: true });
  fs.mkdirSync(path.join(root, 'archives'), { recursive: true });
  fs.writeFileSync(path.join(root, 'online', 'win.json'), '{}');
  signTool(['sign', '--key', vendorKey.privateKey, '--url', env.LAUNCHER_MANIFEST_URL, path.join(root, 'online', 'win.json')]);
  const vendor = { root, executablePath: '/archives/launcher-new' };
  vendor.publish = (fields, { key = signWith, args = signArgs } = {}) => {
    const file = path.join(root, 'online', recordPath);
    fs.writeFileSync(file, JSON.stringify(fields));
    signTool(['sign', '--key', key.privateKey, '--url', recordUrl, ...args, file]);
  };
  if (executable) {
    fs.copyFileSync(executable, path.join(root, 'archives', 'launcher-new'));
    vendor.fields = {
      target, version: v2, url: `https://localhost:${vendorPort}${vendor.executablePath}`,
      size: fs.statSync(executable).size, sha512: sha512(executable), rollout: 100, ...record,
    };
    vendor.publish(vendor.fields);
  }
  return vendor;
}

// A per-user install of this build with an update channel.
function updatingInstallation(name, { bin } = {}) {
  const installation = launcherInstallation(name);
  if (bin) fs.copyFileSync(bin, installation.bin);
  setManifestKeys(installation.bin, [vendorKey.pem]);
  setUpdateSettings(installation.bin, recordUrl, 2);
  installation.log = path.join(installation.dir, 'diagnostic.log');
  installation.logText = () => (fs.existsSync(installation.log) ? fs.readFileSync(installation.log, 'utf8') : '');
  return installation;
}

// Ends every process of this install: the starter first, so that it starts
// nothing more, then whatever it started.
const running = (installation) => {
  try {
    execFileSync('pgrep', ['-f', path.basename(installation.dir)]);
    return true;
  } catch {
    return false;
  }
};
async function endInstall(installation, starter) {
  if (starter && starter.exitCode === null && starter.signalCode === null) {
    starter.kill('SIGKILL');
    await starter.exited;
  }
  await eventually(() => {
    try {
      execFileSync('pkill', ['-KILL', '-f', path.basename(installation.dir)]);
    } catch { /* none left */ }
    return !running(installation);
  }, { timeout: 30000, interval: 200 });
  // Under Wine the server closes a killed process's sockets a moment later.
  await eventually(async () => {
    for (const port of ports) if (await isListening(port)) return false;
    return true;
  }, { timeout: 30000 });
}

async function startStarter(t, installation) {
  let starter = null;
  // Before the harness's own clean-up, which ends the starter alone.
  t.after(() => endInstall(installation, starter));
  starter = startLauncher(t, { bin: installation.bin,
    extraEnv: { ...installation.env, LAUNCHER_LOG: nativePath(installation.log) } });
  return starter;
}

const waitForLog = (installation, pattern, timeout = 60000 * slow) =>
  eventually(() => pattern.test(installation.logText()), { timeout, interval: 100 })
    .catch(() => assert.fail(`no ${pattern} in the log:\n${installation.logText()}`));

async function versionServed() {
  await eventually(() => isListening(ports[0]), { timeout: 30000 * slow });
  const ws = await connect(ports[0]);
  try {
    return await eventually(async () => {
      const reply = await hello(ws);
      return reply.ready === 1 ? reply.version : false;
    }, { timeout: 30000 * slow });
  } finally {
    ws.close();
  }
}

// The page client, as a page would use it, over the ws package.
class TrustingWebSocket extends WebSocket {
  constructor(url) { super(url, { ca: rootCa }); }
}
const pageClient = async () => new Launcher({ WebSocket: TrustingWebSocket, ports: [await clientPort(ports[0])],
  reconnectDelay: 200, reconnectMaxDelay: 1000 });

test('a launcher serving a page updates itself once no page is connected, and the page client reconnects to the new version', async (t) => {
  const vendor = makeUpdateVendor({ executable: newerLauncher() });
  await startVendor(t, vendor.root);
  const installation = updatingInstallation('self-update');
  let starter = await startStarter(t, installation);

  await eventually(() => isListening(ports[0]), { timeout: 30000 * slow });
  const page = await pageClient();
  t.after(() => page.close());
  const facts = await page.connect();
  assert.equal(facts.version, v1);
  await waitForLog(installation, new RegExp(`update: ${v2.replaceAll('.', '\\.')} staged in`));
  assert.match(installation.logText(), /update: checked .*launcher\.json: version .* rollout 100 %.*newer: taking it/);
  assert.match(installation.logText(), /update: downloading /);
  assert.match(installation.logText(), /verified \(\d+ bytes, SHA-512 and version stamp/);
  // While the page is connected nothing switches.
  await sleep(3000 * slow);
  assert.doesNotMatch(installation.logText(), /switch: /);
  assert.equal((await page.hello()).version, v1);

  // The page goes; the port's gap while the versions change hands is measured.
  page.close();
  let longestGap = 0;
  let gapStart = null;
  let switched = false;
  const started = Date.now();
  while (!switched && Date.now() - started < 60000 * slow) {
    const open = await isListening(ports[0]);
    if (!open && gapStart === null) gapStart = Date.now();
    if (open && gapStart !== null) { longestGap = Math.max(longestGap, Date.now() - gapStart); gapStart = null; }
    switched = /switched: /.test(installation.logText());
    await sleep(5);
  }
  assert.ok(switched, installation.logText());
  t.diagnostic(`no port open for ${longestGap} ms during the switch`);
  assert.match(installation.logText(), /update: no page for 2 s; this launcher ends/);
  assert.match(installation.logText(), new RegExp(`switch: trying ${v2.replaceAll('.', '\\.')}`));
  assert.equal(await versionServed(), v2);
  const state = fs.readFileSync(path.join(installation.dir, 'launcher.updates', 'state'), 'utf8');
  assert.equal(state, `launcher-update-state 1\ngood ${v2}\n`);

  // A page connected to the new version: when the launcher ends (a restart,
  // a new login), the starter started again runs the good version at once,
  // and the page client finds it by itself.
  const second = await pageClient();
  t.after(() => second.close());
  assert.equal((await second.connect()).version, v2);
  const reconnected = new Promise((resolve) => {
    second.on('connect', (facts) => { if (facts.reconnected) resolve(facts); });
  });
  await endInstall(installation, starter);
  starter = await startStarter(t, installation);
  const facts2 = await Promise.race([reconnected, sleep(60000 * slow).then(() => assert.fail('no reconnect'))]);
  assert.equal(facts2.version, v2);
  assert.match(installation.logText(), new RegExp(`start: ${v2.replaceAll('.', '\\.')} serves the install`));

  // A crash of the good version: the starter starts it again, and the page
  // client reconnects to it. (Under Wine a killed process is not seen to end
  // by a process that waits for it, so this part runs on Linux.)
  if (underWine) return;
  const again = new Promise((resolve) => {
    second.on('connect', (facts) => { if (facts.reconnected) resolve(facts); });
  });
  execFileSync('pkill', ['-KILL', '-f', `${path.basename(installation.dir)}.*serve-for`]);
  await waitForLog(installation, new RegExp(`start: ${v2.replaceAll('.', '\\.')} ended with code \\d+; starting again in 1 s`));
  assert.equal((await Promise.race([again, sleep(30000).then(() => assert.fail('no reconnect'))])).version, v2);
});

test('a new version that ends at once: the last good version serves again, and the bad one is never downloaded again', async (t) => {
  const vendor = makeUpdateVendor({ executable: env.LAUNCHER_EXITS_AT_START_BIN, record: { version: '90.0.0' } });
  await startVendor(t, vendor.root);
  const installation = updatingInstallation('bad-update');
  const starter = await startStarter(t, installation);
  await waitForLog(installation, /reverted: 90\.0\.0 ended with code 1 before it served and read its manifest; it is marked bad/);
  assert.equal(await versionServed(), v1);
  assert.match(fs.readFileSync(path.join(installation.dir, 'launcher.updates', 'state'), 'utf8'), /^bad 90\.0\.0$/m);
  // The version that runs again checks again and leaves it alone, also
  // after a restart.
  await waitForLog(installation, /version 90\.0\.0 .*that version failed here before/);
  await endInstall(installation, starter);
  await startStarter(t, installation);
  assert.equal(await versionServed(), v1);
  await eventually(() => installation.logText().match(/that version failed here before/g)?.length === 2,
    { timeout: 30000 * slow });
  assert.equal(await vendorRequests(vendor.executablePath), 1);
  assert.ok(!fs.existsSync(path.join(installation.dir, 'launcher.updates', 'versions', '90.0.0')));
});

const refusals = [
  { name: 'wrong digest', record: { sha512: 'a'.repeat(128) }, log: /refused .*: its SHA-512 is not the record's/ },
  { name: 'wrong size', record: (f) => ({ size: f.size - 1 }), log: /downloading .* failed/ },
  { name: 'version stamp not the record\'s', record: { version: `${Number(v1[0]) + 2}${v1.slice(1)}` },
    log: /refused .*: the executable's own version is/ },
  { name: 'a lower version', executable: () => env.LAUNCHER_BIN, record: { version: '0.0.1' }, log: /not newer than the running version/ },
  { name: 'signed by another key', key: strangerKey, log: /update: refused the record: .*not one of this build's keys/ },
  { name: 'expired', args: ['--expires', '2020-01-01T00:00:00Z', '--force'], log: /update: refused the record: .*expired/ },
  { name: 'another target\'s record', record: { target: 'windows-arm64' }, log: /made for another build/ },
  { name: 'rollout share not reached', record: { rollout: 0 }, log: /not in rollout for this install/ },
];
for (const refusal of refusals) {
  test(`refused: ${refusal.name}; the running version goes on serving`, async (t) => {
    const vendor = makeUpdateVendor({ executable: refusal.executable?.() ?? newerLauncher() });
    const extra = typeof refusal.record === 'function' ? refusal.record(vendor.fields) : refusal.record ?? {};
    vendor.publish({ ...vendor.fields, ...extra }, { key: refusal.key ?? vendorKey, args: refusal.args ?? [] });
    await startVendor(t, vendor.root);
    const installation = updatingInstallation('refused-update');
    await startStarter(t, installation);
    await waitForLog(installation, refusal.log);
    assert.equal(await versionServed(), v1);
    assert.doesNotMatch(installation.logText(), /staged in|switch: /);
    const versions = path.join(installation.dir, 'launcher.updates', 'versions');
    assert.deepEqual(fs.existsSync(versions) ? fs.readdirSync(versions) : [], []);
  });
}

test('faults: a cut download, a crash while placing and a starter ended during a try each leave a launcher that serves, and the update completes', async (t) => {
  const vendor = makeUpdateVendor({ executable: newerLauncher() });
  const cut = Math.floor(vendor.fields.size / 2);
  vendor.publish({ ...vendor.fields, url: `${vendor.fields.url}?cut=${cut}` });
  await startVendor(t, vendor.root);
  const installation = updatingInstallation('fault-update');
  const stopAll = (starter) => endInstall(installation, starter);

  // Download: cut half way; the part stays for the next check.
  let starter = await startStarter(t, installation);
  await waitForLog(installation, /downloading .* failed: .*the part kept is resumed/);
  assert.equal(await versionServed(), v1);
  await stopAll(starter);

  // Placing: a serving launcher dies at the rename into the version folder.
  vendor.publish(vendor.fields);
  const faulty = tempPath(underWine ? 'faulty.exe' : 'faulty');
  fs.copyFileSync(env.LAUNCHER_FILE_FAULTS_BIN, faulty);
  setManifestKeys(faulty, [vendorKey.pem]);
  setUpdateSettings(faulty, recordUrl, 2);
  const crashed = startLauncher(t, { bin: faulty, args: ['--serve-for', nativePath(installation.dir)], extraEnv: {
    ...installation.env, LAUNCHER_LOG: nativePath(installation.log), LAUNCHER_TEST_FILE_FAULTS: 'crash-after-renames 0 versions' } });
  await waitForLog(installation, /resuming at \d+ bytes/);
  assert.notEqual((await crashed.exited).code, 0);
  assert.ok(!fs.existsSync(path.join(installation.dir, 'launcher.updates', 'versions', v2, 'verified')));

  // The next start serves, finishes the placing with the whole download and,
  // with no page connected, tries the new version; the starter is ended
  // during the try (the manifest is slowed down so that the try lasts).
  await setVendorKnobs('/online/win.json', { delay: 4000 * slow });
  starter = await startStarter(t, installation);
  await waitForLog(installation, new RegExp(`switch: trying ${v2.replaceAll('.', '\\.')} \\(try 1 of 3\\)`));
  assert.match(installation.logText(), /staged in/);
  // The whole part from before was placed: nothing was downloaded again.
  assert.equal(await vendorRequests(vendor.executablePath), 2);
  await stopAll(starter);

  // Started again, the try is made again and ends well.
  await setVendorKnobs('/online/win.json');
  starter = await startStarter(t, installation);
  await waitForLog(installation, new RegExp(`switch: trying ${v2.replaceAll('.', '\\.')} \\(try 2 of 3\\)`));
  await waitForLog(installation, /switched: /);
  assert.equal(await versionServed(), v2);
});
