// The Windows per-user installer under Wine: a silent install for the prefix's
// user puts the launcher under %LOCALAPPDATA%, registers it to start at
// sign-in and in the installed apps, and starts it; installing again upgrades
// in place; the uninstaller the apps list names removes all of it, and
// nothing that was in a folder the user chose.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import {
  connect, env, eventually, hello, isListening, occupy, ports, underWine, waitForPort, wine,
} from './harness.mjs';

const skip = !underWine && 'it runs the Windows installer under Wine';

const name = env.LAUNCHER_INSTALL_NAME;
const runKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
const uninstallKey = `HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${name}`;
const user = os.userInfo().username;
const profile = underWine ? path.join(env.WINEPREFIX, 'drive_c', 'users', user) : '';
const windowsProfile = `C:\\users\\${user}`;
// launcher.lock: the lock of the launcher the installer starts.
const installed = ['LICENSE.txt', 'THIRD-PARTY-NOTICES.txt', 'install-record.txt', 'launcher.exe', 'launcher.lock',
  'modules', 'uninstall.exe'];

// Runs a Windows program the way a user would start it, and waits for it.
function runWindows(program, args = []) {
  const result = spawnSync(wine, [program, ...args], {
    env: { ...process.env, WINEDEBUG: '-all' }, stdio: 'ignore', timeout: 60000,
  });
  return result.status;
}

// An environment variable as Windows programs of the prefix see it.
function windowsVariable(name) {
  const result = spawnSync(wine, ['cmd', '/c', `echo %${name}%`], {
    env: { ...process.env, WINEDEBUG: '-all' }, encoding: 'utf8', timeout: 30000,
  });
  return result.stdout.trim();
}

// The Linux path of a C:\ path in the prefix.
const linuxPath = (windowsPath) => path.join(env.WINEPREFIX, 'drive_c', ...windowsPath.replace(/^C:\\/i, '').split('\\'));

// The values of a registry key as "reg query" prints them, or null when the
// key (or the one value asked for) is not there.
function registry(key, value) {
  const result = spawnSync(wine, ['reg', 'query', key, ...(value ? ['/v', value] : [])], {
    env: { ...process.env, WINEDEBUG: '-all' }, encoding: 'utf8', timeout: 30000,
  });
  if (result.status !== 0) return null;
  const values = {};
  for (const line of result.stdout.split(/\r?\n/)) {
    const match = /^ {4}(.+?) {4}(REG_\w+) {4}(.*)$/.exec(line);
    if (match) values[match[1]] = match[3];
  }
  return values;
}

// Linux process ids of the Wine processes running a Windows executable.
function processesOf(windowsExe) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const [command] = fs.readFileSync(`/proc/${entry}/cmdline`, 'latin1').split('\0');
      if (command.toLowerCase() === windowsExe.toLowerCase()) pids.push(Number(entry));
    } catch {
      // gone
    }
  }
  return pids;
}

// Whatever the test leaves running, the next test needs the ports.
function cleanUp(t, windowsExe) {
  t.after(async () => {
    const left = processesOf(windowsExe);
    for (const pid of left) process.kill(pid, 'SIGKILL');
    if (left.length > 0) await eventually(async () => !(await isListening(ports[0])));
  });
}

function tree(dir) {
  return fs.readdirSync(dir, { recursive: true }).map(String).sort();
}

async function helloVersion() {
  await waitForPort(ports[0]);
  const ws = await connect(ports[0]);
  try {
    return (await hello(ws)).version;
  } finally {
    ws.close();
  }
}

// Runs the quiet uninstall command that the apps list holds. The uninstaller
// copies itself away to delete its own file and returns at once: the copy is
// done when the install folder is gone.
async function uninstallQuietly(dir) {
  const command = registry(uninstallKey).QuietUninstallString;
  const [, program, args] = /^"([^"]+)" (.*)$/.exec(command);
  assert.equal(runWindows(program, args.split(' ')), 0);
  await eventually(() => !fs.existsSync(dir), { timeout: 30000 });
}

