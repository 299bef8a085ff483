// The module SDK as an author outside this tree gets it: installed from a
// build tree, moved elsewhere, and used from a CMake project of one's own
// (find_package) and from a plain compile line (pkg-config). Either way the
// module loads in the module host with the version it was stamped with.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

const host = process.env.MODULE_HOST_BIN;
const buildDir = process.env.LAUNCHER_BUILD_DIR;
const cmake = process.env.CMAKE_COMMAND;
const echoSource = process.env.LAUNCHER_ECHO_SOURCE;
// ticker uses more of the standard library: unoptimised, it exports its inline templates.
const tickerSource = path.join(path.dirname(echoSource), '..', 'ticker', 'ticker.cpp');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'module-sdk-'));
test.after(() => fs.rmSync(work, { recursive: true, force: true }));

const run = (program, args, options = {}) => execFileSync(program, args, { encoding: 'utf8', stdio: 'pipe', ...options });

// Installed in one place, then moved: nothing in it may point back.
const sdk = path.join(work, 'sdk');
run(cmake, ['--install', buildDir, '--component', 'module_sdk', '--prefix', path.join(work, 'installed')]);
fs.renameSync(path.join(work, 'installed'), sdk);

function loaded(library) {
  const out = run(host, ['--json', library]);
  return JSON.parse(out.trim().split('\n')[0]);
}

test('find_package(LauncherModule) and add_launcher_module build a module stamped with its version', () => {
  const project = path.join(work, 'greeter');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'CMakeLists.txt'), `cmake_minimum_required(VERSION 3.22)
project(greeter CXX)
find_package(LauncherModule 0.1 REQUIRED)
add_launcher_module(greeter 2.3.4.5 ${JSON.stringify(echoSource)})
add_launcher_module(ticking 1.0.0.0 ${JSON.stringify(tickerSource)})
`);
  const build = path.join(project, 'build');
  run(cmake, ['-S', project, '-B', build, `-DCMAKE_PREFIX_PATH=${sdk}`]);
  run(cmake, ['--build', build]);
  const library = path.join(build, 'greeter.so');
  assert.deepEqual(loaded(library), {
    event: 'loaded', module: 'greeter', version: '2.3.4',
    entries: { handleRequest: true, poll: false, freeString: true, freeStringArray: false },
    connectionClosed: false,
  });
  // Only the plug-in entry is exported.
  const exported = run('nm', ['-D', '--defined-only', library]).split('\n')
    .filter((line) => / T /.test(line)).map((line) => line.split(' ').pop());
  assert.deepEqual(exported, ['registerHandler']);
  // Without a build type the module is optimised, with inline functions hidden:
  // its export list is its entry points and a few weak symbols, not a hundred.
  const weak = run('nm', ['-D', '--defined-only', path.join(build, 'ticking.so')]).split('\n')
    .filter((line) => / [WVu] /.test(line));
  assert.ok(weak.length <= 8, weak.join('\n'));
});

test('pkg-config launcher-module gives a compile line the header', () => {
  const libdirs = fs.readdirSync(sdk, { recursive: true }).map(String).filter((f) => f.endsWith('launcher-module.pc'));
  assert.equal(libdirs.length, 1);
  const env = { ...process.env, PKG_CONFIG_PATH: path.join(sdk, path.dirname(libdirs[0])) };
  const cflags = run('pkg-config', ['--cflags', 'launcher-module'], { env }).trim().split(/\s+/);
  const library = path.join(work, 'plain.so');
  run('g++', ['-std=c++17', '-O2', '-shared', '-fPIC', '-fvisibility=hidden', ...cflags, '-o', library,
    echoSource, '-Wl,--package-metadata={"version":"1.4.2.7"}']);
  const seen = loaded(library);
  assert.equal(seen.module, 'plain');
  assert.equal(seen.version, '1.4.2');
  assert.equal(run('pkg-config', ['--modversion', 'launcher-module'], { env }).trim(), process.env.LAUNCHER_VERSION);
});
