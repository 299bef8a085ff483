// scripts/release as a development release, from start to end: the packages
// of every target this machine can build (Windows where the cross compilers
// are installed), each target's modules in its own archives and signed
// manifest, each target's signed launcher record with the launcher its package
// carries, and the Linux launcher of the archive checking its record and
// installing a module from that manifest.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const work = path.join(process.env.RELEASE_TEST_WORK_DIR, 'development');
const output = path.join(work, 'out');
const buildPrefix = path.join(work, 'build');
const version = process.env.LAUNCHER_VERSION;
const name = 'launcher';

const onPath = (program) => (process.env.PATH || '').split(':').some((dir) => fs.existsSync(path.join(dir, program)));
const windows = onPath('i686-w64-mingw32-g++-posix') && onPath('x86_64-w64-mingw32-g++-posix');
const targets = windows ? ['linux', 'windows-x86', 'windows-x64'] : ['linux'];

const sha512 = (file) => crypto.createHash('sha512').update(fs.readFileSync(file)).digest('hex');

// Throwaway signing keys, outside any clone or build tree.
const keys = fs.mkdtempSync(path.join(os.tmpdir(), 'release-development-keys-'));
test.after(() => fs.rmSync(keys, { recursive: true, force: true }));
const signingKey = path.join(keys, 'vendor.key');
const publicKey = path.join(keys, 'vendor.pub');
execFileSync('openssl', ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', signingKey], { stdio: 'ignore' });
execFileSync('openssl', ['pkey', '-in', signingKey, '-pubout', '-out', publicKey], { stdio: 'ignore' });
const recordUrl = 'https://localhost:25960/online/win.launcher.json';
const launcherTargets = { linux: 'linux-x86_64', 'windows-x86': 'windows-x86', 'windows-x64': 'windows-x86_64' };

// What a library or program was built for: ELF, or a PE image's machine.
function machineOf(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.subarray(0, 4).equals(Buffer.from('\x7fELF', 'latin1'))) return 'elf';
  const pe = bytes.readUInt32LE(0x3c);
  assert.equal(bytes.subarray(pe, pe + 4).toString('latin1'), 'PE\0\0', file);
  return { 0x14c: 'x86', 0x8664: 'x64' }[bytes.readUInt16LE(pe + 4)];
}
const machines = { linux: 'elf', 'windows-x86': 'x86', 'windows-x64': 'x64' };
const extensions = { linux: 'so', 'windows-x86': 'dll', 'windows-x64': 'dll' };