test('installs silently for the user, starts it now and registers it for sign-in, upgrades in place, uninstalls without a trace', { skip }, async (t) => {
  const dir = path.join(profile, 'AppData', 'Local', name);
  const windowsDir = `${windowsProfile}\\AppData\\Local\\${name}`;
  const windowsExe = `${windowsDir}\\launcher.exe`;
  cleanUp(t, windowsExe);

  assert.equal(runWindows(env.LAUNCHER_WINDOWS_INSTALLER, ['/S']), 0);
  assert.deepEqual(tree(dir), installed);
  assert.deepEqual(registry(runKey, name), { [name]: `"${windowsExe}"` });
  const entry = registry(uninstallKey);
  const { EstimatedSize: size, ...fixed } = entry;
  assert.deepEqual(fixed, {
    DisplayName: name,
    DisplayVersion: env.LAUNCHER_VERSION,
    Publisher: name,
    InstallLocation: windowsDir,
    DisplayIcon: `${windowsDir}\\uninstall.exe`,
    UninstallString: `"${windowsDir}\\uninstall.exe"`,
    QuietUninstallString: `"${windowsDir}\\uninstall.exe" /S`,
    NoModify: '0x1',
    NoRepair: '0x1',
  });
  // In KiB: the launcher's size, give or take the uninstaller and rounding.
  const kib = Number(size);
  const launcherKiB = fs.statSync(path.join(dir, 'launcher.exe')).size / 1024;
  assert.ok(kib >= launcherKiB && kib < launcherKiB + 1024, `EstimatedSize ${size}`);

  // Started now, from the install.
  const [first] = processesOf(windowsExe);
  assert.ok(first, 'the installed launcher runs');
  assert.equal(await helloVersion(), env.LAUNCHER_VERSION);

  // Installing again stops the running launcher (its file cannot be replaced
  // while it runs), keeps the modules and starts the new one.
  fs.writeFileSync(path.join(dir, 'modules', 'kept.dll'), 'a module');
  assert.equal(runWindows(env.LAUNCHER_WINDOWS_INSTALLER, ['/S']), 0);
  const running = processesOf(windowsExe);
  assert.equal(running.length, 1);
  assert.notEqual(running[0], first);
  assert.equal(fs.readFileSync(path.join(dir, 'modules', 'kept.dll'), 'utf8'), 'a module');
  assert.equal(await helloVersion(), env.LAUNCHER_VERSION);

  // The launcher's private download folder, launcher-SID in the user's
  // temporary folder (Wine gives every prefix's user this SID), with a
  // partial download in it.
  const temp = linuxPath(windowsVariable('TEMP'));
  const downloads = path.join(temp, 'launcher-S-1-5-21-0-0-0-1000');
  fs.mkdirSync(downloads, { recursive: true });
  fs.writeFileSync(path.join(downloads, 'echo'), 'the first part of an archive');
  const otherUser = path.join(temp, 'launcher-S-1-5-21-0-0-0-1001');
  fs.mkdirSync(otherUser, { recursive: true });
  t.after(() => fs.rmSync(otherUser, { recursive: true, force: true }));

  // A version an update staged runs beside it, as a starter runs one, and the
  // launcher keeps its serials and rollout number in the install.
  const stagedDir = path.join(dir, 'launcher.updates', 'versions', '90.0.0');
  fs.mkdirSync(stagedDir, { recursive: true });
  fs.copyFileSync(path.join(dir, 'launcher.exe'), path.join(stagedDir, 'launcher.exe'));
  for (const file of ['manifest-serial', 'launcher-record-serial', 'rollout-number']) {
    fs.writeFileSync(path.join(dir, file), '1\n');
  }
  const stagedExe = `${windowsDir}\\launcher.updates\\versions\\90.0.0\\launcher.exe`;
  cleanUp(t, stagedExe);
  spawn(wine, [stagedExe, '--serve-for', windowsDir], {
    env: { ...process.env, WINEDEBUG: '-all' }, stdio: 'ignore', detached: true,
  }).unref();
  await eventually(() => processesOf(stagedExe).length === 1, { timeout: 30000 });

  // The uninstaller stops both and removes the files, the partial downloads,
  // the Run value and the apps entry.
  await uninstallQuietly(dir);
  assert.deepEqual(processesOf(stagedExe), []);
  assert.equal(fs.existsSync(downloads), false);
  assert.equal(fs.existsSync(otherUser), true);
  assert.deepEqual(processesOf(windowsExe), []);
  await eventually(async () => !(await isListening(ports[0])));
  assert.equal(registry(runKey, name), null);
  assert.equal(registry(uninstallKey), null);
});

