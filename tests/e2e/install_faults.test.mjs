// Installs against a misbehaving vendor server and a full disk. Whatever the
// fault, a LOAD ends with the right error code or with a correct module, and
// once the fault is gone the next LOADs install the module: a completion of
// 0 always means the library on disk is the published one and it loads.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {
  connect, env, eventually, exampleModule, nativePath, versionFixture, launcherInstallation, libraryExtension, loadReply, makeVendor,
  recorder, request, sha512, startLauncher, startVendor, tempPath, setVendorKnobs, underWine, waitForPort,
} from './harness.mjs';

const echoLibrary = exampleModule('echo');
const archivePath = '/archives/echo.7z';
const DownloadFailed = 3;
const DigestMismatch = 4;
const ExtractionFailed = 5;

// The files below a folder, as sorted relative paths with forward slashes.
function filesBelow(root) {
  if (!fs.existsSync(root)) return [];
  return fs.readdirSync(root, { recursive: true, withFileTypes: true }).filter((e) => !e.isDirectory())
    .map((e) => path.relative(root, path.join(e.parentPath ?? e.path, e.name)).split(path.sep).join('/')).sort();
}

async function readyPage() {
  const ws = await connect(25945);
  await eventually(async () => JSON.parse(await request(ws, { request: { act: 'HELLO' } })).ready === 1);
  return ws;
}

async function setUp(t, names = ['echo'], options = {}) {
  const vendor = makeVendor(names.map((name) => ({ name, library: echoLibrary })), options);
  await startVendor(t, vendor.root);
  const installation = launcherInstallation('faults');
  startLauncher(t, { bin: installation.bin, extraEnv: installation.env });
  await waitForPort(25945);
  return { vendor, modulesDir: installation.modules, ws: await readyPage() };
}

// One LOAD of module `name` (every one is a copy of echo) to its end:
// 'loaded' when it was answered with 0, else the completion's error code. A 0
// is checked against the library on disk and a request to the module.
async function loadOnce(ws, modulesDir, name = 'echo') {
  const texts = recorder(ws);
  const reply = await request(ws, { request: { act: 'LOAD', module: name } });
  if (reply === loadReply(0)) {
    texts.stop();
    await checkInstalled(ws, modulesDir, name);
    return 'loaded';
  }
  assert.ok([2, 3, 4].map(loadReply).includes(reply), reply);
  await eventually(() => texts.some((x) => x.includes('"error"')), { timeout: 60000 });
  texts.stop();
  const completion = JSON.parse(texts.find((x) => x.includes('"error"')));
  if (completion.error === 0) await checkInstalled(ws, modulesDir, name);
  return completion.error;
}

async function checkInstalled(ws, modulesDir, name) {
  assert.equal(sha512(path.join(modulesDir, `${name}${libraryExtension}`)), sha512(echoLibrary), 'a 0 means the published library');
  assert.equal(await request(ws, { request: { act: 'LOAD', module: name } }), loadReply(0));
  assert.equal(await request(ws, { target: name, request: { ok: 1 } }), '{\n\t"ok" : 1\n}');
}

// With the fault gone, LOADs end in the module (a few: a damaged partial
// archive first fails its digest check and is dropped).
async function recovers(ws, modulesDir, name = 'echo') {
  await setVendorKnobs(`/archives/${name}.7z`);
  for (let i = 0; i < 3; ++i) {
    const outcome = await loadOnce(ws, modulesDir, name);
    if (outcome === 'loaded' || outcome === 0) return;
    assert.ok([DownloadFailed, DigestMismatch].includes(outcome), `after the fault: ${outcome}`);
  }
  assert.fail('the module never installed after the fault was gone');
}

test('downloads cut at random offsets are resumed until the archive is complete', async (t) => {
  const { vendor, modulesDir, ws } = await setUp(t);
  const size = vendor.size('echo');
  const seed = Number(env.FAULT_SEED || crypto.randomInt(1 << 30));
  t.diagnostic(`seed ${seed} (FAULT_SEED repeats it)`);
  let state = seed;
  const random = (limit) => { state = (state * 1103515245 + 12345) % 2147483648; return state % limit; };
  const outcomes = [];
  for (let round = 0; round < 40; ++round) {
    await setVendorKnobs(archivePath, { cut: 1 + random(Math.floor(size / 4)) });
    const outcome = await loadOnce(ws, modulesDir);
    outcomes.push(outcome);
    if (outcome === 0 || outcome === 'loaded') break;
    assert.equal(outcome, DownloadFailed, `round ${round}`);
  }
  t.diagnostic(`outcomes: ${outcomes.join(' ')}`);
  assert.ok([0, 'loaded'].includes(outcomes.at(-1)), 'complete within 40 cuts');
  assert.ok(outcomes.length > 1);
});

