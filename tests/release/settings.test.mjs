// scripts/release's checks of the four release settings, without building:
// development values and missing settings are refused (every one named in
// one run) unless --development is given, and explicit values, from options
// or the environment, are accepted.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const script = path.join(root, 'scripts', 'release');
fs.mkdirSync(process.env.RELEASE_TEST_WORK_DIR, { recursive: true });
const work = fs.mkdtempSync(path.join(process.env.RELEASE_TEST_WORK_DIR, 'settings-'));
// Nothing may be built: the build trees would appear here.
const buildPrefix = path.join(work, 'build');
// A build tree's development identity and CA.
const devIdentity = path.join(process.env.LAUNCHER_DEV_PKI_DIR, 'identity.pem');
const devCa = path.join(process.env.LAUNCHER_DEV_PKI_DIR, 'root-ca.pem');

function openssl(...args) {
  execFileSync('openssl', args, { cwd: work, stdio: 'ignore' });
}

// A vendor's own CA, and an identity for localhost that it issued.
openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
  '-keyout', 'ca.key', '-out', 'ca.pem', '-subj', '/CN=Example Vendor Root CA', '-days', '400');
openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
  '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost');
fs.writeFileSync(path.join(work, 'server.ext'), 'subjectAltName=DNS:localhost\n');
openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
  '-out', 'server.pem', '-days', '397', '-extfile', 'server.ext');
// And one for another name only.
fs.writeFileSync(path.join(work, 'other.ext'), 'subjectAltName=DNS:launcher.example.com\n');
openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
  '-out', 'other.pem', '-days', '397', '-extfile', 'other.ext');
const read = (file) => fs.readFileSync(path.join(work, file), 'utf8');
const identity = path.join(work, 'identity.pem');
fs.writeFileSync(identity, read('server.key') + read('server.pem') + read('ca.pem'));
const otherNameIdentity = path.join(work, 'other-identity.pem');
fs.writeFileSync(otherNameIdentity, read('server.key') + read('other.pem') + read('ca.pem'));
const vendorCa = path.join(work, 'ca.pem');
// The same certificate with a key that is not its own.
const mismatched = path.join(work, 'mismatched.pem');
fs.writeFileSync(mismatched, read('ca.key') + read('server.pem'));

const good = {
  '--name': 'example-launcher',
  '--allowed-origins': 'https://app.example.com;https://app.example.com:*',
  '--manifest-url-linux': 'https://linux.example.com/online/win.json',
  '--manifest-url-windows-x86': 'https://win32.example.com:8443/online/win.json',
  '--manifest-url-windows-x64': 'https://win64.example.com/online/win.json',
  '--vendor-ca': vendorCa,
};

function release(options, { environment = {}, flags = [], output = path.join(work, 'out'), cwd = work } = {}) {
  const args = [...flags, '--dry-run', '--output', output];
  for (const [option, value] of Object.entries(options)) {
    if (value !== undefined) args.push(option, value);
  }
  const result = spawnSync(script, args, {
    env: { PATH: process.env.PATH, HOME: process.env.HOME, LAUNCHER_RELEASE_BUILD_DIR: buildPrefix, ...environment },
    cwd, encoding: 'utf8', timeout: 30000,
  });
  return { status: result.status, out: result.stdout, err: result.stderr };
}

test('without settings, each of the four is refused, all in one run, and nothing is built', () => {
  const { status, err } = release({});
  assert.equal(status, 1);
  for (const what of ['allowed origins', 'manifest address of linux',
    'manifest address of windows-x86', 'manifest address of windows-x64', 'vendor CA']) {
    assert.match(err, new RegExp(`^  - ${what}: none given`, 'm'), what);
  }
  // The identity defaults to each user's own; the install name has to be chosen.
  assert.doesNotMatch(err, /TLS identity/);
  assert.match(err, /^  - install name: 'launcher' is the default every vendor starts from/m);
  assert.match(err, /--development makes a development release/);
  assert.doesNotMatch(err, /Correct what is named/);
  assert.equal(fs.existsSync(`${buildPrefix}-linux`), false);
});