test('installs into a folder of its own inside the one /D= names, moving an earlier install; uninstalling leaves what was there; says when the launcher cannot keep running', { skip }, async (t) => {
  const earlier = path.join(profile, 'AppData', 'Local', name);
  const windowsEarlier = `${windowsProfile}\\AppData\\Local\\${name}`;
  // A folder that holds another program, with generic names of its own.
  const chosen = path.join(profile, 'Apps');
  const windowsChosen = `${windowsProfile}\\Apps`;
  const dir = path.join(chosen, name);
  const windowsDir = `${windowsChosen}\\${name}`;
  const windowsExe = `${windowsDir}\\launcher.exe`;
  cleanUp(t, windowsExe);
  cleanUp(t, `${windowsEarlier}\\launcher.exe`);
  const theirs = {
    'LICENSE.txt': 'their licence',
    'identity/ca.pem': 'their CA',
    'modules/their.dll': 'their module',
    'uninstall.exe': 'their uninstaller',
  };
  for (const [file, text] of Object.entries(theirs)) {
    fs.mkdirSync(path.dirname(path.join(chosen, file)), { recursive: true });
    fs.writeFileSync(path.join(chosen, file), text);
  }
  t.after(() => fs.rmSync(chosen, { recursive: true, force: true }));
  // A folder named like the install that another program filled.
  const foreign = path.join(profile, 'Other', name);
  fs.mkdirSync(path.join(foreign, 'modules'), { recursive: true });
  t.after(() => fs.rmSync(path.dirname(foreign), { recursive: true, force: true }));

  // With every port taken, the launcher ends at once: the installer says so
  // with its exit code, and the install stays.
  for (const port of ports) await occupy(t, port);
  assert.equal(runWindows(env.LAUNCHER_WINDOWS_INSTALLER, ['/S']), 1);
  assert.deepEqual(tree(earlier), installed);

  // The foreign folder is refused before anything changes.
  assert.equal(runWindows(env.LAUNCHER_WINDOWS_INSTALLER, ['/S', `/D=${windowsProfile}\\Other\\${name}`]), 2);
  assert.deepEqual(tree(foreign), ['modules']);
  assert.deepEqual(tree(earlier), installed);
  assert.equal(registry(uninstallKey).InstallLocation, windowsEarlier);

  assert.equal(runWindows(env.LAUNCHER_WINDOWS_INSTALLER, ['/S', `/D=${windowsChosen}`]), 1);
  assert.equal(fs.existsSync(earlier), false);
  assert.deepEqual(tree(dir), installed);
  assert.deepEqual(registry(runKey, name), { [name]: `"${windowsExe}"` });
  assert.equal(registry(uninstallKey).InstallLocation, windowsDir);

  await uninstallQuietly(dir);
  assert.deepEqual(tree(chosen), ['LICENSE.txt', 'identity', 'identity/ca.pem', 'modules', 'modules/their.dll',
    'uninstall.exe']);
  for (const [file, text] of Object.entries(theirs)) {
    assert.equal(fs.readFileSync(path.join(chosen, file), 'utf8'), text, file);
  }
  assert.equal(registry(runKey, name), null);
  assert.equal(registry(uninstallKey), null);
});