let released;
test(`makes a development release for ${targets.join(', ')}`, () => {
  fs.rmSync(output, { recursive: true, force: true });
  const environment = { ...process.env, LAUNCHER_RELEASE_BUILD_DIR: buildPrefix };
  for (const setting of ['LAUNCHER_TLS_IDENTITY', 'LAUNCHER_ALLOWED_ORIGINS', 'LAUNCHER_MANIFEST_URL',
    'LAUNCHER_VENDOR_CA', 'LAUNCHER_ARCHIVES_URL', 'LAUNCHER_INSTALL_NAME', 'LAUNCHER_PUBLISHER']) {
    delete environment[setting];
  }
  const result = spawnSync(path.join(root, 'scripts', 'release'),
    ['--development', '--output', output, '--targets', targets.join(','), '--manifest-keys', publicKey,
      '--signing-key', signingKey, '--updates', '--rollout', '10'],
    { env: environment, encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.equal(result.status, 0, `${result.stdout.slice(-3000)}\n${result.stderr.slice(-3000)}`);
  released = true;

  const packages = [`${name}-${version}-linux-x86_64.tar.gz`];
  if (windows) packages.push(`${name}-${version}-windows-x86-setup.exe`, `${name}-${version}-windows-x64-setup.exe`);
  const notices = targets.map((target) => `THIRD-PARTY-NOTICES-${target}.txt`);
  assert.deepEqual(fs.readdirSync(output).sort(),
    ['LICENSE', 'SHA256SUMS', 'development-root-ca.pem', ...packages, ...notices, 'modules', 'release.txt'].sort());
  execFileSync('sha256sum', ['--quiet', '-c', 'SHA256SUMS'], { cwd: output });

  // The licence, and the licence text of every library compiled into each
  // target, taken from the sources it was built from.
  assert.match(fs.readFileSync(path.join(output, 'LICENSE'), 'utf8'), /Apache License\s+Version 2\.0/);
  const bundled = {
    linux: ['CivetWeb', 'LZMA SDK'],
    'windows-x86': ['CivetWeb', 'LZMA SDK', 'Mbed TLS', 'libcurl', 'JsonCpp', 'mingw-w64'],
  };
  bundled['windows-x64'] = bundled['windows-x86'];
  for (const target of targets) {
    const text = fs.readFileSync(path.join(output, `THIRD-PARTY-NOTICES-${target}.txt`), 'utf8');
    const headings = [...text.matchAll(/^={78}\n([^:\n]+):/gm)].map((m) => m[1]);
    assert.deepEqual(headings.map((h) => bundled[target].find((b) => h.startsWith(b))), bundled[target], target);
    // Each section holds a licence, not an empty file.
    for (const body of text.split(/^={78}\n[^\n]+\n={78}\n/m).slice(1)) {
      assert.ok(body.length > 500, `${target}: ${body.slice(0, 80)}`);
    }
  }
  assert.match(fs.readFileSync(path.join(output, 'THIRD-PARTY-NOTICES-linux.txt'), 'utf8'), /CivetWeb[^]*Copyright \(c\)/);
  const archived = execFileSync('tar', ['-tzf', path.join(output, packages[0])], { encoding: 'utf8' });
  for (const file of ['LICENSE', 'THIRD-PARTY-NOTICES.txt', 'README']) {
    assert.match(archived, new RegExp(`/${file}\n`), file);
  }
  // What users' browsers must trust, named for the vendor and for users.
  assert.match(fs.readFileSync(path.join(output, 'release.txt'), 'utf8'),
    /^users' browsers must trust: CN = Launcher Development Root CA /m);
  if (windows) {
    assert.equal(machineOf(path.join(output, packages[1])), 'x86');
    assert.equal(machineOf(path.join(output, packages[2])), 'x64');
  }

  // Each target's manifest lists its own builds of the modules.
  for (const target of targets) {
    const site = path.join(output, 'modules', target);
    const manifest = JSON.parse(fs.readFileSync(path.join(site, 'online', 'win.json'), 'utf8'));
    assert.deepEqual(Object.keys(manifest), ['echo', 'ticker'], target);
    for (const [module, entry] of Object.entries(manifest)) {
      const record = entry.versions[entry.latest];
      const archive = path.join(site, 'archives', `${module}-${entry.latest}.7z`);
      assert.equal(record.install, `https://localhost:25960/archives/${module}-${entry.latest}.7z`);
      assert.equal(record.size, fs.statSync(archive).size);
      assert.equal(record.sha512e, sha512(archive));
      const unpacked = path.join(work, 'unpacked', target, module);
      fs.rmSync(unpacked, { recursive: true, force: true });
      execFileSync('7zz', ['x', '-bd', '-bso0', `-o${unpacked}`, archive]);
      const library = path.join(unpacked, `${module}.${extensions[target]}`);
      assert.deepEqual(fs.readdirSync(unpacked), [path.basename(library)]);
      assert.equal(record.sha512d, sha512(library));
      assert.equal(machineOf(library), machines[target], `${target} ${module}`);
    }

    // The launcher record: signed for its own address, naming the launcher
    // the package carries (on Linux byte for byte).
    const record = JSON.parse(fs.readFileSync(path.join(site, 'online', 'win.launcher.json'), 'utf8'));
    const launcher = path.join(site, 'archives', `launcher-${version}`);
    assert.deepEqual(record, {
      target: launcherTargets[target], version, url: `https://localhost:25960/archives/launcher-${version}`,
      size: fs.statSync(launcher).size, sha512: sha512(launcher), rollout: 10,
    });
    assert.equal(machineOf(launcher), machines[target], target);
    execFileSync(process.env.LAUNCHER_SIGN_BIN, ['verify', '--url', recordUrl,
      path.join(site, 'online', 'win.launcher.json'), publicKey], { stdio: 'ignore' });
    if (target === 'linux') {
      const packed = execFileSync('tar', ['-xzf', path.join(output, packages[0]), '-O', `${name}-${version}-linux-x86_64/launcher`]);
      assert.ok(packed.equals(fs.readFileSync(launcher)));
    }
  }
  assert.match(fs.readFileSync(path.join(output, 'release.txt'), 'utf8'),
    /^linux: launcher record https:\/\/localhost:25960\/online\/win\.launcher\.json /m);
});

test('the Linux archive\'s launcher trusts the release\'s development CA, takes its record and installs from its manifest', async (t) => {
  assert.ok(released, 'the release was made');
  process.env.LAUNCHER_ROOT_CA = path.join(output, 'development-root-ca.pem');
  process.env.VENDOR_CERT = path.join(`${buildPrefix}-linux`, 'pki', 'vendor.pem');
  const {
    connect, eventually, hello, recorder, request, startLauncher, startVendor, waitForPort,
  } = await import('../e2e/harness.mjs');

  const unpacked = path.join(work, 'linux-archive');
  fs.rmSync(unpacked, { recursive: true, force: true });
  fs.mkdirSync(path.join(unpacked, 'tmp'), { recursive: true });
  execFileSync('tar', ['-xzf', path.join(output, `${name}-${version}-linux-x86_64.tar.gz`), '-C', unpacked]);
  const launcher = path.join(unpacked, `${name}-${version}-linux-x86_64`, 'launcher');

  await startVendor(t, path.join(output, 'modules', 'linux'));
  // A build with an update address: a starter, and the launcher it runs.
  const log = path.join(unpacked, 'diagnostic.log');
  startLauncher(t, { bin: launcher, extraEnv: { TMPDIR: path.join(unpacked, 'tmp'), LAUNCHER_LOG: log } });
  t.after(() => spawnSync('pkill', ['-KILL', '-f', `${launcher} --serve-for`]));
  await waitForPort(25945);
  const ws = await connect(25945);
  t.after(() => ws.close());
  assert.equal((await hello(ws)).version, version);
  await eventually(async () => (await hello(ws)).ready === 1);
  const texts = recorder(ws);
  assert.equal(JSON.parse(await request(ws, { request: { act: 'LOAD', module: 'echo' } })).result, 2);
  await eventually(() => texts.some((text) => text.includes('"error"')), { timeout: 30000 });
  assert.equal(JSON.parse(texts.at(-1)).error, 0);
  assert.equal(JSON.parse(await request(ws, { request: { act: 'LOAD', module: 'echo' } })).result, 0);
  assert.equal(await request(ws, { target: 'echo', request: 'hi' }), '"hi"');
  await eventually(() => new RegExp(`update: checked ${recordUrl.replaceAll('.', '\\.')}: version ${version.replaceAll('.', '\\.')} for linux-x86_64, rollout 10 %.*: not newer than the running version`)
    .test(fs.readFileSync(log, 'utf8')), { timeout: 30000 });
});
