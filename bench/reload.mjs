// A page reloaded in Chromium, to its first reply from the launcher: the page
// comes from the vendor fixture server, opens wss://localhost:25945/ and sends
// HELLO; the time is taken in the page, from the start of its navigation and
// from the WebSocket's creation, to the reply. The first load makes the
// browser's first connection (a full TLS handshake); every reload after it
// may offer that session. Prints one JSON object; the launcher's diagnostic
// log counts the handshakes it resumed.
//   node bench/reload.mjs --launcher FILE --pki DIR --fixture FILE [--rounds N]
// DIR holds identity.pem, vendor.pem (the fixture's) and their root. Uses the
// ports 25945 and 25960.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const argv = process.argv.slice(2);
const arg = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? argv[i + 1] : fallback;
};
const launcherBinary = path.resolve(arg('launcher'));
const pki = path.resolve(arg('pki'));
const fixture = path.resolve(arg('fixture'));
const rounds = Number(arg('rounds', 10));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'launcher-reload-'));
const children = [];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
});

const page = `<!doctype html><meta charset="utf-8"><title>reload</title><script>
const opened = performance.now();
const ws = new WebSocket('wss://localhost:25945/');
ws.onopen = () => ws.send(JSON.stringify({ request: { act: 'HELLO' } }));
ws.onmessage = () => {
  const now = performance.now();
  window.firstReply = { fromNavigation: now, fromSocket: now - opened };
  ws.close();
};
ws.onerror = () => { window.firstReply = { error: true }; };
</script>`;
const site = path.join(work, 'site');
fs.mkdirSync(site);
fs.writeFileSync(path.join(site, 'reload.html'), page);

const spkiHashes = (...files) => [...new Set(files.flatMap((file) => fs.readFileSync(file, 'utf8')
  .match(/-----BEGIN CERTIFICATE-----[\s\S]+?-----END CERTIFICATE-----/g) ?? []).map((pem) =>
  crypto.createHash('sha256').update(new crypto.X509Certificate(pem).publicKey
    .export({ type: 'spki', format: 'der' })).digest('base64')))];

function start(command, args, options) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'inherit'], ...options });
  children.push(child);
  return child;
}

const server = start(fixture, ['--root', site, '--port', '25960', '--cert', path.join(pki, 'vendor.pem')]);
await new Promise((resolve) => server.stdout.once('data', resolve));
const home = path.join(work, 'launcher');
fs.mkdirSync(path.join(home, 'modules'), { recursive: true });
fs.copyFileSync(launcherBinary, path.join(home, 'launcher'));
fs.chmodSync(path.join(home, 'launcher'), 0o755);
const log = path.join(work, 'launcher.log');
start(path.join(home, 'launcher'), [], { env: { ...process.env, LAUNCHER_LOG: log }, stdio: 'ignore' });
await sleep(300);

const profile = path.join(work, 'profile');
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--ignore-certificate-errors-spki-list=${spkiHashes(path.join(pki, 'identity.pem'), path.join(pki, 'vendor.pem')).join(',')}`],
});
const tab = browser.pages()[0] ?? await browser.newPage();
const reply = async () => {
  await tab.waitForFunction(() => window.firstReply, null, { timeout: 10000 });
  const r = await tab.evaluate(() => window.firstReply);
  if (r.error) throw new Error('the page could not reach the launcher');
  return r;
};
await tab.goto('https://localhost:25960/reload.html');
const first = await reply();
const reloads = [];
for (let i = 0; i < rounds; ++i) {
  await sleep(100);
  await tab.reload();
  reloads.push(await reply());
}
await browser.close();
await sleep(200);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
console.log(JSON.stringify({
  rounds,
  first_from_navigation_ms: first.fromNavigation,
  first_from_socket_ms: first.fromSocket,
  reload_from_navigation_p50_ms: median(reloads.map((r) => r.fromNavigation)),
  reload_from_socket_p50_ms: median(reloads.map((r) => r.fromSocket)),
  reload_from_socket_ms: reloads.map((r) => Number(r.fromSocket.toFixed(2))),
  resumed_in_log: (text.match(/session resumed/g) ?? []).length,
}));
process.exit(0);
