// An update an earlier run verified but could not put in place (on Windows,
// a file in modules held open by another process) waits in modules.updates
// with its marker; the next start puts it in place before it serves, so the
// first LOAD finds the new version and loads it without an install.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {
  connect, eventually, exampleModule, hello, launcherWithModules, libraryExtension, loadReply, nativePath, ports,
  request, sha512, vendorPort, vendorRequests, versionFixture,
} from './harness.mjs';

const library = `echo${libraryExtension}`;

// Where the update waits: as this version keeps it, and as versions before
// it did (beside its marker NAME.pending in modules.staging), which a start
// takes over.
const layouts = [
  { name: 'modules.updates', root: (modules) => `${modules}.updates`,
    place: (root) => ({ folder: path.join(root, 'unpacked', 'echo'), marker: path.join(root, 'pending', 'echo') }),
    earlier: false },
  { name: 'an earlier version\'s modules.staging', root: (modules) => `${modules}.staging`,
    place: (root) => ({ folder: path.join(root, 'echo'), marker: path.join(root, 'echo.pending') }),
    earlier: true },
];

for (const layout of layouts) {
  test(`a start puts a kept update in place before it serves, and LOAD loads the new version (${layout.name})`, async (t) => {
    const log = path.join(fs.mkdtempSync(path.join(process.env.E2E_WORK_DIR, 'pending-log-')), 'log');
    let staging;
    const installation = await launcherWithModules(t, {}, {
      // The archive is never asked for: its address and digest are of no archive.
      listed: {
        echo: {
          install: `https://localhost:${vendorPort}/archives/echo.7z`,
          size: 1, sha512e: '0'.repeat(128), sha512d: sha512(exampleModule('echo')),
        },
      },
      extraEnv: { LAUNCHER_LOG: nativePath(log) },
      prepare: ({ modules }) => {
        fs.copyFileSync(versionFixture('version_1_2_3_4'), path.join(modules, library));
        fs.writeFileSync(path.join(modules, 'echo-notes.txt'), 'old');
        staging = layout.root(modules);
        const { folder, marker } = layout.place(staging);
        fs.mkdirSync(folder, { recursive: true });
        fs.mkdirSync(path.dirname(marker), { recursive: true });
        fs.copyFileSync(exampleModule('echo'), path.join(folder, library));
        fs.writeFileSync(path.join(folder, 'echo-notes.txt'), 'new');
        fs.writeFileSync(marker, sha512(exampleModule('echo')));
      },
    });
    // In place by the time the endpoint serves.
    assert.equal(sha512(path.join(installation.modules, library)), sha512(exampleModule('echo')));
    assert.equal(fs.readFileSync(path.join(installation.modules, 'echo-notes.txt'), 'utf8'), 'new');
    const updates = `${installation.modules}.updates`;
    assert.deepEqual(fs.readdirSync(updates, { recursive: true, withFileTypes: true }).filter((e) => !e.isDirectory()), [],
      'nothing is left waiting');
    if (layout.earlier) assert.equal(fs.existsSync(staging), false, 'the earlier folder is gone');
    assert.match(fs.readFileSync(log, 'utf8'), /Z install echo: the update kept at an earlier run is put in place in .*modules\r?\n/);

    const ws = await connect(ports[0]);
    await eventually(async () => (await hello(ws)).ready === 1);
    assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(0));
    assert.equal(await request(ws, { target: 'echo', request: 'new' }), '"new"');
    assert.equal(await vendorRequests('/archives/echo.7z'), 0);
    ws.close();
  });
}