test('the closing advice fits the refusals: --development only for development values', () => {
  const badKey = path.join(os.tmpdir(), `release-bad-key-${process.pid}.pem`);
  fs.writeFileSync(badKey, 'not a key\n');
  try {
    const cases = [
      // A fault that --development does not lift, with --development given.
      [{ '--signing-key': badKey }, ['--development'], /signing key: no unencrypted private key in .*; give the PEM private key/, false, true],
      [{ ...good, '--tls-identity': mismatched }, [], /TLS identity: the private key does not belong/, false, true],
      [{ ...good, '--vendor-ca': devCa }, [], /vendor CA: .* \(a development value\)/, true, false],
      [{ ...good, '--vendor-ca': devCa, '--tls-identity': mismatched }, [], /TLS identity: the private key/, true, true],
    ];
    for (const [options, flags, refusal, developmentAdvice, faultAdvice] of cases) {
      const { status, err } = release(options, { flags });
      assert.equal(status, 1, err);
      assert.match(err, refusal);
      assert.equal(/--development makes a development release/.test(err), developmentAdvice, err);
      assert.equal(/Correct what is named above and run again: --development does not lift these/.test(err), faultAdvice, err);
    }
  } finally {
    fs.rmSync(badKey, { force: true });
  }
});

test('development values are refused one by one', () => {
  const cases = [
    ['--tls-identity', devIdentity, /TLS identity: .* is a development identity/],
    ['--tls-identity', mismatched, /TLS identity: the private key does not belong/],
    ['--tls-identity', path.join(work, 'absent.pem'), /TLS identity: cannot read/],
    ['--allowed-origins', 'https://app.example.com;https://localhost:*', /allowed origins: 'https:\/\/localhost:\*' is on the user's own machine/],
    ['--allowed-origins', 'http://127.0.0.1:8080', /allowed origins: .* is on the user's own machine/],
    ['--allowed-origins', 'app.example.com', /allowed origins: 'app.example.com' is not an origin/],
    // Browsers send lower case, and origins are compared exactly.
    ['--allowed-origins', 'https://App.Example.com', /allowed origins: 'https:\/\/App.Example.com' has capitals/],
    ['--allowed-origins', 'https://*.example.com:*', /allowed origins: .* has a wildcard in its host/],
    ['--manifest-url-windows-x86', 'https://localhost:25960/online/win.json', /manifest address of windows-x86: .* is on the user's own machine/],
    ['--manifest-url-linux', 'https://config.example.com/manifest.json', /manifest address of linux: .* is not https:\/\/HOST\[:PORT\]\/online\/win.json/],
    // One manifest cannot list the modules of two targets.
    ['--manifest-url-windows-x64', good['--manifest-url-windows-x86'], /manifest address of windows-x64: .* serves another target too/],
    ['--vendor-ca', devCa, /vendor CA: .* is a build tree's development CA/],
    // Windows compares folder names without case.
    ['--name', 'Launcher', /install name: 'Launcher' is the default every vendor starts from/],
  ];
  for (const [option, value, message] of cases) {
    const { status, err } = release({ ...good, [option]: value });
    assert.equal(status, 1, `${option} ${value}`);
    assert.match(err, message);
    // Only that one.
    assert.equal(err.split('\n').filter((line) => line.startsWith('  - ')).length, 1, err);
  }
  assert.equal(fs.existsSync(`${buildPrefix}-linux`), false);
});

test('explicit settings are accepted, from options or the environment; options win', () => {
  const accepted = release(good);
  assert.equal(accepted.status, 0, accepted.err);
  assert.equal(accepted.err, '');
  assert.match(accepted.out, /allowed origins +https:\/\/app\.example\.com;https:\/\/app\.example\.com:\*/);
  assert.match(accepted.out, /windows-x86: manifest https:\/\/win32\.example\.com:8443\/online\/win\.json, archives https:\/\/win32\.example\.com:8443\/archives\//);
  assert.match(accepted.out, new RegExp(`vendor CA +${vendorCa}`));
  assert.match(accepted.out, /TLS identity +each user's own/);
  assert.match(accepted.out, /install name +example-launcher/);

  // From the environment, with an empty vendor CA (the system's store), one
  // manifest for the one target built, and the archives elsewhere.
  const environment = {
    LAUNCHER_INSTALL_NAME: 'example-launcher',
    LAUNCHER_ALLOWED_ORIGINS: 'https://localhost',
    LAUNCHER_MANIFEST_URL: 'https://config.example.com/online/win.json',
    LAUNCHER_VENDOR_CA: '',
  };
  const fromEnvironment = release({ '--allowed-origins': 'https://app.example.com', '--targets': 'windows-x86',
    '--archives-url': 'https://cdn.example.com/launcher/' }, { environment });
  assert.equal(fromEnvironment.status, 0, fromEnvironment.err);
  assert.match(fromEnvironment.out, /allowed origins +https:\/\/app\.example\.com\n/);
  assert.match(fromEnvironment.out, /windows-x86: manifest https:\/\/config\.example\.com\/online\/win\.json, archives https:\/\/cdn\.example\.com\/launcher\/windows-x86\//);
  assert.doesNotMatch(fromEnvironment.out, /linux:/);
  assert.match(fromEnvironment.out, /vendor CA +the system's certificate store/);

  // The output folder is replaced whole, so it must hold nothing but an
  // earlier release.
  const other = path.join(work, 'other');
  fs.mkdirSync(other);
  fs.writeFileSync(path.join(other, 'notes.txt'), 'mine');
  const refused = release(good, { output: other });
  assert.equal(refused.status, 1);
  assert.match(refused.err, /output: .* holds files but no earlier release/);
  fs.writeFileSync(path.join(other, 'release.txt'), 'an earlier release');
  assert.equal(release(good, { output: other }).status, 0);
});

test('--development accepts the development values, and says which they are', () => {
  const { status, out, err } = release({}, { flags: ['--development'] });
  assert.equal(status, 0, err);
  assert.match(err, /warning: TLS identity: none given/);
  assert.match(err, /warning: vendor CA: none given/);
  assert.match(err, /warning: install name: 'launcher' is the default/);
  assert.match(out, /TLS identity +a development identity for localhost/);
  assert.match(out, /linux: manifest https:\/\/localhost:25960\/online\/win\.json/);
  assert.equal(fs.existsSync(`${buildPrefix}-linux`), false);
});

test('settings that work badly are accepted with a warning each', () => {
  const warnings = (err) => err.split('\n').filter((line) => line.startsWith('release: warning: '));
  // '*' stays '*' wherever the script runs, also from a folder full of files.
  for (const [options, environment] of [[{ ...good, '--allowed-origins': '*' }, {}],
    [{ ...good, '--allowed-origins': undefined }, { LAUNCHER_ALLOWED_ORIGINS: 'https://app.example.com; *' }]]) {
    const { status, out, err } = release(options, { environment, cwd: root });
    assert.equal(status, 0, err);
    assert.deepEqual(warnings(err), ["release: warning: allowed origins: '*' lets pages from every site drive users' modules"]);
    assert.match(out, /allowed origins +(https:\/\/app\.example\.com; )?\*\n/);
  }
  // An embedded identity is taken, and said to be unsafe on a shared machine.
  const embedded = /TLS identity: .* is embedded in every copy: on a machine several users share, another user's program .* can serve that user's pages with it/;
  const cases = [
    [{ '--allowed-origins': 'http://app.example.com' }, [/allowed origins: 'http:\/\/app.example.com' is not https/]],
    [{ '--tls-identity': identity }, [embedded]],
    [{ '--tls-identity': otherNameIdentity }, [embedded, /TLS identity: the certificate in .* does not name localhost/]],
  ];
  for (const [options, messages] of cases) {
    const { status, out, err } = release({ ...good, ...options });
    assert.equal(status, 0, err);
    assert.equal(warnings(err).length, messages.length, err);
    for (const message of messages) assert.match(err, message);
    if (options['--tls-identity']) assert.match(out, new RegExp(`TLS identity +${options['--tls-identity']}`));
  }
});

test('an unknown option is named, without the whole usage', () => {
  for (const args of [['--allowed-origin', 'https://app.example.com'], ['--dryrun'], ['extra']]) {
    const result = spawnSync(script, args, { encoding: 'utf8', timeout: 30000 });
    assert.equal(result.status, 2);
    assert.equal(result.stderr, `release: unknown option '${args[0]}' (scripts/release --help lists the options)\n`);
  }
});

test('manifest keys need a signing key that is one of them, kept outside the repository', () => {
  // Throwaway keys, outside any clone or build tree.
  const keys = fs.mkdtempSync(path.join(os.tmpdir(), 'release-keys-'));
  const keyPair = (name) => {
    execFileSync('openssl', ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', `${name}.key`], { cwd: keys, stdio: 'ignore' });
    execFileSync('openssl', ['pkey', '-in', `${name}.key`, '-pubout', '-out', `${name}.pub`], { cwd: keys, stdio: 'ignore' });
    return [path.join(keys, `${name}.key`), path.join(keys, `${name}.pub`)];
  };
  const [oldKey, oldPublic] = keyPair('old');
  const [newKey, newPublic] = keyPair('new');
  const [, otherPublic] = keyPair('other');
  try {
    const cases = [
      [{ '--manifest-keys': newPublic }, {}, /manifest keys: given, but no signing key/],
      [{ '--manifest-keys': otherPublic, '--signing-key': newKey }, {}, /signing key: its public key is not one of --manifest-keys/],
      [{ '--manifest-keys': `${newPublic};${newKey}x` }, { LAUNCHER_SIGNING_KEY: fs.readFileSync(newKey, 'utf8') }, /manifest keys: no public key in/],
      [{ '--manifest-keys': newPublic, '--signing-key': path.join(root, 'new.key') }, {}, /signing key: .* lies inside the repository/],
    ];
    for (const [options, environment, message] of cases) {
      const { status, err } = release({ ...good, ...options }, { environment });
      assert.equal(status, 1, JSON.stringify(options));
      assert.match(err, message);
    }
    // Rotation: the old and the new key built in, signed with either; the key
    // from a file or from the environment.
    const both = `${oldPublic};${newPublic}`;
    const fromFile = release({ ...good, '--manifest-keys': both, '--signing-key': oldKey });
    assert.equal(fromFile.status, 0, fromFile.err);
    assert.match(fromFile.out, new RegExp(`manifest keys +${oldPublic};${newPublic}; signed with ${oldKey}`));
    // The release's signing time is its launchers' serial floor.
    const floor = Number(/^ +serial floor +(\d+) \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)/m.exec(fromFile.out)?.[1]);
    assert.ok(Math.abs(floor - Date.now() / 1000) < 120, fromFile.out);
    const fromEnvironment = release({ ...good, '--manifest-keys': both }, { environment: { LAUNCHER_SIGNING_KEY: fs.readFileSync(newKey, 'utf8') } });
    assert.equal(fromEnvironment.status, 0, fromEnvironment.err);
    assert.match(fromEnvironment.out, /signed with LAUNCHER_SIGNING_KEY/);
    const unsigned = release(good).out;
    assert.match(unsigned, /manifest keys +none: launchers take an unsigned manifest/);
    assert.doesNotMatch(unsigned, /serial floor/);
  } finally {
    fs.rmSync(keys, { recursive: true, force: true });
  }
});

test('an update channel needs the manifest keys and a signing key; its record sits beside each manifest', () => {
  const keys = fs.mkdtempSync(path.join(os.tmpdir(), 'release-update-keys-'));
  try {
    execFileSync('openssl', ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', 'vendor.key'], { cwd: keys, stdio: 'ignore' });
    execFileSync('openssl', ['pkey', '-in', 'vendor.key', '-pubout', '-out', 'vendor.pub'], { cwd: keys, stdio: 'ignore' });
    const signed = { ...good, '--manifest-keys': path.join(keys, 'vendor.pub'), '--signing-key': path.join(keys, 'vendor.key') };
    const cases = [
      [good, ['--updates'], /launcher updates: --updates needs --manifest-keys and --signing-key.*make a key pair/],
      [{ ...good, '--rollout': '10' }, [], /launcher updates: --rollout and --idle-seconds are for --updates/],
      [{ ...good, '--idle-seconds': '60' }, [], /launcher updates: --rollout and --idle-seconds are for --updates/],
      [{ ...signed, '--rollout': '101' }, ['--updates'], /rollout: '101' is not a share from 0 to 100/],
      [{ ...signed, '--rollout': '' }, ['--updates'], /rollout: '' is not a share/],
      [{ ...signed, '--idle-seconds': '604801' }, ['--updates'], /idle seconds: '604801' is not a number of seconds/],
      [{ ...signed, '--idle-seconds': '1m' }, ['--updates'], /idle seconds: '1m' is not a number of seconds/],
    ];
    for (const [options, flags, message] of cases) {
      const { status, err } = release(options, { flags });
      assert.equal(status, 1, JSON.stringify(options));
      assert.match(err, message);
      assert.equal(err.split('\n').filter((line) => line.startsWith('  - ')).length, 1, err);
    }

    const plain = release(signed);
    assert.equal(plain.status, 0, plain.err);
    assert.match(plain.out, /launcher updates none: launchers never update themselves/);
    const updating = release({ ...signed, '--rollout': '10', '--idle-seconds': '120' }, { flags: ['--updates'] });
    assert.equal(updating.status, 0, updating.err);
    assert.match(updating.out, /launcher updates .* for 10 % of installs, switching after 120 s without a page/);
    assert.match(updating.out, /^ +windows-x86: launcher record https:\/\/win32\.example\.com:8443\/online\/win\.launcher\.json, launcher https:\/\/win32\.example\.com:8443\/archives\/launcher-VERSION$/m);
    assert.match(updating.out, /^ +linux: launcher record https:\/\/linux\.example\.com\/online\/win\.launcher\.json,/m);
    const defaults = release(signed, { flags: ['--updates'] });
    assert.match(defaults.out, /for 100 % of installs, switching after 600 s/);
  } finally {
    fs.rmSync(keys, { recursive: true, force: true });
  }
});