test('faults of the server end with the right error code, and the next LOADs install the module', async (t) => {
  // One module per case: a module once loaded stays loaded.
  const cases = [
    // A partial archive first, then a server that answers its range request
    // with the whole file: the download starts again from the first byte.
    { name: 'ranges', fault: 'server ignoring ranges', before: (size) => ({ cut: Math.floor(size / 2) }),
      knobs: () => ({ noranges: 1 }), errors: [] },
    { name: 'long', fault: 'length announced too long', knobs: (size) => ({ length: size + 5000 }), errors: [DownloadFailed] },
    { name: 'short', fault: 'length announced too short', knobs: (size) => ({ length: size - 5000 }),
      errors: [DownloadFailed, DigestMismatch] },
    { name: 'loop', fault: 'redirect loop', knobs: () => ({ loop: 1 }), errors: [DownloadFailed] },
    { name: 'chain', fault: 'four redirects', knobs: () => ({ redirects: 4 }), errors: [DownloadFailed] },
    // The error page is never written, so nothing is left to fail a digest.
    { name: 'status', fault: 'error status with the body', knobs: () => ({ status: 500 }),
      errors: [DownloadFailed] },
  ];
  const { vendor, modulesDir, ws } = await setUp(t, cases.map((c) => c.name), { noise: 1 << 20 });
  for (const c of cases) {
    const size = vendor.size(c.name);
    const urlPath = `/archives/${c.name}.7z`;
    if (c.before) {
      await setVendorKnobs(urlPath, c.before(size));
      assert.equal(await loadOnce(ws, modulesDir, c.name), DownloadFailed, `${c.fault}: the cut before`);
    }
    await setVendorKnobs(urlPath, c.knobs(size));
    // Twice: the second LOAD meets what the first left behind.
    const outcomes = [];
    for (let i = 0; i < 2; ++i) outcomes.push(await loadOnce(ws, modulesDir, c.name));
    t.diagnostic(`${c.fault}: ${outcomes.join(', ')}`);
    for (const outcome of outcomes) assert.ok(c.errors.includes(outcome) || [0, 'loaded'].includes(outcome), `${c.fault}: ${outcome}`);
    await recovers(ws, modulesDir, c.name);
  }
});

// A launcher whose whole directory (program, modules, temporary and cache
// directories) is a tmpfs of its own mount namespace, with room for the
// program and `spare` bytes more. Null where no mount namespace can be made.
function launcherOnSmallDisk(t, spare) {
  const dir = tempPath('small-disk');
  fs.mkdirSync(dir, { recursive: true });
  const programSize = fs.statSync(env.LAUNCHER_BIN).size;
  const size = programSize + spare;
  const script = [
    'set -e',
    `mount -t tmpfs -o size=${size} launcher-disk "$1"`,
    'cp "$2" "$1/launcher"',
    'mkdir "$1/tmp" "$1/home"',
    'export TMPDIR="$1/tmp" HOME="$1/home" XDG_CACHE_HOME="$1/home/.cache"',
    'exec "$1/launcher"',
  ].join('\n');
  const launcher = startLauncher(t, { bin: 'unshare', args: ['-m', 'sh', '-c', script, 'sh', dir, env.LAUNCHER_BIN] });
  const inside = (file) => `/proc/${launcher.pid}/root${dir}/${file}`;
  const grow = (bytes) => execFileSync('nsenter', ['-t', String(launcher.pid), '-m', 'mount', '-o',
    `remount,size=${programSize + bytes}`, dir]);
  return { launcher, inside, grow };
}

function cannotMakeMountNamespace() {
  if (underWine) return 'runs the launcher on a tmpfs of a Linux mount namespace';
  if (process.getuid() !== 0) return 'needs root for a tmpfs in a mount namespace of its own';
  try {
    execFileSync('unshare', ['-m', 'sh', '-c', 'mount -t tmpfs -o size=1m probe /mnt'], { stdio: 'pipe' });
    return null;
  } catch (error) {
    return `no mount namespace here: ${String(error.stderr || error.message).trim()}`;
  }
}

