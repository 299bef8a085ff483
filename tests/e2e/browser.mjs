// Shared by the browser tests: Debian's Chromium, headless, driven by
// Playwright, trusting exactly the keys a test names.
//
// Importing this exits with 77 (skipped, for CTest) where Chromium is absent,
// so browser tests run directly rather than under `node --test`.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { env, tempPath } from './harness.mjs';

export const CHROMIUM = '/usr/bin/chromium';
if (!fs.existsSync(CHROMIUM)) {
  console.log(`browser test skipped: ${CHROMIUM} is not installed ` +
    "(scripts/setup installs Debian's chromium package wherever the architecture has one)");
  process.exit(77);
}
const { chromium } = await import('playwright-core');

// The SPKI hashes of every certificate in the PEM files, for Chromium's
// --ignore-certificate-errors-spki-list.
export function spkiHashes(...files) {
  const pems = files.flatMap((file) => fs.readFileSync(file, 'utf8')
    .match(/-----BEGIN CERTIFICATE-----[\s\S]+?-----END CERTIFICATE-----/g) ?? []);
  const hash = (pem) => crypto.createHash('sha256')
    .update(new crypto.X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' }))
    .digest('base64');
  return [...new Set(pems.map(hash))];
}

// A browser with a profile of its own that accepts certificates whose chain
// holds one of the `trusted` keys, or (none given) only what the NSS database
// of `home` trusts; `args` adds switches. Closed and removed by close().
export async function launchChromium(name, trusted, { home, args = [] } = {}) {
  const profile = tempPath(`chromium-${name}`);
  fs.mkdirSync(profile, { recursive: true });
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...(trusted.length > 0 ? [`--ignore-certificate-errors-spki-list=${trusted.join(',')}`] : []),
      ...args],
    ...(home ? { env: { ...process.env, HOME: home } } : {}),
  });
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return context;
}

// The development PKI's keys: the launcher's chain and the vendor fixture's.
export const developmentKeys = () => spkiHashes(env.LAUNCHER_IDENTITY_PEM, env.VENDOR_CERT);

// Opens a page; `errors` collects uncaught exceptions of its script.
export async function openPage(t, browser, url) {
  const page = await browser.newPage();
  t.after(() => page.close());
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(url);
  return { page, errors };
}

// A copy of the published demo directory that a test may change.
export function siteCopy() {
  const root = tempPath('demo-site');
  fs.cpSync(env.DEMO_SITE_DIR, root, { recursive: true });
  return root;
}
