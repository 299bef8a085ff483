// The launcher under load, on loopback and bounded in time and count: many
// pages at once mixing good and bad frames, many short connections, and one
// module asked for by many pages at the same moment.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {
  connect, env, eventually, exampleModule, helloReply, launcherInstallation, libraryExtension, loadCompletion,
  loadReply, makeVendor, recorder, request, residentKiB, sanitized, sleep, startLauncher, startVendor,
  vendorRequests, waitForPort,
} from './harness.mjs';

const echoLibrary = exampleModule('echo');
// The launcher serves 50 connections at once; fewer under Wine, where each
// connection's owner lookup scans the descriptors of every Wine process.
const pageCount = Number(env.LOAD_TEST_PAGES || 50);
// 60 s gives the longer figure; CI runs 15 s, and fewer of both under
// ThreadSanitizer, whose launcher is many times slower.
const loadSeconds = Number(env.LOAD_TEST_SECONDS || 15);
const connectCycles = Number(env.LOAD_TEST_CYCLES || 2000);

// The vendor fixture with echo listed, and a launcher of its own.
async function launcherWithVendor(t, { echoInstalled = false, urlQuery = '' } = {}) {
  const vendor = makeVendor([{ name: 'echo', library: echoLibrary }], { urlQuery });
  await startVendor(t, vendor.root);
  const installation = launcherInstallation('load');
  if (echoInstalled) {
    fs.mkdirSync(installation.modules, { recursive: true });
    fs.copyFileSync(echoLibrary, path.join(installation.modules, `echo${libraryExtension}`));
  }
  const launcher = startLauncher(t, { bin: installation.bin, extraEnv: installation.env });
  await waitForPort(25945);
  return { vendor, installation, launcher };
}

async function openPages(count) {
  const pages = await Promise.all(Array.from({ length: count }, () => connect(25945)));
  await eventually(async () => JSON.parse(await request(pages[0], { request: { act: 'HELLO' } })).ready === 1);
  return pages;
}

// Frames that get no reply. None may close the connection.
const unanswered = [
  (ws) => ws.send(''),
  (ws) => ws.send('not json'),
  (ws) => ws.send('[1, 2, 3]'),
  (ws) => ws.send('{"request": {"act": "hello"}}'),
  (ws) => ws.send('{"request": {"act": 1}}'),
  (ws) => ws.send('{"target": "missing", "request": 1}'),
  (ws) => ws.send('{"target": ["echo"], "request": 1}'),
  (ws) => ws.send('{"target": "echo", "request": 1} trailing'),
  (ws) => ws.send(`{"a": ${'['.repeat(3000)}${']'.repeat(3000)}}`),
  (ws) => ws.send(crypto.randomBytes(300), { binary: true }),
  (ws) => ws.send('x'.repeat(200 * 1024)),
];

// Keeps `window` requests in flight on one page until `until`, one in three
// frames an unanswered one, and matches every reply against the requests in
// order: one connection's messages are handled in order.
function drivePage(ws, page, until, window = 4) {
  const expected = [];
  const stats = { page, answered: 0, unansweredSent: 0, wrong: [], lost: 0 };
  let n = 0;
  return new Promise((resolve) => {
    const finish = () => {
      ws.off('message', onMessage);
      stats.lost = expected.length;
      resolve(stats);
    };
    let grace = null;
    function pump() {
      while (expected.length < window && Date.now() < until) {
        const roll = Math.random();
        if (roll < 0.33) {
          unanswered[Math.floor(Math.random() * unanswered.length)](ws);
          ++stats.unansweredSent;
        } else if (roll < 0.8) {
          const id = `${page}-${n++}`;
          const pad = 'p'.repeat(Math.floor(Math.random() * 2000));
          ws.send(JSON.stringify({ target: 'echo', request: { n: id, p: pad } }));
          expected.push(`{\n\t"n" : "${id}",\n\t"p" : "${pad}"\n}`);
        } else if (roll < 0.85) {
          ws.send('{"request": {"act": "HELLO"}}');
          expected.push(helloReply(1));
        } else if (roll < 0.9) {
          // A fragmented request, a ping between its fragments.
          ws.send('{"request": ', { fin: false });
          ws.ping();
          ws.send('{"act": "HELLO"}}', { fin: true });
          expected.push(helloReply(1));
        } else {
          ws.send(JSON.stringify({ request: { act: 'LOAD', module: Math.random() < 0.5 ? 'echo' : 'unlisted' } }));
          expected.push(null);  // 0 for echo, 6 for the other: checked below
        }
      }
      if (Date.now() >= until && grace === null) {
        // Whatever is still owed after this is lost.
        grace = setTimeout(finish, 20000);
        grace.unref();
      }
      if (Date.now() >= until && expected.length === 0) {
        clearTimeout(grace);
        finish();
      }
    }
    function onMessage(data, isBinary) {
      const text = isBinary ? '<binary>' : data.toString();
      const want = expected.shift();
      const ok = want === null ? text === loadReply(0) || text === loadReply(6) : text === want;
      if (ok) ++stats.answered;
      else stats.wrong.push({ want, got: text.slice(0, 200) });
      pump();
    }
    ws.on('message', onMessage);
    pump();
    // A page whose window is full waits for replies; one whose deadline passed
    // with nothing owed must still be noticed.
    const ticker = setInterval(() => { if (Date.now() >= until) { clearInterval(ticker); pump(); } }, 200);
  });
}

