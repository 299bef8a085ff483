// The whole module life cycle through the real launcher: LOAD of a missing,
// outdated or damaged module installs it from the vendor fixture (download
// with resume, digest check, extraction), and the next LOAD loads it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {
  sha512, connect, env, eventually, exampleModule, hello, launcherInstallation, libraryExtension, recorder, request,
  sleep, startLauncher, startVendor, tempPath, testModule, underWine, vendorPort, vendorRequests, versionFixture,
  waitForPort,
} from './harness.mjs';

const loadReply = (result) => `{\n\t"act" : "LOAD",\n\t"result" : ${result}\n}`;
const completion = (error) => `{\n\t"act" : "LOAD",\n\t"error" : ${error},\n\t"result" : 2\n}`;
const libraryFile = (name) => `${name}${libraryExtension}`;

// A vendor directory: one archive per module (the library, any extra files
// given as [file name, source], and a few megabytes of noise, so downloads
// usually take several progress steps) and the manifest.
function makeVendor(modules, { urlQuery = '', digestOf = sha512 } = {}) {
  const root = tempPath('vendor');
  fs.mkdirSync(path.join(root, 'online'), { recursive: true });
  fs.mkdirSync(path.join(root, 'archives'), { recursive: true });
  const manifest = {};
  for (const { name, library, version = '1.0.0', extras = [] } of modules) {
    const stage = tempPath(`stage-${name}`);
    fs.mkdirSync(stage, { recursive: true });
    fs.copyFileSync(library, path.join(stage, libraryFile(name)));
    for (const [file, source] of extras) fs.copyFileSync(source, path.join(stage, file));
    fs.writeFileSync(path.join(stage, `${name}-data.bin`), crypto.randomBytes(4 << 20));
    const archive = path.join(root, 'archives', `${name}.7z`);
    // Names outside ASCII reach the archive as UTF-8 whatever the locale.
    execFileSync('7zz', ['a', '-bd', '-bso0', archive, '.'], { cwd: stage, env: { ...process.env, LC_ALL: 'C.UTF-8' } });
    manifest[name] = {
      latest: version,
      versions: {
        [version]: {
          install: `https://localhost:${vendorPort}/archives/${encodeURIComponent(name)}.7z${urlQuery}`,
          size: fs.statSync(archive).size,
          sha512e: digestOf(archive),
          sha512d: sha512(library),
        },
      },
    };
  }
  fs.writeFileSync(path.join(root, 'online', 'win.json'), JSON.stringify(manifest));
  return { root, manifest, archive: (name) => path.join(root, 'archives', `${name}.7z`) };
}

async function setUp(t, modules, options) {
  const vendor = makeVendor(modules, options);
  await startVendor(t, vendor.root);
  const installation = launcherInstallation('install');
  startLauncher(t, { bin: installation.bin, extraEnv: installation.env });
  await waitForPort(25945);
  const ws = await connect(25945);
  await eventually(async () => (await hello(ws)).ready === 1);
  return { vendor, installation, ws };
}

// Where a module's partial archive waits: named after the module and the
// archive's digest, so a part of one version never grows into another.
const partialArchive = (installation, vendor, name) =>
  path.join(installation.downloads, `${name}.${vendor.manifest[name].versions['1.0.0'].sha512e.slice(0, 32)}`);

// Waits for the completion event among texts; returns the install events so far.
async function untilCompletion(texts) {
  await eventually(() => texts.some((text) => JSON.parse(text).error !== undefined), { timeout: 30000 });
  return texts.map((text) => JSON.parse(text)).filter((e) => e.size !== undefined || e.error !== undefined);
}

function checkProgress(events, total) {
  const progress = events.filter((e) => e.error === undefined);
  for (const e of progress) assert.deepEqual(Object.keys(e), ['act', 'result', 'size', 'total']);
  for (let i = 1; i < progress.length; ++i) assert.ok(progress[i].size > progress[i - 1].size);
  assert.equal(progress.at(-1).size, total);
  assert.equal(progress.at(-1).total, total);
  return progress;
}

