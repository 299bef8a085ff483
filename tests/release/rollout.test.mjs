// scripts/release-rollout: a published launcher record gets another share and
// a fresh signature that launcher_sign verify accepts for the record's own
// address, with a serial above the one it had; anything it cannot do right
// leaves the record and its signature as they were.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const script = path.join(root, 'scripts', 'release-rollout');
const signBin = process.env.LAUNCHER_SIGN_BIN;
const sign = (...args) => execFileSync(signBin, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
// Throwaway keys, outside any clone or build tree.
const keys = fs.mkdtempSync(path.join(os.tmpdir(), 'rollout-keys-'));
test.after(() => fs.rmSync(keys, { recursive: true, force: true }));
const vendorKey = path.join(keys, 'vendor.key');
const vendorPublic = path.join(keys, 'vendor.pub');
sign('keygen', vendorKey, vendorPublic);
fs.mkdirSync(process.env.RELEASE_TEST_WORK_DIR, { recursive: true });
const work = fs.mkdtempSync(path.join(process.env.RELEASE_TEST_WORK_DIR, 'rollout-'));

const recordUrl = 'https://linux.example.com/online/win.launcher.json';
// As scripts/release writes it.
const fields = {
  target: 'linux-x86_64',
  version: '1.2.3',
  url: 'https://linux.example.com/archives/launcher-1.2.3',
  size: 123456,
  sha512: 'ab'.repeat(64),
  rollout: 10,
};
function published(name, { serial, text } = {}) {
  const file = path.join(work, name, 'win.launcher.json');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text ?? `${JSON.stringify(fields, null, 2)}\n`);
  sign('sign', '--key', vendorKey, '--url', recordUrl, ...(serial ? ['--serial', String(serial)] : []), file);
  return file;
}
const serialOf = (file) => Number(/^serial (\d+)$/m.exec(fs.readFileSync(`${file}.sig`, 'utf8'))[1]);
const rollout = (args, environment = {}) => spawnSync(script, args, {
  env: { PATH: process.env.PATH, LAUNCHER_SIGN_BIN: signBin, ...environment }, encoding: 'utf8', timeout: 30000,
});

test('a new share, signed again for the same address with a higher serial, from a key file or the environment', () => {
  // A serial ahead of the clock (signed twice in a second, or with a clock
  // ahead): the new one is still above it.
  const ahead = Math.floor(Date.now() / 1000) + 1000;
  const record = published('ahead', { serial: ahead });
  const result = rollout([record, '100', '--key', vendorKey]);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(fs.readFileSync(record, 'utf8')), { ...fields, rollout: 100 });
  assert.equal(serialOf(record), ahead + 1);
  assert.match(sign('verify', '--url', recordUrl, record, vendorPublic), /valid for/);
  assert.match(result.stdout, /rollout 100 %, signed for https:\/\/linux\.example\.com\/online\/win\.launcher\.json/);

  // Stopped: 0, with the key from the environment; the serial is the time now.
  const before = Math.floor(Date.now() / 1000);
  const stopped = rollout([record, '0'], { LAUNCHER_SIGNING_KEY: fs.readFileSync(vendorKey, 'utf8') });
  assert.equal(stopped.status, 0, stopped.stderr);
  assert.equal(JSON.parse(fs.readFileSync(record, 'utf8')).rollout, 0);
  assert.equal(serialOf(record), ahead + 2);
  sign('verify', '--url', recordUrl, record, vendorPublic);
  const plain = published('plain');
  assert.equal(rollout([plain, '50', '--key', vendorKey]).status, 0);
  assert.ok(serialOf(plain) >= before, fs.readFileSync(`${plain}.sig`, 'utf8'));
  // Only the share changed, byte for byte.
  assert.equal(fs.readFileSync(plain, 'utf8'), `${JSON.stringify({ ...fields, rollout: 50 }, null, 2)}\n`);
  assert.deepEqual(fs.readdirSync(path.dirname(plain)).sort(), ['win.launcher.json', 'win.launcher.json.sig']);
});

test('a record without a signature needs its address; the address given is the one signed', () => {
  const record = path.join(work, 'unsigned', 'win.launcher.json');
  fs.mkdirSync(path.dirname(record), { recursive: true });
  fs.writeFileSync(record, JSON.stringify(fields));
  const refused = rollout([record, '20', '--key', vendorKey]);
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /no address: .* give --url/);
  const otherUrl = 'https://win32.example.com/online/win.launcher.json';
  assert.equal(rollout([record, '20', '--key', vendorKey, '--url', otherUrl]).status, 0);
  sign('verify', '--url', otherUrl, record, vendorPublic);
  assert.throws(() => sign('verify', '--url', recordUrl, record, vendorPublic));
});

test('refusals leave the record and its signature untouched', () => {
  const record = published('refusals');
  const noRollout = published('no-rollout', { text: JSON.stringify({ ...fields, rollout: undefined }) });
  const twoRollouts = published('two-rollouts', { text: '{"rollout": 5, "note": {"rollout": 6}}' });
  const cases = [
    [[record, '101', '--key', vendorKey], {}, /'101' is not a share from 0 to 100/],
    [[record, '-5', '--key', vendorKey], {}, /usage/],
    [[record, '1e2', '--key', vendorKey], {}, /'1e2' is not a share/],
    [[record, '50'], {}, /no signing key: give --key FILE or set LAUNCHER_SIGNING_KEY/],
    [[record, '50', '--key', path.join(keys, 'absent.key')], {}, /cannot read the key/],
    [[record, '50', '--key', vendorPublic], {}, /not an ECDSA P-256 key|private key/],
    [[noRollout, '50', '--key', vendorKey], {}, /does not have one "rollout" member/],
    [[twoRollouts, '50', '--key', vendorKey], {}, /does not have one "rollout" member/],
    [[record, '50', '--key', vendorKey], { LAUNCHER_SIGN_BIN: path.join(keys, 'no-such-tool') }, /cannot run .*no-such-tool/],
  ];
  for (const [args, environment, message] of cases) {
    const file = args[0];
    const before = [fs.readFileSync(file, 'utf8'), fs.readFileSync(`${file}.sig`, 'utf8')];
    const result = rollout(args, environment);
    assert.notEqual(result.status, 0, args.join(' '));
    assert.match(result.stderr, message, args.join(' '));
    assert.deepEqual([fs.readFileSync(file, 'utf8'), fs.readFileSync(`${file}.sig`, 'utf8')], before, args.join(' '));
    assert.deepEqual(fs.readdirSync(path.dirname(file)).sort(), ['win.launcher.json', 'win.launcher.json.sig']);
  }
});
