// The Linux per-user archive: its installer and uninstaller run in a
// throwaway HOME, the installed launcher answers HELLO, the autostart entry
// starts it the way a session does at sign-in, and uninstalling leaves the
// HOME as it was.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {
  connect, env, eventually, hello, isListening, occupy, perUserLinuxArchive, ports, setManifestKeys,
  setUpdateSettings, sha512, tempPath, underWine, vendorPort, waitForPort,
} from './harness.mjs';

const skip = underWine && 'it installs the Linux per-user archive';
// Installs as another user, and as root, need root.
const skipUnlessRoot = skip || (process.getuid() !== 0 && 'it runs the installer as root and as another user');

const name = 'launcher';

function unpack() {
  const dir = tempPath('linux-archive');
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('tar', ['-xzf', env.LAUNCHER_LINUX_ARCHIVE, '-C', dir]);
  const [top] = fs.readdirSync(dir);
  return path.join(dir, top);
}

// Runs a script of the archive or the install as the user of `home` would:
// as `user` ({ uid, gid }), or as this test's own user, root, which the
// installer refuses but for tests (the launcher serves its own user's
// clients only, and these tests reach it as root).
function run(script, home, extraEnv = {}, args = [], { user, allowRoot = true } = {}) {
  const command = user
    ? ['setpriv', `--reuid=${user.uid}`, `--regid=${user.gid}`, '--clear-groups', 'sh', script, ...args]
    : ['sh', script, ...args];
  const result = spawnSync(command[0], command.slice(1), {
    env: { PATH: process.env.PATH, HOME: home, ...(allowRoot && !user ? { LAUNCHER_TEST_ALLOW_ROOT: '1' } : {}), ...extraEnv },
    encoding: 'utf8', timeout: 30000,
  });
  return { status: result.status, out: result.stdout + result.stderr };
}

// The archive of a launcher that makes its user's own identity: made once
// (a few seconds), and left as it is by the tests.
let perUser;
const perUserArchive = () => (perUser ??= perUserLinuxArchive(name));

// An unprivileged user of every Linux system, for the installs that must not
// run as root.
const nobody = {
  uid: Number(execFileSync('id', ['-u', 'nobody'], { encoding: 'utf8' })),
  gid: Number(execFileSync('id', ['-g', 'nobody'], { encoding: 'utf8' })),
};

// A fresh HOME that `user` owns.
function homeOf(label, user) {
  const home = tempPath(`home-${label}`);
  fs.mkdirSync(home, { recursive: true });
  fs.chownSync(home, user.uid, user.gid);
  return home;
}

// certutil as `user`, so that the database's files stay theirs.
const certutil = (user, args) => execFileSync('setpriv',
  [`--reuid=${user.uid}`, `--regid=${user.gid}`, '--clear-groups', 'certutil', ...args], { encoding: 'utf8' });

// The SHA-256 fingerprint of each certificate of a PEM text, in lower-case hex.
const fingerprints = (pem) => (pem.match(/-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----/g) ?? [])
  .map((one) => new crypto.X509Certificate(one).fingerprint256.replaceAll(':', '').toLowerCase());

// What an NSS database holds: "NICKNAME FINGERPRINT" per certificate, sorted.
function certificatesIn(user, db) {
  const nicknames = certutil(user, ['-L', '-d', `sql:${db}`]).split('\n').slice(4)
    .map((line) => line.trim().replace(/\s+\S+$/, '')).filter(Boolean);
  return [...new Set(nicknames)].flatMap((nickname) =>
    fingerprints(certutil(user, ['-L', '-d', `sql:${db}`, '-n', nickname, '-a'])).map((fp) => `${nickname} ${fp}`))
    .sort();
}

// An install's CA as certificatesIn lists it: its common name and fingerprint.
function caOf(dir) {
  const pem = fs.readFileSync(path.join(dir, 'identity', 'ca.pem'), 'utf8');
  return `${new crypto.X509Certificate(pem).subject.replace(/^CN=/, '')} ${fingerprints(pem)[0]}`;
}