test('a full disk during the download and during the extraction', async (t) => {
  const why = cannotMakeMountNamespace();
  if (why) {
    t.skip(why);
    return;
  }
  const vendor = makeVendor([{ name: 'echo', library: echoLibrary }]);
  await startVendor(t, vendor.root);
  const archiveSize = vendor.size('echo');
  const unpacked = 4 << 20;  // the noise file
  const stages = [
    { name: 'download', spare: archiveSize / 2, errors: [DownloadFailed] },
    // Room for the archive and the noise, not for the library as well.
    { name: 'extraction', spare: archiveSize + unpacked + fs.statSync(echoLibrary).size / 2, errors: [ExtractionFailed] },
  ];
  for (const stage of stages) {
    await t.test(`full during the ${stage.name}`, async (st) => {
      const disk = launcherOnSmallDisk(st, Math.floor(stage.spare));
      await waitForPort(25945);
      const ws = await readyPage();
      const modulesDir = disk.inside('modules');
      for (let i = 0; i < 2; ++i) {
        const outcome = await loadOnce(ws, modulesDir);
        st.diagnostic(`disk full during the ${stage.name}: ${outcome}`);
        assert.ok(stage.errors.includes(outcome), `${stage.name}: ${outcome}`);
        // All or nothing: a failed install leaves no part of the module.
        assert.deepEqual(fs.existsSync(modulesDir) ? fs.readdirSync(modulesDir) : [], [], stage.name);
      }
      disk.grow(4 * archiveSize + (64 << 20));
      await recovers(ws, modulesDir);
      ws.close();
      disk.launcher.kill('SIGKILL');
      await disk.launcher.exited;
    });
  }
});

// Faults of the install's own files, through each system's real file calls:
// a launcher built to fail them as LAUNCHER_TEST_FILE_FAULTS says. Each row:
// the completion's error, that modules/ holds nothing of the module and
// staging nothing at all, whether the archive (or what of it arrived) is
// kept; then a plain launcher on the same installation installs the module.
// A file in modules/ held by another process instead keeps the checked files
// in staging with their marker, and the plain launcher's start puts them in
// place: its first LOAD loads the module. Where it matters, the diagnostic
// log says why.
test('faults of the disk and of held files end with the right code and leave modules as it was', async (t) => {
  const vendor = makeVendor([{ name: 'echo', library: echoLibrary }]);
  await startVendor(t, vendor.root);
  const archive = `echo.${sha512(path.join(vendor.root, 'archives', 'echo.7z')).slice(0, 32)}`;
  const library = `echo${libraryExtension}`;
  const sep = underWine ? '\\' : '/';
  const inModules = `modules${sep}${library}`;
  const rows = [
    { fault: `disk-full 100000 ${archive}`, error: DownloadFailed, kept: (size) => size > 0 && size <= 100000 },
    { fault: 'disk-full 0 .updates', error: ExtractionFailed, kept: (size) => size === vendor.size('echo') },
    { fault: 'short-write .updates', error: ExtractionFailed, kept: (size) => size === vendor.size('echo') },
    { fault: 'failed-rename .updates', error: ExtractionFailed, kept: (size) => size === vendor.size('echo') },
    // A move into modules that no later try would make keeps nothing waiting.
    { fault: `failed-rename unpacked${sep}echo${sep}echo`, error: ExtractionFailed, kept: (size) => size === vendor.size('echo'),
      logged: /install echo: .*echo-data\.bin cannot be put in place: a rename that cannot succeed \(injected\); archive kept/ },
    { fault: `locked ${library}`, error: ExtractionFailed, kept: (size) => size === vendor.size('echo') },
    { fault: `locked ${inModules}`, error: ExtractionFailed, kept: (size) => size === vendor.size('echo'), pending: true,
      logged: /install echo: .*echo\.\w+ cannot be put in place: held by another process \(injected\); the verified files wait/ },
  ];
  for (const row of rows) {
    const installation = launcherInstallation('file-faults');
    const faulty = path.join(installation.dir, `faulty-${path.basename(installation.bin)}`);
    fs.copyFileSync(env.LAUNCHER_FILE_FAULTS_BIN, faulty);
    fs.chmodSync(faulty, 0o755);
    await t.test(row.fault, async (st) => {
      const log = path.join(installation.dir, 'faulty.log');
      startLauncher(st, { bin: faulty,
        extraEnv: { ...installation.env, LAUNCHER_TEST_FILE_FAULTS: row.fault, LAUNCHER_LOG: nativePath(log) } });
      await waitForPort(25945);
      const ws = await readyPage();
      assert.equal(await loadOnce(ws, installation.modules), row.error);
      ws.close();
      if (row.logged) assert.match(fs.readFileSync(log, 'utf8'), row.logged, 'the log says why');
      const modules = fs.existsSync(installation.modules) ? fs.readdirSync(installation.modules) : [];
      assert.deepEqual(modules, [], 'nothing of the module in modules');
      const staging = `${installation.modules}.updates`;
      assert.deepEqual(filesBelow(staging), row.pending ? ['pending/echo', `unpacked/echo/echo-data.bin`, `unpacked/echo/${library}`] : [],
        'what is left in staging');
      if (row.pending) assert.equal(fs.readFileSync(path.join(staging, 'pending', 'echo'), 'utf8'), sha512(echoLibrary));
      const partial = path.join(installation.downloads, archive);
      const size = fs.existsSync(partial) ? fs.statSync(partial).size : 0;
      assert.ok(row.kept(size), `archive kept: ${size} bytes`);
    });
    await t.test(`${row.fault}: then without the fault`, async (st) => {
      startLauncher(st, { bin: installation.bin, extraEnv: installation.env });
      await waitForPort(25945);
      const ws = await readyPage();
      if (row.pending) assert.equal(await loadOnce(ws, installation.modules), 'loaded');
      else await recovers(ws, installation.modules);
      ws.close();
    });
  }
});