test('the road of a page: install, load, request, pushes', async (t) => {
  const { vendor, installation, ws } = await setUp(t, [
    { name: 'echo', library: exampleModule('echo') },
    { name: 'ticker', library: exampleModule('ticker') },
  ]);
  const texts = recorder(ws);
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(2));
  texts.length = 0;
  const events = await untilCompletion(texts);
  assert.ok(checkProgress(events, vendor.manifest.echo.versions['1.0.0'].size).length >= 1);
  assert.equal(texts.at(-1), completion(0));
  assert.deepEqual(fs.readdirSync(installation.downloads), [], 'the archive is gone');
  // Windows keeps others out with the directory's access control list.
  if (!underWine) assert.equal(fs.lstatSync(installation.downloads).mode & 0o777, 0o700);
  assert.equal(sha512(path.join(installation.modules, libraryFile('echo'))), sha512(exampleModule('echo')));

  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(0));
  assert.equal(await request(ws, { target: 'echo', request: { b: 1, a: 'x' } }), '{\n\t"a" : "x",\n\t"b" : 1\n}');

  await request(ws, { request: { act: 'LOAD', module: 'ticker' } });
  await eventually(() => texts.includes(completion(0)) && texts.filter((x) => x === completion(0)).length === 2, { timeout: 30000 });
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'ticker' } }), loadReply(0));
  texts.length = 0;
  await request(ws, { target: 'ticker', request: { act: 'start' } });
  await eventually(() => texts.filter((x) => x.startsWith('{"tick"')).length >= 5);
  const ticks = texts.filter((x) => x.startsWith('{"tick"')).map((x) => JSON.parse(x).tick);
  assert.deepEqual(ticks.slice(0, 5), [1, 2, 3, 4, 5]);
  ws.close();
});

// Links (junctions on Windows) where an install stages its files and puts
// the old ones aside are taken away themselves: what they lead to stays.
test('a link where an install stages or sets aside its files is removed, never followed', {
  skip: underWine && 'Wine shows a Linux link as a plain folder and makes no junctions (the Windows platform test has one)',
}, async (t) => {
  const { installation, ws } = await setUp(t, [{ name: 'echo', library: exampleModule('echo') }]);
  const outside = tempPath('outside');
  fs.mkdirSync(outside, { recursive: true });
  fs.writeFileSync(path.join(outside, 'keep.txt'), 'kept');
  const staging = `${installation.modules}.staging`;
  fs.mkdirSync(staging, { recursive: true });
  for (const name of ['echo', 'echo.replaced']) fs.symlinkSync(outside, path.join(staging, name), 'junction');
  fs.mkdirSync(installation.modules, { recursive: true });
  fs.symlinkSync(outside, path.join(installation.modules, 'linked'), 'junction');

  const texts = recorder(ws);
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(2));
  await untilCompletion(texts);
  assert.equal(texts.at(-1), completion(0));
  assert.deepEqual(fs.readdirSync(outside), ['keep.txt']);
  assert.equal(fs.readFileSync(path.join(outside, 'keep.txt'), 'utf8'), 'kept');
  assert.equal(sha512(path.join(installation.modules, libraryFile('echo'))), sha512(exampleModule('echo')));
  ws.close();
});

test('a partial archive is resumed and a complete one is not downloaded again', async (t) => {
  const vendor = makeVendor([{ name: 'echo', library: exampleModule('echo') }]);
  await startVendor(t, vendor.root);
  const installation = launcherInstallation('resume');
  const archive = fs.readFileSync(vendor.archive('echo'));
  const partial = Math.floor(archive.length / 2);
  fs.mkdirSync(installation.downloads, { mode: 0o700 });
  fs.writeFileSync(partialArchive(installation, vendor, 'echo'), archive.subarray(0, partial));
  startLauncher(t, { bin: installation.bin, extraEnv: installation.env });
  await waitForPort(25945);
  const ws = await connect(25945);
  await eventually(async () => (await hello(ws)).ready === 1);
  const texts = recorder(ws);

  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(2));
  const events = checkProgress(await untilCompletion(texts), archive.length);
  assert.ok(events[0].size > partial);
  assert.equal(await vendorRequests('/archives/echo.7z'), 1);

  // Now a complete, valid archive waits and the library is missing again.
  fs.rmSync(path.join(installation.modules, libraryFile('echo')));
  fs.writeFileSync(partialArchive(installation, vendor, 'echo'), archive);
  texts.length = 0;
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(2));
  await eventually(() => texts.includes(completion(0)), { timeout: 30000 });
  assert.deepEqual(texts.filter((x) => x !== loadReply(2)), [completion(0)]);
  assert.equal(await vendorRequests('/archives/echo.7z'), 1, 'no second download');
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(0));
  ws.close();
});

