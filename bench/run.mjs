// Runs every benchmark of scripts/bench against the launcher and its peer,
// the Node.js agent of bench/agent.mjs, alternating between the two, and
// writes the raw results as JSON. Run it through scripts/bench, which builds
// first and runs this inside a private network namespace (fixed ports).
//   node bench/run.mjs --build DIR --ecdsa-build DIR --ecdsa-identity DIR
//                      --out FILE [--quick]
// The ECDSA build makes each user's own identity; DIR is the identity folder
// one of its launchers made, which its launchers here are given.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const WebSocket = require('ws');

const argv = process.argv.slice(2);
const arg = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? argv[i + 1] : fallback;
};
const quick = argv.includes('--quick');
const build = path.resolve(arg('build', 'build-bench'));
const ecdsaBuild = path.resolve(arg('ecdsa-build', `${build}-ecdsa`));
const ecdsaIdentityDir = path.resolve(arg('ecdsa-identity', path.join(build, 'bench-pki/user/identity')));
const ecdsaIdentity = path.join(ecdsaIdentityDir, 'server-identity');
const ecdsaCa = path.join(ecdsaIdentityDir, 'ca.pem');
const outFile = path.resolve(arg('out', path.join(build, 'bench-results.json')));
const only = arg('only', 'idle,rtt,large,push,handshake,sign,startup,reload,install').split(',');
const here = path.dirname(new URL(import.meta.url).pathname);

const settings = quick
  ? { repeats: 1, warmup: 0.3, window: 1, idle: 5, pushRounds: 20, pushRounds50: 2, handshake: 1.5,
    startupRounds: 3, installSizes: [1, 10], installRounds: 1, signSeconds: 1 }
  : { repeats: 3, warmup: 0.5, window: 3, idle: Number(arg('idle-seconds', 30)), pushRounds: 60,
    pushRounds50: 4, handshake: 3, startupRounds: 10, installSizes: [1, 10, 50, 200], installRounds: 5,
    signSeconds: 3 };

const ca = path.join(build, 'pki/root-ca.pem');
const identity = path.join(build, 'pki/identity.pem');
// The plain build's development identity: ECDSA P-256 now, RSA 4096 before.
const embeddedKey = fs.readFileSync(identity, 'utf8').includes('BEGIN EC PRIVATE KEY') ? 'ECDSA P-256' : 'RSA 4096';
const wssLoad = path.join(build, 'bench/wss_load');
const launcherPort = 25945;
const agentPort = 25955;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'launcher-bench-'));
const children = new Set();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const log = (...items) => console.error(`[${new Date().toISOString().slice(11, 19)}]`, ...items);

process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
});
process.on('SIGINT', () => process.exit(130));

function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'inherit'], ...options });
  children.add(child);
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  child.stop = async () => {
    child.kill('SIGKILL');
    await child.exited;
    children.delete(child);
  };
  return child;
}

const firstOutput = (child) => new Promise((resolve, reject) => {
  child.stdout.once('data', resolve);
  child.once('exit', () => reject(new Error('ended before it was ready')));
});

async function startFixture(root) {
  const child = start(path.join(build, 'tools/vendor_fixture/vendor_fixture'),
    ['--root', root, '--port', '25960', '--cert', path.join(build, 'pki/vendor.pem')]);
  await firstOutput(child);
  return child;
}

// A copy of a launcher in its own directory: its modules directory and its
// temporary directory belong to this run.
// A launcher in a folder of its own; with identityDir, the user's own
// identity it finds there.
function startLauncher(name, binary = path.join(build, 'src/launcher'), identityDir) {
  const home = path.join(work, name);
  fs.mkdirSync(path.join(home, 'tmp'), { recursive: true });
  fs.copyFileSync(binary, path.join(home, 'launcher'));
  fs.chmodSync(path.join(home, 'launcher'), 0o755);
  if (identityDir) copyIdentity(identityDir, home);
  const child = start(path.join(home, 'launcher'), [], {
    env: { ...process.env, TMPDIR: path.join(home, 'tmp') }, stdio: 'ignore' });
  child.home = home;
  return child;
}