test('an upgrade of an install from before installs had folders of their own takes only its files from the folder it shared', { skip }, async (t) => {
  const shared = path.join(profile, 'Shared');
  const windowsShared = `${windowsProfile}\\Shared`;
  const dir = path.join(shared, name);
  cleanUp(t, `${windowsShared}\\${name}\\launcher.exe`);
  t.after(() => fs.rmSync(shared, { recursive: true, force: true }));

  // Such an install: the launcher's files right in a folder that holds other
  // things, which the apps entry names, and no record.
  assert.equal(runWindows(env.LAUNCHER_WINDOWS_INSTALLER, ['/S', `/D=${windowsShared}`]), 0);
  for (const pid of processesOf(`${windowsShared}\\${name}\\launcher.exe`)) process.kill(pid, 'SIGKILL');
  await eventually(async () => !(await isListening(ports[0])));
  for (const file of ['launcher.exe', 'uninstall.exe', 'LICENSE.txt', 'THIRD-PARTY-NOTICES.txt']) {
    fs.renameSync(path.join(dir, file), path.join(shared, file));
  }
  fs.rmSync(dir, { recursive: true });
  for (const file of ['modules/their.dll', 'identity/ca.pem']) {
    fs.mkdirSync(path.dirname(path.join(shared, file)), { recursive: true });
    fs.writeFileSync(path.join(shared, file), 'theirs');
  }
  assert.equal(spawnSync(wine, ['reg', 'add', uninstallKey, '/v', 'InstallLocation', '/d', windowsShared, '/f'], {
    env: { ...process.env, WINEDEBUG: '-all' }, stdio: 'ignore', timeout: 30000,
  }).status, 0);

  // The upgrade goes where that install went, into a folder of its own.
  assert.equal(runWindows(env.LAUNCHER_WINDOWS_INSTALLER, ['/S']), 0);
  assert.deepEqual(tree(dir), installed);
  assert.equal(registry(uninstallKey).InstallLocation, `${windowsShared}\\${name}`);
  await uninstallQuietly(dir);
  assert.deepEqual(tree(shared), ['identity', 'identity/ca.pem', 'modules', 'modules/their.dll']);
});

test('refuses to run elevated, before it changes anything', { skip }, () => {
  // Wine gives every process a full administrator token with a lesser one
  // linked, as "Run as administrator" does on Windows; this build of the
  // installer keeps its check on there.
  assert.equal(runWindows(env.LAUNCHER_WINDOWS_ELEVATION_CHECK_INSTALLER, ['/S']), 2);
  assert.equal(fs.existsSync(path.join(profile, 'AppData', 'Local', name)), false);
  assert.equal(registry(runKey, name), null);
  assert.equal(registry(uninstallKey), null);
});

// The simple names of the user's trusted root CAs, as a Windows program reads
// them from the CurrentUser Root store.
function userRootCas() {
  const result = spawnSync(wine, [env.USER_ROOT_STORE_BIN], {
    env: { ...process.env, WINEDEBUG: '-all' }, encoding: 'utf8', timeout: 30000,
  });
  assert.equal(result.status, 0);
  return result.stdout.split(/\r?\n/).filter(Boolean);
}

