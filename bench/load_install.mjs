// Wall time of a whole module install through the launcher (LOAD to the
// completion event) next to the same work done by command-line tools:
// curl -o, sha512sum, 7zz x. Run from the build tree:
//   node ../bench/load_install.mjs [MiB]
// with the launcher, the fixture, the packaging tool and the example modules
// built. Uses the endpoint and vendor ports: run nothing else meanwhile.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const WebSocket = require('ws');

const build = process.cwd();
const mib = Number(process.argv[2] ?? 50);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'load-install-'));
const children = [];
const cleanup = () => { for (const c of children) c.kill('SIGKILL'); };
process.on('exit', cleanup);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A module archive of about `mib` MiB: echo plus incompressible data.
const vendor = path.join(work, 'vendor');
const noise = path.join(work, 'noise.bin');
fs.writeFileSync(noise, crypto.randomBytes(mib << 20));
execFileSync(path.join(build, 'tools/package/launcher_package'), [
  '--manifest', path.join(vendor, 'online/win.json'), '--archives', path.join(vendor, 'archives'),
  '--base-url', 'https://localhost:25960/archives', '--extra', noise, path.join(build, 'modules/echo.so'),
], { stdio: 'ignore' });
const archive = path.join(vendor, 'archives', 'echo-1.0.0.7z');

const fixture = spawn(path.join(build, 'tools/vendor_fixture/vendor_fixture'),
  ['--root', vendor, '--port', '25960', '--cert', path.join(build, 'pki/vendor.pem')], { stdio: ['ignore', 'pipe', 'inherit'] });
children.push(fixture);
await new Promise((r) => fixture.stdout.once('data', r));

const home = path.join(work, 'launcher');
fs.mkdirSync(path.join(home, 'tmp'), { recursive: true });
fs.copyFileSync(path.join(build, 'src/launcher'), path.join(home, 'launcher'));
fs.chmodSync(path.join(home, 'launcher'), 0o755);
children.push(spawn(path.join(home, 'launcher'), [], { env: { ...process.env, TMPDIR: path.join(home, 'tmp') } }));

const ca = fs.readFileSync(path.join(build, 'pki/root-ca.pem'));
let ws;
for (let i = 0; i < 100 && !ws; ++i) {
  try {
    ws = await new Promise((resolve, reject) => {
      const s = new WebSocket('wss://localhost:25945/', { ca });
      s.once('open', () => resolve(s));
      s.once('error', reject);
    });
  } catch { await sleep(50); }
}
const next = () => new Promise((r) => ws.once('message', (d) => r(JSON.parse(d.toString()))));
for (;;) {
  const reply = next();
  ws.send(JSON.stringify({ request: { act: 'HELLO' } }));
  if ((await reply).ready === 1) break;
  await sleep(50);
}

const started = process.hrtime.bigint();
ws.send(JSON.stringify({ request: { act: 'LOAD', module: 'echo' } }));
for (;;) {
  const event = await next();
  if (event.error !== undefined) {
    if (event.error !== 0) throw new Error(`install failed with ${event.error}`);
    break;
  }
}
const launcherSeconds = Number(process.hrtime.bigint() - started) / 1e9;
ws.close();

const out = path.join(work, 'tools');
fs.mkdirSync(out);
const toolStart = process.hrtime.bigint();
execFileSync('sh', ['-c',
  `curl -s --cacert "${path.join(build, 'pki/root-ca.pem')}" -o "${out}/a.7z" https://localhost:25960/archives/echo-1.0.0.7z && ` +
  `sha512sum "${out}/a.7z" >/dev/null && 7zz x -y -bd -bso0 -o"${out}/x" "${out}/a.7z"`]);
const toolSeconds = Number(process.hrtime.bigint() - toolStart) / 1e9;

const size = fs.statSync(archive).size;
console.log(`archive ${(size / 1048576).toFixed(1)} MiB`);
console.log(`launcher LOAD -> completion: ${launcherSeconds.toFixed(3)} s`);
console.log(`curl + sha512sum + 7zz x:    ${toolSeconds.toFixed(3)} s`);
console.log(`ratio launcher / tools:      ${(launcherSeconds / toolSeconds).toFixed(2)}`);
cleanup();
fs.rmSync(work, { recursive: true, force: true });
process.exit(0);