function copyIdentity(identityDir, home) {
  fs.rmSync(path.join(home, 'identity'), { recursive: true, force: true });
  fs.cpSync(identityDir, path.join(home, 'identity'), { recursive: true });
  fs.chmodSync(path.join(home, 'identity'), 0o700);
}

async function startAgent(port, pem, version) {
  const child = start(process.execPath, [path.join(here, 'agent.mjs'), '--port', String(port),
    '--identity', pem, '--version', version]);
  await firstOutput(child);
  return child;
}

async function openPage(port, caFile = ca) {
  const pem = fs.readFileSync(caFile);
  for (let i = 0; i < 200; ++i) {
    try {
      const ws = await new Promise((resolve, reject) => {
        const socket = new WebSocket(`wss://localhost:${port}/`, { ca: pem });
        socket.once('open', () => resolve(socket));
        socket.once('error', reject);
      });
      ws.texts = [];
      ws.waiters = [];
      ws.on('message', (data) => {
        const waiter = ws.waiters.shift();
        if (waiter) waiter(data.toString()); else ws.texts.push(data.toString());
      });
      return ws;
    } catch { await sleep(25); }
  }
  throw new Error(`nothing accepts wss connections on ${port}`);
}
const nextText = (ws) => new Promise((resolve) => {
  if (ws.texts.length > 0) resolve(ws.texts.shift()); else ws.waiters.push(resolve);
});
const ask = async (ws, envelope) => {
  ws.send(typeof envelope === 'string' ? envelope : JSON.stringify(envelope));
  return nextText(ws);
};

// LOAD until the module is loaded, waiting through an install.
async function loadInstalledModule(ws, module) {
  for (let attempt = 0; attempt < 3; ++attempt) {
    const reply = JSON.parse(await ask(ws, { request: { act: 'LOAD', module } }));
    if (reply.result === 0) return;
    if (reply.result < 2 || reply.result > 4) throw new Error(`LOAD ${module}: ${JSON.stringify(reply)}`);
    for (;;) {
      const event = JSON.parse(await nextText(ws));
      if (event.error !== undefined) {
        if (event.error !== 0) throw new Error(`install of ${module} failed: ${event.error}`);
        break;
      }
    }
  }
  throw new Error(`${module} does not load`);
}

async function waitReady(port) {
  const ws = await openPage(port);
  for (let i = 0; i < 200; ++i) {
    const reply = JSON.parse(await ask(ws, { request: { act: 'HELLO' } }));
    if (reply.ready === 1) return { ws, version: reply.version };
    await sleep(25);
  }
  throw new Error('the manifest never became ready');
}