test("with the user's own identity: the installer adds its CA to the user's trusted root CAs, the launcher serves it, the uninstaller removes both", { skip }, async (t) => {
  const dir = path.join(profile, 'AppData', 'Local', name);
  cleanUp(t, `${windowsProfile}\\AppData\\Local\\${name}\\launcher.exe`);
  // Each install's CA has a name of its own: NAME local CA and 8 random hex digits.
  const ourCas = () => userRootCas().filter((n) => new RegExp(`^${name} local CA [0-9a-f]{8}$`).test(n));
  const caNameOf = (pem) => /CN=(.*)$/m.exec(new crypto.X509Certificate(pem).subject)[1];
  assert.deepEqual(ourCas(), []);

  assert.equal(runWindows(env.LAUNCHER_WINDOWS_USER_IDENTITY_INSTALLER, ['/S']), 0);
  assert.deepEqual(tree(dir), ['LICENSE.txt', 'THIRD-PARTY-NOTICES.txt', 'identity', 'identity/ca.pem',
    'identity/server-identity', 'install-record.txt', 'launcher.exe', 'launcher.lock', 'modules', 'uninstall.exe']);
  assert.deepEqual(ourCas(), [caNameOf(fs.readFileSync(path.join(dir, 'identity', 'ca.pem')))]);
  // The key is stored encrypted for the user.
  assert.doesNotMatch(fs.readFileSync(path.join(dir, 'identity', 'server-identity'), 'latin1'), /PRIVATE KEY|BEGIN/);

  const ca = fs.readFileSync(path.join(dir, 'identity', 'ca.pem'));
  await waitForPort(ports[0]);
  const ws = await connect(ports[0], '/', { ca });
  assert.equal((await hello(ws)).version, env.LAUNCHER_VERSION);
  ws.close();

  // Installing again keeps a sound identity. A damaged one, or a CA
  // certificate whose server key is gone, is replaced: the old CA leaves the
  // store, a new one is added and served.
  const caFile = path.join(dir, 'identity', 'ca.pem');
  const keyFile = path.join(dir, 'identity', 'server-identity');
  assert.equal(runWindows(env.LAUNCHER_WINDOWS_USER_IDENTITY_INSTALLER, ['/S']), 0);
  assert.deepEqual(fs.readFileSync(caFile), ca);
  let previous = ca;
  for (const damage of [() => fs.writeFileSync(keyFile, 'damaged'), () => fs.rmSync(keyFile)]) {
    damage();
    assert.equal(runWindows(env.LAUNCHER_WINDOWS_USER_IDENTITY_INSTALLER, ['/S']), 0);
    const renewed = fs.readFileSync(caFile);
    assert.notDeepEqual(renewed, previous);
    assert.deepEqual(ourCas(), [caNameOf(renewed)]);
    await waitForPort(ports[0]);
    const again = await connect(ports[0], '/', { ca: renewed });
    assert.equal((await hello(again)).version, env.LAUNCHER_VERSION);
    again.close();
    previous = renewed;
  }

  await uninstallQuietly(dir);
  assert.deepEqual(ourCas(), []);
});

test('a CA removal the user refuses keeps the CA and what removes it later, in a renewal and an uninstall', { skip }, async (t) => {
  const dir = path.join(profile, 'AppData', 'Local', name);
  cleanUp(t, `${windowsProfile}\\AppData\\Local\\${name}\\launcher.exe`);
  const caFile = path.join(dir, 'identity', 'ca.pem');
  const keyFile = path.join(dir, 'identity', 'server-identity');
  const trusted = () => userRootCas().filter((n) => n.startsWith(`${name} local CA `));
  // This build's store refuses every removal, as when the user answers No.
  assert.equal(runWindows(env.LAUNCHER_WINDOWS_CA_KEPT_INSTALLER, ['/S']), 0);
  const ca = fs.readFileSync(caFile);
  const before = trusted();
  assert.equal(before.length, 1);

  // A damaged identity is due for renewal, but its CA stays trusted: the
  // identity is kept as it is, and the installer says it did not renew.
  fs.writeFileSync(keyFile, 'damaged');
  assert.equal(runWindows(env.LAUNCHER_WINDOWS_CA_KEPT_INSTALLER, ['/S']), 1);
  assert.deepEqual(fs.readFileSync(caFile), ca);
  assert.deepEqual(fs.readFileSync(keyFile, 'latin1'), 'damaged');
  assert.deepEqual(trusted(), before);

  // The uninstall ends with 1 and keeps the CA's file and itself, so that
  // running it again can still remove the CA. (Run in place, with _?=, to
  // give its exit code: otherwise it runs from a copy and ends at once.)
  const windowsDir = `${windowsProfile}\\AppData\\Local\\${name}`;
  assert.equal(runWindows(path.join(dir, 'uninstall.exe'), ['/S', `_?=${windowsDir}`]), 1);
  assert.deepEqual(trusted(), before);
  assert.deepEqual(fs.readFileSync(caFile), ca);
  assert.ok(fs.existsSync(path.join(dir, 'uninstall.exe')));
  assert.equal(fs.existsSync(path.join(dir, 'launcher.exe')), false);
  assert.equal(registry(runKey, name), null);

  // With a store that takes the removal, the kept uninstaller finishes.
  assert.equal(runWindows(env.LAUNCHER_WINDOWS_USER_IDENTITY_INSTALLER, ['/S']), 0);
  await uninstallQuietly(dir);
  assert.deepEqual(trusted(), []);
});