test(`${pageCount} pages sending good and bad frames for ${loadSeconds} s get every answer`, async (t) => {
  await launcherWithVendor(t, { echoInstalled: true });
  const pages = await openPages(pageCount);
  for (const ws of pages) assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(0));

  const until = Date.now() + loadSeconds * 1000;
  const results = await Promise.all(pages.map((ws, page) => drivePage(ws, page, until)));
  const answered = results.reduce((sum, r) => sum + r.answered, 0);
  const unansweredSent = results.reduce((sum, r) => sum + r.unansweredSent, 0);
  const lost = results.reduce((sum, r) => sum + r.lost, 0);
  t.diagnostic(`${pageCount} pages, ${loadSeconds} s: ${answered} requests answered, ` +
    `${unansweredSent} bad frames, ${lost} replies lost`);
  assert.deepEqual(results.flatMap((r) => r.wrong), [], 'every reply is the one its request asked for');
  assert.equal(lost, 0, 'no valid request is left unanswered');
  assert.ok(answered > pageCount * 10, `${answered} answers`);

  for (const ws of pages) {
    assert.equal(ws.readyState, ws.OPEN);
    assert.equal(await request(ws, { request: { act: 'HELLO' } }), helloReply(1));
  }
  for (const ws of pages) ws.close();
});

test(`${connectCycles} connections opened and closed leave the resident memory where it was`, async (t) => {
  const launcher = startLauncher(t);
  await waitForPort(25945);
  // Each cycle does the handshake; some send a request first, some go away
  // without a close frame.
  const cycle = async (i) => {
    const ws = await connect(25945);
    if (i % 3 === 0) await request(ws, { request: { act: 'HELLO' } });
    if (i % 2 === 0) ws.terminate();
    else {
      const closed = new Promise((resolve) => ws.once('close', resolve));
      ws.close();
      await closed;
    }
  };
  const cycles = async (count) => {
    for (let i = 0; i < count; i += 10) await Promise.all(Array.from({ length: 10 }, (_, k) => cycle(i + k)));
    await sleep(1000);  // the endpoint forgets closed connections after their close
  };
  await cycles(200);  // the allocator's and the worker threads' first growth
  const before = residentKiB(launcher.pid);
  const started = Date.now();
  await cycles(connectCycles);
  const after = residentKiB(launcher.pid);
  t.diagnostic(`${connectCycles} cycles in ${Date.now() - started} ms; resident ${before} KiB before, ${after} KiB after`);

  const ws = await connect(25945);
  assert.equal(JSON.parse(await request(ws, { request: { act: 'HELLO' } })).act, 'HELLO');
  ws.close();
  // A sanitizer keeps freed memory aside for a while: there only the figures count.
  if (!sanitized) assert.ok(after - before < 4096, `resident memory grew by ${after - before} KiB`);
});

test(`LOAD of one module from ${pageCount} pages at once: one download, one reply and one completion each`,
  async (t) => {
    // The delay keeps the install running until every LOAD has arrived.
    await launcherWithVendor(t, { urlQuery: '?delay=3000' });
    const pages = await openPages(pageCount);
    const texts = pages.map((ws) => recorder(ws));
    const replies = await Promise.all(
      pages.map((ws) => request(ws, { request: { act: 'LOAD', module: 'echo' } }, 15000)));
    assert.deepEqual(new Set(replies), new Set([loadReply(2)]));
    await eventually(() => texts.every((list) => list.includes(loadCompletion(0))), { timeout: 60000 });
    await sleep(500);  // anything sent twice would be here by now
    for (const list of texts) {
      assert.equal(list.filter((x) => x === loadReply(2)).length, 1);
      assert.deepEqual(list.filter((x) => x.includes('"error"')), [loadCompletion(0)]);
    }
    assert.equal(await vendorRequests('/archives/echo.7z'), 1, 'one download');
    for (const ws of pages) assert.equal(await request(ws, { request: { act: 'LOAD', module: 'echo' } }), loadReply(0));
    for (const ws of pages) ws.close();
  });