function load(mode, args) {
  const run = spawnSync(wssLoad, [mode, ...args], { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (run.status !== 0) throw new Error(`wss_load ${mode} ${args.join(' ')}: ${run.stderr}${run.stdout}`);
  return JSON.parse(run.stdout);
}

const median = (values) => {
  const sorted = values.filter((v) => typeof v === 'number').sort((a, b) => a - b);
  return sorted.length === 0 ? null : sorted[Math.floor(sorted.length / 2)];
};
// The median of every numeric field over repeated runs; other fields of the first.
function medianOf(runs) {
  const out = { ...runs[0], repeats: runs.length };
  for (const key of Object.keys(runs[0])) {
    if (typeof runs[0][key] === 'number') out[key] = median(runs.map((r) => r[key]));
  }
  // The curve of the run whose p50 is the median one.
  const byP50 = [...runs].sort((a, b) => (a.p50_us ?? 0) - (b.p50_us ?? 0));
  if (runs[0].curve) out.curve = byP50[Math.floor(byP50.length / 2)].curve;
  return out;
}

// Runs f(server) for both servers, `repeats` times, alternating which goes
// first, and returns the medians.
async function sideBySide(servers, repeats, f) {
  const runs = Object.fromEntries(Object.keys(servers).map((name) => [name, []]));
  for (let r = 0; r < repeats; ++r) {
    const order = Object.keys(servers);
    if (r % 2 === 1) order.reverse();
    for (const name of order) runs[name].push(await f(servers[name], name));
  }
  return Object.fromEntries(Object.entries(runs).map(([name, list]) => [name, medianOf(list)]));
}

const results = {
  quick,
  settings,
  machine: {
    cores: os.cpus().length,
    model: os.cpus()[0]?.model ?? 'unknown',
    kernel: os.release(),
    node: process.version,
    openssl: spawnSync('openssl', ['version'], { encoding: 'utf8' }).stdout.trim().split(' ').slice(0, 2).join(' '),
    mbedtls: (fs.readFileSync('/usr/include/mbedtls/version.h', 'utf8').match(/MBEDTLS_VERSION_STRING\s+"([^"]+)"/) ?? [])[1],
  },
  started: new Date().toISOString(),
  embeddedKey,
  // The parts run; report.mjs replaces only theirs in an existing page when
  // not all of them ran.
  only,
};

function save() {
  fs.writeFileSync(outFile, `${JSON.stringify(results, null, 1)}\n`);
}

// ---- the launcher and the agent side by side -------------------------------

async function endpointBenchmarks() {
  const fixture = await startFixture(path.join(build, 'demo/site'));
  const launcher = startLauncher('launcher');
  const { ws: setup, version } = await waitReady(launcherPort);
  await loadInstalledModule(setup, 'echo');
  await loadInstalledModule(setup, 'ticker');
  const agent = await startAgent(agentPort, identity, version);
  results.version = version;

  // The agent must answer exactly as the launcher does.
  const page = await openPage(agentPort);
  const probes = [
    { request: { act: 'HELLO' } },
    { target: 'echo', request: { act: 'echo', text: 'hello' } },
    { target: 'echo', request: { act: 'echo', list: [1, { b: [true, null] }], n: -3, s: 'q"\\\n' } },
    { target: 'ticker', request: { act: 'start' } },
    { target: 'ticker', request: { act: 'stop' } },
  ];
  for (const probe of probes) {
    const ours = await ask(setup, probe);
    const theirs = await ask(page, probe);
    if (ours !== theirs) throw new Error(`the agent answers ${JSON.stringify(probe)} differently:\n${ours}\n${theirs}`);
  }
  await sleep(300);
  setup.close();
  page.close();
  await sleep(200);

  const servers = {
    launcher: { port: launcherPort, pid: launcher.pid },
    agent: { port: agentPort, pid: agent.pid },
  };
  const common = (s) => ['--port', String(s.port), '--ca', ca, '--pid', String(s.pid)];

  // Both servers warm up first (the agent's JavaScript is compiled as it
  // runs); nothing of this is recorded.
  log('warming up');
  for (const s of Object.values(servers)) {
    load('rtt', [...common(s), '--pages', '10', '--inflight', '8', '--message', 'echo', '--warmup', '0', '--seconds', quick ? '1' : '3']);
  }

  if (only.includes('idle')) {
    results.idle = [];
    for (const pages of [0, 50]) {
      log(`idle, ${pages} pages, ${settings.idle} s each`);
      results.idle.push({ pages, ...await sideBySide(servers, 1, (s) =>
        load('idle', [...common(s), '--pages', String(pages), '--seconds', String(settings.idle)])) });
      save();
    }
  }

  if (only.includes('rtt')) {
    results.rtt = [];
    for (const pages of [1, 10, 50]) {
      for (const message of ['hello', 'echo']) {
        for (const inflight of [1, 8]) {
          log(`round trips: ${pages} pages, ${message}, ${inflight} in flight`);
          results.rtt.push({ pages, message, inflight, ...await sideBySide(servers, settings.repeats, (s) =>
            load('rtt', [...common(s), '--pages', String(pages), '--inflight', String(inflight),
              '--message', message, '--warmup', String(settings.warmup), '--seconds', String(settings.window)])) });
          save();
        }
      }
    }
  }

  if (only.includes('large')) {
    // A 1 MiB request in one frame and in 128 KiB fragments, as Chromium
    // sends any message over 128 KiB.
    results.large = [];
    for (const fragment of [0, 128 << 10]) {
      log(`round trips: 1 MiB echo, ${fragment ? '128 KiB fragments' : 'one frame'}`);
      results.large.push({ fragment, ...await sideBySide(servers, settings.repeats, (s) =>
        load('rtt', [...common(s), '--pages', '1', '--inflight', '1', '--message', 'echo',
          '--size', String(1 << 20), '--fragment', String(fragment),
          '--warmup', String(settings.warmup), '--seconds', String(settings.window)])) });
      save();
    }
  }

  if (only.includes('push')) {
    results.push = [];
    for (const [pages, rounds] of [[1, settings.pushRounds], [50, settings.pushRounds50]]) {
      log(`push latency: ${pages} pages, ${rounds} rounds each`);
      results.push.push({ pages, ...await sideBySide(servers, 1, (s) =>
        load('push', ['--port', String(s.port), '--ca', ca, '--pages', String(pages), '--rounds', String(rounds)])) });
      save();
    }
  }

  if (only.includes('handshake')) {
    results.handshake = {};
    log(`handshakes, ${embeddedKey}`);
    results.handshake.embedded = await sideBySide(servers, settings.repeats, (s) =>
      load('handshake', [...common(s), '--concurrency', '4', '--warmup', '0.5', '--seconds', String(settings.handshake)]));
    // Both servers issue session tickets: the launcher its own, the agent
    // Node's default ones.
    log(`handshakes resumed from a ticket, ${embeddedKey}`);
    results.handshake.resumed = await sideBySide(servers, settings.repeats, (s) =>
      load('handshake', [...common(s), '--concurrency', '4', '--warmup', '0.5', '--seconds', String(settings.handshake),
        '--resume', '1']));
    save();
  }
  await launcher.stop();
  await agent.stop();

  if (only.includes('handshake') && fs.existsSync(path.join(ecdsaBuild, 'src/launcher'))) {
    log("handshakes, ECDSA P-256 (the user's own identity)");
    const ecLauncher = startLauncher('launcher-ecdsa', path.join(ecdsaBuild, 'src/launcher'), ecdsaIdentityDir);
    const ecAgent = await startAgent(agentPort, ecdsaIdentity, version);
    (await openPage(launcherPort, ecdsaCa)).close();
    const ecServers = {
      launcher: { port: launcherPort, pid: ecLauncher.pid },
      agent: { port: agentPort, pid: ecAgent.pid },
    };
    results.handshake.ecdsa = await sideBySide(ecServers, settings.repeats, (s) =>
      load('handshake', ['--port', String(s.port), '--ca', ecdsaCa, '--pid', String(s.pid),
        '--concurrency', '4', '--warmup', '0.5', '--seconds', String(settings.handshake)]));
    await ecLauncher.stop();
    await ecAgent.stop();
    save();
  }

  if (only.includes('startup')) {
    log('start-up');
    const home = path.join(work, 'startup');
    fs.mkdirSync(path.join(home, 'modules'), { recursive: true });
    fs.copyFileSync(path.join(build, 'src/launcher'), path.join(home, 'launcher'));
    fs.chmodSync(path.join(home, 'launcher'), 0o755);
    const rounds = String(settings.startupRounds);
    results.startup = {
      floor: load('startup', ['--port', String(launcherPort), '--ca', ca, '--rounds', rounds, '--tcp-only', '1',
        '--', path.join(build, 'bench/startup_floor'), String(launcherPort)]),
      launcher: load('startup', ['--port', String(launcherPort), '--ca', ca, '--rounds', rounds, '--',
        path.join(home, 'launcher')]),
      agent: load('startup', ['--port', String(agentPort), '--ca', ca, '--rounds', rounds, '--',
        process.execPath, path.join(here, 'agent.mjs'), '--port', String(agentPort), '--identity', identity,
        '--version', version]),
    };
    if (fs.existsSync(path.join(ecdsaBuild, 'src/launcher'))) {
      // Reading the user's identity from its file, as at every start after the first.
      const userHome = path.join(work, 'startup-user');
      fs.mkdirSync(path.join(userHome, 'modules'), { recursive: true });
      fs.copyFileSync(path.join(ecdsaBuild, 'src/launcher'), path.join(userHome, 'launcher'));
      fs.chmodSync(path.join(userHome, 'launcher'), 0o755);
      copyIdentity(ecdsaIdentityDir, userHome);
      results.startup.userIdentity = load('startup', ['--port', String(launcherPort), '--ca', ecdsaCa,
        '--rounds', rounds, '--', path.join(userHome, 'launcher')]);
      results.startup.agentEcdsa = load('startup', ['--port', String(agentPort), '--ca', ecdsaCa, '--rounds', rounds,
        '--', process.execPath, path.join(here, 'agent.mjs'), '--port', String(agentPort), '--identity', ecdsaIdentity,
        '--version', version]);
    }
    save();
  }
  await fixture.stop();
}

// ---- the TLS libraries' signing rates ---------------------------------------

function signRates() {
  log('signing rates');
  const ours = (pem) => JSON.parse(spawnSync(path.join(build, 'bench/tls_sign_rate'),
    [pem, String(settings.signSeconds)], { encoding: 'utf8' }).stdout);
  const openssl = (algorithm) => {
    const text = spawnSync('openssl', ['speed', '-seconds', String(settings.signSeconds), algorithm],
      { encoding: 'utf8' }).stdout;
    const line = text.split('\n').reverse().find((l) => /^\s*(rsa|\d+ bits ecdsa)/.test(l)) ?? '';
    const numbers = line.match(/[\d.]+(?=\s|$)/g)?.map(Number) ?? [];
    // rsa: "rsa 4096 bits 0.0039s 0.00006s 256.2 16686.3"; ecdsa: "... 0.0000s 0.0001s 40000 13000"
    return numbers.length >= 2 ? numbers[numbers.length - 2] : null;
  };
  results.sign = {
    ecdsa: { ...(({ signs_per_s: mbedtls, ecdhe_p256_per_s: ecdhe }) => ({ mbedtls, ecdhe }))(ours(ecdsaIdentity)),
      openssl: openssl('ecdsap256') },
  };
  if (embeddedKey === 'RSA 4096') results.sign.rsa = { mbedtls: ours(identity).signs_per_s, openssl: openssl('rsa4096') };
  save();
}

// ---- module install next to curl, sha512sum and 7zz -------------------------

async function installBenchmarks() {
  results.install = [];
  for (const mib of settings.installSizes) {
    log(`install, ${mib} MiB`);
    const vendor = path.join(work, `vendor-${mib}`);
    const noise = path.join(work, 'noise.bin');
    const fd = fs.openSync(noise, 'w');
    for (let left = mib << 20; left > 0; left -= 1 << 20) fs.writeSync(fd, crypto.randomBytes(Math.min(left, 1 << 20)));
    fs.closeSync(fd);
    const packed = spawnSync(path.join(build, 'tools/package/launcher_package'), ['--manifest',
      path.join(vendor, 'online/win.json'), '--archives', path.join(vendor, 'archives'), '--base-url',
      'https://localhost:25960/archives', '--extra', noise, path.join(build, 'modules/echo.so')]);
    if (packed.status !== 0) throw new Error(`packaging failed: ${packed.stderr}`);
    fs.rmSync(noise);
    const manifest = JSON.parse(fs.readFileSync(path.join(vendor, 'online/win.json'), 'utf8'));
    const entry = manifest.echo.versions[manifest.echo.latest];
    const fixture = await startFixture(vendor);
    const launcher = startLauncher(`install-${mib}`);
    const { ws } = await waitReady(launcherPort);
    const modules = path.join(launcher.home, 'modules');

    const launcherTimes = [];
    const toolTimes = [];
    const out = path.join(work, 'tools');
    const installByLoad = async () => {
      fs.rmSync(modules, { recursive: true, force: true });
      const begin = process.hrtime.bigint();
      ws.send(JSON.stringify({ request: { act: 'LOAD', module: 'echo' } }));
      for (;;) {
        const event = JSON.parse(await nextText(ws));
        if (event.error !== undefined) {
          if (event.error !== 0) throw new Error(`install failed with ${event.error}`);
          break;
        }
      }
      launcherTimes.push(Number(process.hrtime.bigint() - begin) / 1e9);
    };
    const installByTools = () => {
      fs.rmSync(out, { recursive: true, force: true });
      fs.mkdirSync(out);
      const toolStart = process.hrtime.bigint();
      const piped = spawnSync('sh', ['-c', `curl -s --cacert "${ca}" -o "${out}/a.7z" "${entry.install}" && ` +
        `sha512sum "${out}/a.7z" >/dev/null && 7zz x -y -bd -bso0 -bsp0 -o"${out}/x" "${out}/a.7z"`]);
      if (piped.status !== 0) throw new Error('the command-line pipeline failed');
      toolTimes.push(Number(process.hrtime.bigint() - toolStart) / 1e9);
    };
    // Alternating which goes first, as every side-by-side measurement here.
    for (let round = 0; round < settings.installRounds; ++round) {
      if (round % 2 === 0) {
        await installByLoad();
        installByTools();
      } else {
        installByTools();
        await installByLoad();
      }
    }
    ws.close();
    await launcher.stop();
    fs.rmSync(out, { recursive: true, force: true });

    const stages = spawnSync(path.join(build, 'bench/install_bench'),
      ['stages', entry.install, entry.sha512e, String(settings.installRounds), ca], { encoding: 'utf8' });
    if (stages.status !== 0) throw new Error(`install_bench stages: ${stages.stderr}${stages.stdout}`);
    await fixture.stop();
    fs.rmSync(vendor, { recursive: true, force: true });
    results.install.push({
      mib, archive_bytes: entry.size, launcher_s: median(launcherTimes), tools_s: median(toolTimes),
      launcher_runs_s: launcherTimes, tools_runs_s: toolTimes, stages: JSON.parse(stages.stdout),
    });
    save();
  }
}

if (['idle', 'rtt', 'large', 'push', 'handshake', 'startup'].some((part) => only.includes(part))) await endpointBenchmarks();
if (only.includes('sign')) signRates();
if (only.includes('reload') && fs.existsSync('/usr/bin/chromium')) {
  log('page reloads in Chromium');
  const run = spawnSync(process.execPath, [path.join(here, 'reload.mjs'), '--launcher', path.join(build, 'src/launcher'),
    '--pki', path.join(build, 'pki'), '--fixture', path.join(build, 'tools/vendor_fixture/vendor_fixture'),
    '--rounds', String(settings.startupRounds)], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`bench/reload.mjs: ${run.stderr}`);
  results.reload = JSON.parse(run.stdout.trim().split('\n').pop());
  save();
}
if (only.includes('install')) await installBenchmarks();
results.finished = new Date().toISOString();
save();
log(`results in ${outFile}`);
process.exit(0);
