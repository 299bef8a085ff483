// Single instance, the port-attempt loop and giving up, on the real executable.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {
  connect, env, eventually, exitWithin, isListening, launcherInstallation, nativePath, occupy, pingPong, ports,
  startLauncher, tempPath, underWine, waitForPort,
} from './harness.mjs';

test('a second start exits 0 at once and serves nothing', async (t) => {
  startLauncher(t);
  await waitForPort(25945);
  const second = startLauncher(t);
  const result = await exitWithin(second, 5000);
  assert.deepEqual(result, { code: 0, signal: null });
  assert.equal(await isListening(25946), false);
  assert.equal(second.output, '');
});

// A launcher started at sign-in and one started from a shell see different
// runtime and temporary directories; the lock lives in the install itself.
test('one launcher runs per install directory, whatever the environment of each start', async (t) => {
  const install = launcherInstallation('one-per-install');
  // Under Wine these would only start a Wine server of their own, another
  // machine as far as Windows programs can tell.
  const environment = (name) => {
    if (underWine) return {};
    const dir = path.join(install.dir, name);
    fs.mkdirSync(dir, { mode: 0o700 });
    return { XDG_RUNTIME_DIR: dir, TMPDIR: dir };
  };
  // A log of each start's own: on Windows a log is not shared with writers.
  const logged = (name) => {
    const log = tempPath(`${name}.log`);
    return { log, extraEnv: { ...install.env, ...environment(name), LAUNCHER_LOG: nativePath(log) } };
  };
  startLauncher(t, { bin: install.bin, extraEnv: logged('session').extraEnv });
  await waitForPort(25945);
  const lock = path.join(install.dir, 'launcher.lock');
  if (!underWine) assert.equal(fs.statSync(lock).mode & 0o777, 0o600);
  // The same file from another environment, and a copy beside it (under
  // Windows each executable file has its own shared word: the lock file is
  // what keeps the copy out).
  const copy = path.join(install.dir, `copy-${path.basename(install.bin)}`);
  fs.copyFileSync(install.bin, copy);
  for (const [bin, name] of [[install.bin, 'shell'], [copy, 'copy']]) {
    const { log, extraEnv } = logged(name);
    const second = startLauncher(t, { bin, extraEnv });
    assert.deepEqual(await exitWithin(second, 10000), { code: 0, signal: null }, name);
    assert.equal(await isListening(25946), false, name);
    assert.match(fs.readFileSync(log, 'utf8'), /start: a launcher for .* runs already; this one ends/, name);
  }
});

test('a lock that cannot be taken is logged, and the launcher runs without it', async (t) => {
  const install = launcherInstallation('no-lock');
  fs.mkdirSync(path.join(install.dir, 'launcher.lock'));
  const log = tempPath('no-lock.log');
  startLauncher(t, { bin: install.bin, extraEnv: { ...install.env, LAUNCHER_LOG: nativePath(log) } });
  await waitForPort(25945);
  await eventually(() => fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes('start: version'));
  assert.match(fs.readFileSync(log, 'utf8'),
    /start: cannot take the lock that keeps a second launcher out of .*launcher\.lock.*; this one runs without it/);
});

// Anyone who may read the executable may lock it: that must not keep this
// user's launcher from starting.
test('a lock someone else holds on the executable file does not keep it from starting', {
  skip: underWine && 'locks a file with flock, a Linux mechanism',
}, async (t) => {
  const holder = spawn('flock', ['--exclusive', env.LAUNCHER_BIN, 'sleep', '60'], { stdio: 'ignore' });
  t.after(() => holder.kill('SIGKILL'));
  await eventually(() => {
    try {
      execFileSync('flock', ['--exclusive', '--nonblock', env.LAUNCHER_BIN, 'true']);
      return false;
    } catch {
      return true;  // held
    }
  });
  startLauncher(t);
  await waitForPort(25945);
  const ws = await connect(25945);
  assert.equal(await pingPong(ws), true);
  ws.close();
});

test('with 25945 taken by another program it serves on 25946', async (t) => {
  await occupy(t, 25945);
  startLauncher(t);
  await waitForPort(25946);
  const ws = await connect(25946);
  assert.equal(await pingPong(ws), true);
  ws.close();
});

test('a command line is answered, or refused, without starting', async (t) => {
  const refusal = (argument) => new RegExp(`^launcher: unexpected argument '${argument}': the launcher takes none`);
  const cases = [
    [['--help'], 0, /^usage: launcher \[--help \| --version\]\n[^]*127\.0\.0\.1[^]*LAUNCHER_LOG=FILE/],
    [['-h'], 0, /^usage: launcher/],
    [['--version'], 0, new RegExp(`^launcher ${env.LAUNCHER_VERSION.replaceAll('.', '\\.')}\r?\n$`)],
    [['--check-identity'], 0, /^launcher: TLS identity in .*identity: none yet/],
    [['--port', '1'], 2, refusal('--port')],
    [['--help', 'now'], 2, refusal('now')],
    [[''], 2, refusal('')],
  ];
  // A launcher that started would serve until it is ended: each of these
  // ends by itself, at once, and the log it would open stays unwritten.
  const log = tempPath('command-line.log');
  for (const [args, code, output] of cases) {
    const launcher = startLauncher(t, { args, extraEnv: { LAUNCHER_LOG: nativePath(log) } });
    assert.deepEqual(await exitWithin(launcher, 10000), { code, signal: null }, args.join(' '));
    assert.match(launcher.output, output, args.join(' '));
  }
  assert.equal(fs.existsSync(log), false);
});

test('with all five ports taken it exits 0', async (t) => {
  for (const port of ports) await occupy(t, port);
  const launcher = startLauncher(t);
  assert.deepEqual(await exitWithin(launcher, 20000), { code: 0, signal: null });
  assert.equal(launcher.output, '');
});

test('with an identity that does not decode it exits 0 without serving', async (t) => {
  const launcher = startLauncher(t, { bin: env.LAUNCHER_CORRUPT_IDENTITY_BIN });
  assert.deepEqual(await exitWithin(launcher, 20000), { code: 0, signal: null });
  for (const port of ports) assert.equal(await isListening(port), false);
});