// Process ids whose executable lies under `dir`.
function processesUnder(dir) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const exe = fs.readlinkSync(`/proc/${entry}/exe`);
      if (exe.startsWith(`${dir}/`)) pids.push(Number(entry));
    } catch {
      // gone, or not ours
    }
  }
  return pids;
}

function environmentOf(pid) {
  return Object.fromEntries(fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0')
    .filter(Boolean).map((entry) => [entry.slice(0, entry.indexOf('=')), entry.slice(entry.indexOf('=') + 1)]));
}

// Every path under `dir`, relative, sorted.
function tree(dir) {
  return fs.readdirSync(dir, { recursive: true }).map(String).sort();
}

// The Exec key of a desktop entry as a session reads it: string escapes
// first, then the quoting rule, then %% for a literal %.
function execArguments(desktopFile) {
  const line = fs.readFileSync(desktopFile, 'utf8').split('\n').find((l) => l.startsWith('Exec='));
  const value = line.slice('Exec='.length)
    .replace(/\\([sntr\\])/g, (_, c) => ({ s: ' ', n: '\n', t: '\t', r: '\r', '\\': '\\' })[c]);
  const args = [];
  let current = null;
  let quoted = false;
  for (let i = 0; i < value.length; i += 1) {
    const c = value[i];
    if (quoted) {
      if (c === '\\' && '"`$\\'.includes(value[i + 1])) current += value[++i];
      else if (c === '"') quoted = false;
      else current += c;
    } else if (c === ' ') {
      if (current !== null) args.push(current);
      current = null;
    } else if (c === '"') {
      quoted = true;
      current ??= '';
    } else {
      current = (current ?? '') + c;
    }
  }
  if (current !== null) args.push(current);
  return args.map((arg) => arg.replace(/%%/g, '%'));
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

function killUnder(t, dir) {
  t.after(() => {
    for (const pid of processesUnder(dir)) process.kill(pid, 'SIGKILL');
  });
}

test('installs in a HOME, starts now and at sign-in, upgrades in place, uninstalls without a trace', { skip }, async (t) => {
  const archive = unpack();
  assert.deepEqual(fs.readdirSync(archive).sort(),
    ['LICENSE', 'README', 'THIRD-PARTY-NOTICES.txt', 'install.sh', 'launcher', 'uninstall.sh']);
  const readme = fs.readFileSync(path.join(archive, 'README'), 'utf8');
  // libcurl is loaded on the first transfer, so ldd does not list it: the
  // archive still names it, and install.sh checks it.
  assert.match(readme, /libcurl\.so\.\d/);
  // What the user's browser must trust: the root of the identity's chain.
  assert.match(readme, /trusts the certificate authority\n"Launcher Development Root CA", which issued/);
  assert.match(fs.readFileSync(path.join(archive, 'THIRD-PARTY-NOTICES.txt'), 'utf8'), /^CivetWeb: [^]*^LZMA SDK/m);
  assert.match(fs.readFileSync(path.join(archive, 'install.sh'), 'utf8'), /^ON_DEMAND='libcurl\.so\.\d+'$/m);
  // A space and quote characters in the path exercise the entry's quoting.
  const home = tempPath('home "quoted" $dir');
  fs.mkdirSync(home, { recursive: true });
  killUnder(t, home);
  const dir = path.join(home, '.local', 'share', name);
  const entry = path.join(home, '.config', 'autostart', `${name}.desktop`);

  const installed = run(path.join(archive, 'install.sh'), home);
  assert.equal(installed.status, 0, installed.out);
  assert.match(installed.out, new RegExp(`installed in ${dir.replace(/[$"]/g, '\\$&')}`));
  // What the launcher keeps in its temporary folder is its own.
  assert.deepEqual(tree(dir).filter((entry) => !entry.startsWith('tmp/')),
    ['.install-record', 'install.sh', 'launcher', 'launcher.lock', 'modules', 'tmp', 'uninstall.sh']);
  assert.deepEqual(tree(path.join(home, '.config')), ['autostart', `autostart/${name}.desktop`]);

  // Started now, from the install.
  const [first] = processesUnder(dir);
  assert.ok(first, 'the installed launcher runs');
  assert.equal(fs.readlinkSync(`/proc/${first}/exe`), path.join(dir, 'launcher'));
  assert.equal(environmentOf(first).TMPDIR, path.join(dir, 'tmp'));
  assert.equal(await helloVersion(), env.LAUNCHER_VERSION);

  // At sign-in the session runs the entry's command.
  const command = execArguments(entry);
  assert.deepEqual(command, ['env', `TMPDIR=${dir}/tmp`, path.join(dir, 'launcher')]);
  if (fs.existsSync('/usr/bin/desktop-file-validate')) {
    execFileSync('desktop-file-validate', [entry]);
  }
  process.kill(first, 'SIGKILL');
  await eventually(async () => !(await isListening(ports[0])));
  const session = spawn(command[0], command.slice(1), { detached: true, stdio: 'ignore', env: { PATH: process.env.PATH, HOME: home } });
  session.unref();
  assert.equal(await helloVersion(), env.LAUNCHER_VERSION);

  // Installing again stops the running launcher, replaces it, keeps modules;
  // it starts the new one in the caller's environment, so with the
  // diagnostic log on when asked (README).
  fs.writeFileSync(path.join(dir, 'modules', 'kept.so'), 'a module');
  const log = tempPath('install-log');
  const upgraded = run(path.join(archive, 'install.sh'), home, { LAUNCHER_LOG: log });
  assert.equal(upgraded.status, 0, upgraded.out);
  await eventually(() => fs.existsSync(log) && /start: version /.test(fs.readFileSync(log, 'utf8')));
  assert.match(upgraded.out, /upgraded in/);
  const running = processesUnder(dir);
  assert.equal(running.length, 1);
  assert.notEqual(running[0], session.pid);
  assert.equal(fs.readFileSync(path.join(dir, 'modules', 'kept.so'), 'utf8'), 'a module');
  assert.equal(await helloVersion(), env.LAUNCHER_VERSION);

  // The installed uninstaller stops it and removes everything, its own
  // directory and the directories the install made included.
  const removed = run(path.join(dir, 'uninstall.sh'), home);
  assert.equal(removed.status, 0, removed.out);
  assert.deepEqual(processesUnder(home), []);
  assert.equal(await isListening(ports[0]), false);
  assert.deepEqual(tree(home), []);
  const again = run(path.join(archive, 'uninstall.sh'), home);
  assert.equal(again.status, 0, again.out);
  assert.match(again.out, /not installed/);
});

test('follows XDG directories, keeps what was there, and says when the launcher cannot keep running', { skip }, async (t) => {
  const archive = unpack();
  const home = tempPath('home-xdg');
  const data = path.join(home, 'data');
  const config = path.join(home, 'config');
  fs.mkdirSync(data, { recursive: true });
  fs.mkdirSync(path.join(config, 'autostart'), { recursive: true });
  fs.writeFileSync(path.join(config, 'autostart', 'other.desktop'), '[Desktop Entry]\n');
  // Earlier launchers kept their lock in the runtime directory: one left
  // over goes, one that a running launcher holds stays.
  const runtime = path.join(home, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const stale = path.join(runtime, 'launcher-0123456789abcdef.lock');
  const held = path.join(runtime, 'launcher-fedcba9876543210.lock');
  fs.writeFileSync(stale, '');
  fs.writeFileSync(held, '');
  const holder = spawn('flock', [held, 'sleep', '120'], { stdio: 'ignore' });
  t.after(() => holder.kill());
  await eventually(() => spawnSync('flock', ['-n', held, 'true']).status !== 0);
  const before = tree(home).filter((entry) => entry !== 'runtime/launcher-0123456789abcdef.lock');
  killUnder(t, home);
  const xdg = { XDG_DATA_HOME: data, XDG_CONFIG_HOME: config, XDG_RUNTIME_DIR: runtime };

  // With every port taken, the launcher ends at once: the installer says so.
  for (const port of ports) await occupy(t, port);
  const blocked = run(path.join(archive, 'install.sh'), home, xdg);
  assert.equal(blocked.status, 1);
  assert.match(blocked.out, /did not keep running.*25945-25949/);
  assert.ok(fs.existsSync(path.join(data, name, 'launcher')));
  assert.ok(fs.existsSync(path.join(config, 'autostart', `${name}.desktop`)));

  // The archive's uninstaller finds the install through the same variables.
  const removed = run(path.join(archive, 'uninstall.sh'), home, xdg);
  assert.equal(removed.status, 0, removed.out);
  assert.deepEqual(tree(home), before);
});

test('a build that updates itself: upgrading and uninstalling stop the starter and the staged version it runs', { skip }, async (t) => {
  // The archive's launcher with an update channel, as a release with
  // --updates builds it; no vendor answers, so every check fails.
  const archive = unpack();
  const { publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  setManifestKeys(path.join(archive, 'launcher'), [publicKey.export({ type: 'spki', format: 'pem' })]);
  setUpdateSettings(path.join(archive, 'launcher'), `https://localhost:${vendorPort}/online/win.launcher.json`, 2);
  const home = tempPath('home-updates');
  fs.mkdirSync(home, { recursive: true });
  killUnder(t, home);
  const dir = path.join(home, '.local', 'share', name);
  const staged = path.join(dir, 'launcher.updates', 'versions', '90.0.0', 'launcher');
  // A process may end between the listing and the look at its executable.
  const exes = () => processesUnder(home).flatMap((pid) => {
    try {
      return [fs.readlinkSync(`/proc/${pid}/exe`)];
    } catch {
      return [];
    }
  }).sort();
  const installed = path.join(dir, 'launcher');

  // A version staged by an update (the installed file under a higher number:
  // the starter checks its digest, not its stamp) is tried once the serving
  // launcher ends.
  async function runStaged() {
    fs.mkdirSync(path.dirname(staged), { recursive: true });
    fs.copyFileSync(installed, staged);
    fs.writeFileSync(path.join(path.dirname(staged), 'verified'), `${sha512(staged)}\n`);
    const child = processesUnder(dir).find((pid) => fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--serve-for'));
    assert.ok(child, exes().join('\n'));
    process.kill(child, 'SIGKILL');
    await eventually(() => exes().includes(staged), { timeout: 20000 });
  }

  assert.equal(run(path.join(archive, 'install.sh'), home).status, 0);
  // The starter and the launcher it runs.
  await eventually(() => exes().length === 2 && exes().every((exe) => exe === installed), { timeout: 20000 });
  // What a check keeps beside the modules (no vendor answers here to make it).
  fs.writeFileSync(path.join(dir, 'rollout-number'), '42\n');
  fs.writeFileSync(path.join(dir, 'launcher-record-serial'), '1797279536\n');
  await runStaged();

  // Installing again stops both and runs the installed version; the drawn
  // rollout number stays.
  const upgraded = run(path.join(archive, 'install.sh'), home);
  assert.equal(upgraded.status, 0, upgraded.out);
  assert.equal(fs.existsSync(path.join(dir, 'launcher.updates', 'versions')), false);
  await eventually(() => exes().length === 2 && exes().every((exe) => exe === installed), { timeout: 20000 });
  assert.equal(fs.readFileSync(path.join(dir, 'rollout-number'), 'utf8'), '42\n');
  assert.equal(await helloVersion(), env.LAUNCHER_VERSION);

  await runStaged();
  const removed = run(path.join(dir, 'uninstall.sh'), home);
  assert.equal(removed.status, 0, removed.out);
  assert.deepEqual(exes(), []);
  assert.deepEqual(tree(home), []);
});

test('installs side by side, and installs from before, each add and remove only their own CA', { skip: skipUnlessRoot }, async (t) => {
  // Two installs of one name for one user (two XDG data directories, as a
  // second vendor's install of the same name would be too), each trusted
  // through the same NSS database; run as a real user, with the real certutil.
  const archive = perUserArchive();
  const home = homeOf('side-by-side', nobody);
  killUnder(t, home);
  const db = path.join(home, '.pki', 'nssdb');
  const installs = ['a', 'b'].map((label) => ({
    dir: path.join(home, `data-${label}`, name),
    xdg: { XDG_DATA_HOME: path.join(home, `data-${label}`), XDG_CONFIG_HOME: path.join(home, `config-${label}`) },
  }));
  const script = (which, file) => (file === 'install.sh' ? path.join(archive, file) : path.join(installs[which].dir, file));
  const runAs = (which, file) => {
    const result = run(script(which, file), home, installs[which].xdg, [], { user: nobody });
    assert.equal(result.status, 0, result.out);
    return result.out;
  };
  const record = (which) => path.join(installs[which].dir, '.install-record');

  runAs(0, 'install.sh');
  runAs(1, 'install.sh');
  const a = caOf(installs[0].dir);
  let b = caOf(installs[1].dir);
  assert.match(a, new RegExp(`^${name} local CA [0-9a-f]{8} [0-9a-f]{64}$`));
  assert.notEqual(a.split(' ')[3], b.split(' ')[3]);
  assert.deepEqual(certificatesIn(nobody, db), [a, b].sort());
  assert.match(fs.readFileSync(record(0), 'utf8'), new RegExp(`^ca ${a.split(' ').pop()} ${name} local CA`, 'm'));

  // Installing one again, or uninstalling it, leaves the other's CA.
  runAs(0, 'install.sh');
  assert.deepEqual(certificatesIn(nobody, db), [a, b].sort());
  runAs(1, 'uninstall.sh');
  assert.deepEqual(certificatesIn(nobody, db), [a]);
  runAs(1, 'install.sh');
  b = caOf(installs[1].dir);
  assert.deepEqual(certificatesIn(nobody, db), [a, b].sort());

  // As installs from before left them: records without their CA, one
  // nickname for every install's CA, and the last install's CA under it.
  const oldName = `${name} local CA`;
  for (const which of [0, 1]) {
    fs.writeFileSync(record(which), fs.readFileSync(record(which), 'utf8').replace(/^ca .*\n/gm, ''));
  }
  for (const ca of [a, b]) certutil(nobody, ['-D', '-d', `sql:${db}`, '-n', ca.split(' ').slice(0, 4).join(' ')]);
  certutil(nobody, ['-A', '-d', `sql:${db}`, '-n', oldName, '-t', 'C,,', '-i', path.join(installs[1].dir, 'identity', 'ca.pem')]);
  const bAsBefore = `${oldName} ${b.split(' ').pop()}`;
  assert.deepEqual(certificatesIn(nobody, db), [bAsBefore]);
  // Uninstalling the first leaves the CA under that nickname: it is not its own.
  runAs(0, 'uninstall.sh');
  assert.deepEqual(certificatesIn(nobody, db), [bAsBefore]);
  // Upgrading the second moves its own CA to its own name; uninstalling it
  // removes it.
  runAs(1, 'install.sh');
  assert.deepEqual(certificatesIn(nobody, db), [b]);
  runAs(1, 'uninstall.sh');
  assert.deepEqual(certificatesIn(nobody, db), []);
  assert.deepEqual(tree(home).filter((entry) => !entry.startsWith('.pki')), []);
});

test("uninstalling without a working certutil keeps what removing the CA takes, and says how", { skip: skipUnlessRoot }, async (t) => {
  const archive = perUserArchive();
  const home = homeOf('no-certutil', nobody);
  killUnder(t, home);
  const db = path.join(home, '.pki', 'nssdb');
  const dir = path.join(home, '.local', 'share', name);
  const runAs = (script, extraEnv = {}) => run(script, home, extraEnv, [], { user: nobody });
  // Stand-ins on the PATH: every program of the system but certutil; and a
  // certutil that cannot delete, as with a database another program holds.
  const bin = tempPath('bin-without-certutil');
  fs.mkdirSync(bin);
  for (const from of ['/usr/local/bin', '/usr/bin', '/bin']) {
    if (!fs.existsSync(from)) continue;
    for (const file of fs.readdirSync(from)) {
      if (file !== 'certutil' && !fs.existsSync(path.join(bin, file))) fs.symlinkSync(path.join(from, file), path.join(bin, file));
    }
  }
  const failing = tempPath('bin-failing-certutil');
  fs.mkdirSync(failing);
  const realCertutil = execFileSync('sh', ['-c', 'command -v certutil'], { encoding: 'utf8' }).trim();
  fs.writeFileSync(path.join(failing, 'certutil'),
    `#!/bin/sh\nfor a; do [ "$a" = -D ] && { echo "database is locked" >&2; exit 1; }; done\nexec ${realCertutil} "$@"\n`, { mode: 0o755 });
  const installed = runAs(path.join(archive, 'install.sh'));
  assert.equal(installed.status, 0, installed.out);
  const ca = caOf(dir);
  const nickname = ca.split(' ').slice(0, 4).join(' ');
  const kept = ['.install-record', 'identity', 'identity/ca.pem', 'install.sh', 'uninstall.sh'];

  let command;
  for (const [label, extraEnv] of [['missing', { PATH: bin }], ['failing', { PATH: `${failing}:${process.env.PATH}` }]]) {
    const removed = runAs(path.join(dir, 'uninstall.sh'), extraEnv);
    assert.equal(removed.status, 1, `${label}: ${removed.out}`);
    assert.match(removed.out, /still trust its CA/, label);
    assert.deepEqual(tree(dir), kept, label);
    assert.deepEqual(processesUnder(home), [], label);
    assert.equal(fs.existsSync(path.join(home, '.config', 'autostart', `${name}.desktop`)), false, label);
    assert.deepEqual(certificatesIn(nobody, db), [ca], label);
    // The command it gives removes the CA.
    command = removed.out.split('\n').find((line) => line.trim().startsWith('certutil -D')).trim()
      .replace(/ {3}\(its SHA-256.*$/, '');
    assert.equal(command, `certutil -D -d "sql:${db}" -n "${nickname}"`, label);
  }
  // The command it gives removes the CA; uninstalling again then finishes.
  execFileSync('setpriv', [`--reuid=${nobody.uid}`, `--regid=${nobody.gid}`, '--clear-groups', 'sh', '-c', command]);
  assert.deepEqual(certificatesIn(nobody, db), []);
  const finished = runAs(path.join(dir, 'uninstall.sh'));
  assert.equal(finished.status, 0, finished.out);
  assert.deepEqual(certificatesIn(nobody, db), []);
  assert.deepEqual(tree(home).filter((entry) => !entry.startsWith('.pki')), []);
});

test('refuses to run as root, or with a HOME another user owns', { skip: skipUnlessRoot }, () => {
  const archive = unpack();
  const root = { uid: 0, gid: 0 };
  for (const [label, owner, user, args, message] of [
    ['root', root, undefined, [], /do not run this as root or with sudo/],
    ['root, uninstall', root, undefined, ['--uninstall'], /do not run this as root or with sudo/],
    ["another user's HOME", root, nobody, [], /HOME \(.*\) belongs to another user: run this as that user/],
    ["another user's HOME, uninstall", root, nobody, ['--uninstall'], /belongs to another user/],
  ]) {
    const home = homeOf(`refused-${label.replace(/\W+/g, '-')}`, owner);
    const result = run(path.join(archive, 'install.sh'), home, {}, args, { user, allowRoot: false });
    assert.equal(result.status, 1, `${label}: ${result.out}`);
    assert.match(result.out, message, label);
    assert.deepEqual(tree(home), [], label);
  }
  // As root with a user's HOME (sudo -E): the first check already refuses;
  // past it (the tests' permission), the HOME's owner is checked.
  const usersHome = homeOf('refused-sudo-e', nobody);
  const result = run(path.join(archive, 'install.sh'), usersHome);
  assert.equal(result.status, 1, result.out);
  assert.match(result.out, /belongs to another user/);
  assert.deepEqual(tree(usersHome), []);
  // An install that root made there earlier: the user is told to remove it.
  const rootsInstall = path.join(usersHome, '.local', 'share', name);
  fs.mkdirSync(rootsInstall, { recursive: true });
  fs.chownSync(path.join(usersHome, '.local'), nobody.uid, nobody.gid);
  fs.chownSync(path.join(usersHome, '.local', 'share'), nobody.uid, nobody.gid);
  const upgrade = run(path.join(archive, 'install.sh'), usersHome, {}, [], { user: nobody });
  assert.equal(upgrade.status, 1, upgrade.out);
  assert.match(upgrade.out, /share\/launcher belongs to another user \(an install made with sudo\?\): remove/);
  assert.deepEqual(tree(rootsInstall), []);
});
