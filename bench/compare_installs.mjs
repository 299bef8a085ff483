// Several launcher executables and `curl -o && sha512sum && 7zz x` installing
// the same module archive, to see what one change does to an install: each
// round times LOAD to the completion event in every launcher and the command
// line once, the order rotating from round to round. Prints every round and
// the medians.
//   node bench/compare_installs.mjs --build DIR [--mib N] [--rounds N] BIN...
// The launchers must trust the build's vendor CA and serve its identity
// (configure them with LAUNCHER_VENDOR_CA=DIR/pki/root-ca.pem and
// LAUNCHER_TLS_IDENTITY=DIR/pki/identity.pem). They take ports 25945, 25946,
// ... in turn (five at most); run it inside netns-run.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const WebSocket = require('ws');

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  if (i < 0) return fallback;
  const [value] = argv.splice(i, 2).slice(1);
  return value;
};
const build = path.resolve(option('build', 'build-bench'));
const mib = Number(option('mib', 200));
const rounds = Number(option('rounds', 7));
const names = [...argv];
const binaries = names.map((b) => path.resolve(b));
if (binaries.length === 0 || binaries.length > 5) {
  console.error('give one to five launcher executables');
  process.exit(2);
}

const ca = path.join(build, 'pki/root-ca.pem');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const children = [];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'compare-installs-'));
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
});
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const since = (start) => Number(process.hrtime.bigint() - start) / 1e9;

// The echo module and `mib` MiB of noise, published for the fixture.
const vendor = path.join(work, 'vendor');
const noise = path.join(work, 'noise.bin');
fs.writeFileSync(noise, crypto.randomBytes(mib << 20));
execFileSync(path.join(build, 'tools/package/launcher_package'), ['--manifest', path.join(vendor, 'online/win.json'),
  '--archives', path.join(vendor, 'archives'), '--base-url', 'https://localhost:25960/archives', '--extra', noise,
  path.join(build, 'modules/echo.so')], { stdio: 'ignore' });
fs.rmSync(noise);
const manifest = JSON.parse(fs.readFileSync(path.join(vendor, 'online/win.json'), 'utf8'));
const url = manifest.echo.versions[manifest.echo.latest].install;

const fixture = spawn(path.join(build, 'tools/vendor_fixture/vendor_fixture'),
  ['--root', vendor, '--port', '25960', '--cert', path.join(build, 'pki/vendor.pem')], { stdio: ['ignore', 'pipe', 'inherit'] });
children.push(fixture);
await new Promise((resolve) => fixture.stdout.once('data', resolve));

async function open(port) {
  const pem = fs.readFileSync(ca);
  for (let i = 0; i < 400; ++i) {
    try {
      return await new Promise((resolve, reject) => {
        const ws = new WebSocket(`wss://localhost:${port}/`, { ca: pem });
        ws.once('open', () => resolve(ws));
        ws.once('error', reject);
      });
    } catch { await sleep(25); }
  }
  throw new Error(`nothing on port ${port}`);
}
const next = (ws) => new Promise((resolve) => ws.once('message', (data) => resolve(JSON.parse(data.toString()))));

const contenders = [];
for (const [i, binary] of binaries.entries()) {
  const home = path.join(work, String(i));
  fs.mkdirSync(path.join(home, 'tmp'), { recursive: true });
  fs.copyFileSync(binary, path.join(home, 'launcher'));
  fs.chmodSync(path.join(home, 'launcher'), 0o755);
  children.push(spawn(path.join(home, 'launcher'), [], { env: { ...process.env, TMPDIR: path.join(home, 'tmp') }, stdio: 'ignore' }));
  const ws = await open(25945 + i);
  for (;;) {
    const reply = next(ws);
    ws.send(JSON.stringify({ request: { act: 'HELLO' } }));
    if ((await reply).ready === 1) break;
    await sleep(25);
  }
  contenders.push({
    name: names[i],
    times: [],
    install: async () => {
      fs.rmSync(path.join(home, 'modules'), { recursive: true, force: true });
      const start = process.hrtime.bigint();
      ws.send(JSON.stringify({ request: { act: 'LOAD', module: 'echo' } }));
      for (;;) {
        const event = await next(ws);
        if (event.error === undefined) continue;
        if (event.error !== 0) throw new Error(`${binary}: install failed with ${event.error}`);
        return since(start);
      }
    },
  });
}
const out = path.join(work, 'tools');
contenders.push({
  name: 'curl -o && sha512sum && 7zz x',
  times: [],
  install: async () => {
    fs.rmSync(out, { recursive: true, force: true });
    fs.mkdirSync(out);
    const start = process.hrtime.bigint();
    execFileSync('sh', ['-c', `curl -s --cacert "${ca}" -o "${out}/a.7z" "${url}" && sha512sum "${out}/a.7z" >/dev/null && ` +
      `7zz x -y -bd -bso0 -bsp0 -o"${out}/x" "${out}/a.7z"`]);
    return since(start);
  },
});

for (let round = 0; round < rounds; ++round) {
  for (let k = 0; k < contenders.length; ++k) {
    const contender = contenders[(k + round) % contenders.length];
    contender.times.push(await contender.install());
  }
  console.log(`round ${round + 1}: ${contenders.map((c) => c.times.at(-1).toFixed(3)).join('  ')}`);
}
const cli = median(contenders.at(-1).times);
console.log(`\n| ${mib} MiB install | median s | ÷ command line |\n|---|---|---|`);
for (const c of contenders) console.log(`| ${c.name} | ${median(c.times).toFixed(3)} | ${(median(c.times) / cli).toFixed(2)} |`);
process.exit(0);