// The process ends half-way through placing a new version over an old one:
// the old files are then only in the set-aside folder. The next start undoes
// the placing from its journal before it serves, so modules/ holds the old
// version whole again, and the next LOADs install the new one.
test('a crash while the files are placed: the next start puts the old files back', async (t) => {
  const vendor = makeVendor([{ name: 'echo', library: echoLibrary }]);
  await startVendor(t, vendor.root);
  const library = `echo${libraryExtension}`;
  const sep = underWine ? '\\' : '/';
  const installation = launcherInstallation('crash-placing');
  fs.mkdirSync(installation.modules, { recursive: true });
  const oldFiles = { [library]: fs.readFileSync(versionFixture('version_1_2_3_4')), 'echo-data.bin': Buffer.from('old data') };
  for (const [name, bytes] of Object.entries(oldFiles)) fs.writeFileSync(path.join(installation.modules, name), bytes);
  const faulty = path.join(installation.dir, `faulty-${path.basename(installation.bin)}`);
  fs.copyFileSync(env.LAUNCHER_FILE_FAULTS_BIN, faulty);
  fs.chmodSync(faulty, 0o755);
  const staging = `${installation.modules}.updates`;

  await t.test('the crash', async (st) => {
    // The companion is placed; the process ends as the library would be.
    const launcher = startLauncher(st, { bin: faulty,
      extraEnv: { ...installation.env, LAUNCHER_TEST_FILE_FAULTS: `crash-after-renames 1 ${sep}modules${sep}` } });
    await waitForPort(25945);
    const ws = await readyPage();
    ws.on('error', () => {});  // the connection dies with the process
    ws.send(JSON.stringify({ request: { act: 'LOAD', module: 'echo' } }));
    const { code } = await launcher.exited;
    assert.equal(code, 86, 'ended by the fault');
    assert.deepEqual(fs.readdirSync(installation.modules), ['echo-data.bin'], 'half placed');
    assert.deepEqual(filesBelow(staging).filter((f) => !f.startsWith('unpacked/')), ['journal/echo', 'set-aside/echo/0', 'set-aside/echo/1']);
  });
  await t.test('the next start', async (st) => {
    startLauncher(st, { bin: installation.bin, extraEnv: installation.env });
    await waitForPort(25945);
    for (const [name, bytes] of Object.entries(oldFiles)) assert.deepEqual(fs.readFileSync(path.join(installation.modules, name)), bytes, name);
    assert.deepEqual(filesBelow(staging).filter((f) => !f.startsWith('unpacked/')), [], 'journal and set-aside files gone');
    const ws = await readyPage();
    await recovers(ws, installation.modules);
    ws.close();
  });
});