test('a wrong archive digest gives 4 and the archive is deleted', async (t) => {
  const { vendor, installation, ws } = await setUp(t, [{ name: 'echo', library: exampleModule('echo') }],
    { digestOf: () => 'ab'.repeat(64) });
  const texts = recorder(ws);
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(2));
  await untilCompletion(texts);
  assert.equal(texts.at(-1), completion(4));
  assert.deepEqual(fs.readdirSync(installation.downloads), []);
  assert.equal(fs.existsSync(partialArchive(installation, vendor, 'echo')), false);
  ws.close();
});

test('a cut download gives 3, keeps what arrived, and the next LOAD resumes', async (t) => {
  const { vendor, installation, ws } = await setUp(t, [{ name: 'echo', library: exampleModule('echo') }],
    { urlQuery: '?cut=2600000' });
  const size = vendor.manifest.echo.versions['1.0.0'].size;
  const texts = recorder(ws);
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(2));
  await untilCompletion(texts);
  assert.equal(texts.at(-1), completion(3));
  const kept = fs.statSync(partialArchive(installation, vendor, 'echo')).size;
  assert.ok(kept > 0 && kept < size);

  texts.length = 0;
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(2));
  const events = checkProgress(await untilCompletion(texts), size);
  assert.ok(events[0].size > kept);
  assert.equal(texts.at(-1), completion(0));
  ws.close();
});

test('an outdated or damaged library is replaced, then loads', async (t) => {
  const { installation, ws } = await setUp(t, [{ name: 'echo', library: exampleModule('echo') }]);
  fs.mkdirSync(installation.modules, { recursive: true });
  const cases = [
    [3, () => fs.copyFileSync(versionFixture('version_1_2_3_4'),
      path.join(installation.modules, libraryFile('echo')))],
    [4, () => fs.appendFileSync(path.join(installation.modules, libraryFile('echo')), 'x')],
  ];
  for (const [result, damage] of cases) {
    damage();
    const texts = recorder(ws);
    assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(result));
    await eventually(() => texts.includes(completion(0)), { timeout: 30000 });
  }
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(0));
  ws.close();
});

test('an install replaces a library the launcher has loaded by moving it aside, and the loaded module goes on', {
  skip: !underWine && 'on Linux a loaded library is replaced like any file',
}, async (t) => {
  // carrier's archive also holds another build of echo's library.
  const { vendor, installation, ws } = await setUp(t, [
    { name: 'echo', library: exampleModule('echo') },
    { name: 'carrier', library: exampleModule('echo'), extras: [[libraryFile('echo'), versionFixture('version_1_2_3_4')]] },
  ]);
  const texts = recorder(ws);
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(2));
  await untilCompletion(texts);
  assert.equal(texts.at(-1), completion(0));
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(0));

  texts.length = 0;
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'carrier' } }), loadReply(2));
  await untilCompletion(texts);
  // Windows lets a loaded library be renamed, not overwritten: the old one
  // is moved aside and keeps serving; the next start loads the new one.
  assert.equal(texts.at(-1), completion(0));
  assert.equal(sha512(path.join(installation.modules, libraryFile('echo'))), sha512(versionFixture('version_1_2_3_4')));
  assert.ok(!fs.existsSync(partialArchive(installation, vendor, 'carrier')), 'the archive is gone once installed');
  assert.equal(await request(ws, { target: 'echo', request: 'still here' }), '"still here"');
  ws.close();
});

test('a module finds the DLL its archive carries beside it, and only that one', {
  skip: !underWine && 'the search for a module\'s own DLLs is Windows\'s',
}, async (t) => {
  const helped = path.join(env.LAUNCHER_TEST_BINARY_DIR, 'helped');
  const { installation, ws } = await setUp(t, [
    { name: 'helped', library: path.join(helped, 'helped.dll'), extras: [['helper.dll', path.join(helped, 'helper.dll')]] },
  ]);
  // Another build of helper.dll beside the launcher, where the old search
  // looked first: the module's own comes before it.
  fs.copyFileSync(versionFixture('version_1_2_3_4'), path.join(installation.dir, 'helper.dll'));
  const texts = recorder(ws);
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'helped' } }), loadReply(2));
  await untilCompletion(texts);
  assert.equal(texts.at(-1), completion(0));
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'helped' } }), loadReply(0));
  assert.equal(await request(ws, { target: 'helped', request: {} }), '2');
  ws.close();
});

