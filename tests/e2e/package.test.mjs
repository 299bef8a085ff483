// The vendor's packaging tool: what it writes is what the launcher installs.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {
  sha512, connect, env, eventually, exampleModule, hello, launcherInstallation, libraryExtension, recorder,
  request, startLauncher, startVendor, tempPath, vendorPort, versionFixture, waitForPort,
} from './harness.mjs';

const libraryFile = (name) => `${name}${libraryExtension}`;

function runPackage(root, libraries, options = {}) {
  return spawnSync(env.LAUNCHER_PACKAGE_BIN, [
    '--manifest', path.join(root, 'online', 'win.json'),
    '--archives', path.join(root, 'archives'),
    '--base-url', `https://localhost:${vendorPort}/archives`,
    ...libraries,
  ], { encoding: 'utf8', ...options });
}

test('publishes archives and records, and a new version keeps the older ones', async () => {
  const root = tempPath('package');
  assert.equal(runPackage(root, [exampleModule('echo'), exampleModule('ticker')]).status, 0);
  const manifestPath = path.join(root, 'online', 'win.json');
  let manifest = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
  assert.deepEqual(Object.keys(manifest), ['echo', 'ticker']);
  const record = manifest.echo.versions['1.0.0'];
  const archive = path.join(root, 'archives', 'echo-1.0.0.7z');
  assert.equal(manifest.echo.latest, '1.0.0');
  assert.equal(record.install, `https://localhost:${vendorPort}/archives/echo-1.0.0.7z`);
  assert.equal(record.size, fs.statSync(archive).size);
  assert.equal(record.sha512e, sha512(archive));
  assert.equal(record.sha512d, sha512(exampleModule('echo')));
  const listing = execFileSync('7zz', ['l', '-ba', '-slt', archive], { encoding: 'utf8' });
  assert.deepEqual(listing.split('\n').filter((l) => l.startsWith('Path = ')), [`Path = ${libraryFile('echo')}`]);

  // A newer build of echo: latest moves, 1.0.0 stays listed.
  const newer = tempPath('newer');
  fs.mkdirSync(newer);
  fs.copyFileSync(versionFixture('version_1_2_3_4'), path.join(newer, libraryFile('echo')));
  assert.equal(runPackage(root, [path.join(newer, libraryFile('echo'))]).status, 0);
  manifest = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
  assert.equal(manifest.echo.latest, '1.2.3');
  assert.deepEqual(Object.keys(manifest.echo.versions).sort(), ['1.0.0', '1.2.3']);
  assert.deepEqual(manifest.ticker.versions['1.0.0'] !== undefined, true);
});

test('refuses what the launcher would refuse, and leaves the manifest alone', () => {
  const root = tempPath('refuse');
  assert.equal(runPackage(root, [exampleModule('echo')]).status, 0);
  const before = fs.readFileSync(path.join(root, 'online', 'win.json'), 'utf8');
  const odd = tempPath('odd');
  fs.mkdirSync(odd);
  for (const [file, source] of [[libraryFile('a:b'), exampleModule('echo')], [libraryFile('nostamp'), versionFixture('version_none')]]) {
    fs.copyFileSync(source, path.join(odd, file));
    const result = runPackage(root, [exampleModule('ticker'), path.join(odd, file)]);
    assert.notEqual(result.status, 0, file);
    assert.match(result.stderr, /refuse|version/);
  }
  assert.equal(fs.readFileSync(path.join(root, 'online', 'win.json'), 'utf8'), before);
});

test('refuses an archive its 7zz packed with a method the launcher lacks', () => {
  const root = tempPath('method');
  const real7zz = execFileSync('sh', ['-c', 'command -v 7zz'], { encoding: 'utf8' }).trim();
  // A 7zz that packs otherwise than by default, as a vendor's own build or settings might.
  for (const method of ['BZip2', 'Deflate']) {
    const bin = tempPath(`7zz-${method}`);
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, '7zz'), `#!/bin/sh\nexec '${real7zz}' "$@" -m0=${method}\n`, { mode: 0o755 });
    const result = runPackage(root, [exampleModule('echo')], { env: { ...env, PATH: `${bin}:${env.PATH}` } });
    assert.notEqual(result.status, 0, method);
    assert.match(result.stderr, /cannot unpack/, method);
    assert.equal(fs.existsSync(path.join(root, 'online', 'win.json')), false, method);
    assert.deepEqual(fs.readdirSync(path.join(root, 'archives')), [], method);
  }
});

test('the launcher installs and loads what the tool published', async (t) => {
  const root = tempPath('published');
  assert.equal(runPackage(root, [exampleModule('echo')]).status, 0);
  await startVendor(t, root);
  const installation = launcherInstallation('published');
  startLauncher(t, { bin: installation.bin, extraEnv: installation.env });
  await waitForPort(25945);
  const ws = await connect(25945);
  await eventually(async () => (await hello(ws)).ready === 1);
  const texts = recorder(ws);
  assert.equal(JSON.parse(await request(ws, { request: { act: 'LOAD', module: 'echo' } })).result, 2);
  await eventually(() => texts.some((x) => x.includes('"error"')), { timeout: 30000 });
  assert.equal(texts.at(-1), '{\n\t"act" : "LOAD",\n\t"error" : 0,\n\t"result" : 2\n}');
  assert.equal(JSON.parse(await request(ws, { request: { act: 'LOAD', module: 'echo' } })).result, 0);
  assert.equal(await request(ws, { target: 'echo', request: 'hi' }), '"hi"');
  ws.close();
});