test('a module named outside ASCII is installed and loaded under its name', async (t) => {
  const name = 'modulé';
  const { installation, ws } = await setUp(t, [{ name, library: exampleModule('echo') }]);
  const texts = recorder(ws);
  assert.equal(await request(ws, { request: { act: 'LOAD', module: name } }), loadReply(2));
  await untilCompletion(texts);
  assert.equal(texts.at(-1), completion(0));
  assert.ok(fs.existsSync(path.join(installation.modules, libraryFile(name))));
  assert.equal(await request(ws, { request: { act: 'LOAD', module: name } }), loadReply(0));
  assert.equal(await request(ws, { target: name, request: 'hi' }), '"hi"');
  ws.close();
});

test('one install serves every page that asks during it', async (t) => {
  const { ws } = await setUp(t, [{ name: 'echo', library: exampleModule('echo') }], { urlQuery: '?delay=1500' });
  const other = await connect(25945);
  const first = recorder(ws);
  const second = recorder(other);
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(2));
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(2));
  assert.equal(await request(other, { request: { act: 'LOAD', module: 'echo' } }), loadReply(2));
  await untilCompletion(first);
  await untilCompletion(second);
  await sleep(300);
  for (const texts of [first, second]) {
    const events = texts.filter((x) => x !== loadReply(2));
    assert.equal(new Set(events).size, events.length, 'every event once');
    assert.deepEqual(events.filter((x) => x.includes('"error"')), [completion(0)]);
  }
  assert.equal(await vendorRequests('/archives/echo.7z'), 1);
  ws.close();
  other.close();
});

test('LOAD answers without installing', async (t) => {
  const noRegister = testModule('no_register');
  const { ws, installation } = await setUp(t, [
    { name: 'echo', library: exampleModule('echo') },
    { name: 'broken', library: noRegister },
    { name: '12', library: exampleModule('echo') },
    { name: '../escape', library: exampleModule('echo') },
  ]);
  fs.mkdirSync(installation.modules, { recursive: true });
  fs.copyFileSync(noRegister, path.join(installation.modules, libraryFile('broken')));
  const brokenReply = '{\n\t"act" : "LOAD",\n\t"error" : 2,\n\t"result" : 5\n}';
  const cases = [
    [{ act: 'LOAD' }, loadReply(1)],
    [{ act: 'LOAD', module: null }, loadReply(1)],
    [{ act: 'LOAD', module: ['echo'] }, loadReply(1)],
    [{ act: 'LOAD', module: 'unlisted' }, loadReply(6)],
    [{ act: 'LOAD', module: 'Echo' }, loadReply(6)],
    [{ act: 'LOAD', module: '../escape' }, loadReply(6)],
    [{ act: 'LOAD', module: 'broken' }, brokenReply],
    [{ act: 'LOAD', module: 'broken' }, brokenReply],
  ];
  for (const [req, reply] of cases) assert.equal(await request(ws, { request: req }), reply, JSON.stringify(req));
  const texts = recorder(ws);
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 12 } }), loadReply(2));
  await eventually(() => texts.includes(completion(0)), { timeout: 30000 });
  assert.ok(fs.existsSync(path.join(installation.modules, libraryFile('12'))));
  assert.equal(fs.existsSync(path.join(installation.dir, libraryFile('escape'))), false);
  ws.close();
});

test('before any manifest every name is unlisted', async (t) => {
  startLauncher(t);  // no vendor running: the manifest fetch fails
  await waitForPort(25945);
  const ws = await connect(25945);
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(6));
  ws.close();
});

test('an error page from a fresh download is not kept as the start of the archive', async (t) => {
  const { installation, ws } = await setUp(t, [{ name: 'echo', library: exampleModule('echo') }],
    { urlQuery: '?status=404' });
  const texts = recorder(ws);
  assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(2));
  await untilCompletion(texts);
  assert.equal(texts.at(-1), completion(3));
  assert.deepEqual(fs.readdirSync(installation.downloads), []);
  ws.close();
});
