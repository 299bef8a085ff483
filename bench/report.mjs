// Turns the results of bench/run.mjs into docs/performance.md and its plots
// (gnuplot). The section "Changes and their effect" comes from
// bench/changes.md, kept by hand. Results of a run of some parts only
// (run.mjs --only) replace just those parts' sections, goal rows and notes in
// the existing page, each section marked as coming from its own run.
//   node bench/report.mjs --results FILE --out docs/performance.md [--before FILE]
// --before: results of the same benchmarks with an earlier build, set beside
// this run's in the section "Connecting, before and after".
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const argv = process.argv.slice(2);
const arg = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? argv[i + 1] : fallback;
};
const here = path.dirname(new URL(import.meta.url).pathname);
const r = JSON.parse(fs.readFileSync(arg('results'), 'utf8'));
const before = arg('before') ? JSON.parse(fs.readFileSync(arg('before'), 'utf8')) : null;
// The plain build's identity: RSA 4096 in older results.
const embeddedOf = (x) => x?.handshake?.embedded ?? x?.handshake?.rsa;
const embeddedKeyOf = (x) => x?.embeddedKey ?? 'RSA 4096';
const outFile = path.resolve(arg('out', path.join(here, '../docs/performance.md')));
const plotDir = path.join(path.dirname(outFile), 'performance');
fs.mkdirSync(plotDir, { recursive: true });

const fmt = (v, digits = 1) => {
  if (v === null || v === undefined || Number.isNaN(v)) return '–';
  if (Math.abs(v) >= 10000) return `${(v / 1000).toFixed(1)} k`;
  return v.toFixed(digits);
};
const ratio = (a, b) => (a == null || b == null || b === 0 ? '–' : `${(a / b).toFixed(2)}`);
const mib = (kib) => kib / 1024;
const table = (head, rows) => [`| ${head.join(' | ')} |`, `|${head.map(() => '---').join('|')}|`,
  ...rows.map((row) => `| ${row.join(' | ')} |`)].join('\n');
const lines = [];
const say = (...text) => lines.push(...text);
const allParts = ['idle', 'rtt', 'large', 'push', 'handshake', 'sign', 'startup', 'reload', 'install'];
const partial = Array.isArray(r.only) && allParts.some((part) => !r.only.includes(part));

// ---- plots --------------------------------------------------------------------

const plotWork = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-plots-'));
const gnuplot = (name, script) => {
  const run = spawnSync('gnuplot', [], { input: `set terminal pngcairo size 900,520 font ",10" noenhanced\n` +
    `set output "${path.join(plotDir, name)}"\n${script}`, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`gnuplot ${name}: ${run.stderr}`);
  return `performance/${name}`;
};
const dataFile = (name, rows) => {
  const file = path.join(plotWork, name);
  fs.writeFileSync(file, rows.map((row) => row.join(' ')).join('\n') + '\n');
  return file;
};

// ---- head -------------------------------------------------------------------

const m = r.machine;
say('# Performance', '',
  'Every figure here comes from one run of `scripts/bench` (add `--quick` for a short run that',
  'fills the same tables with less certainty). It builds the launcher in release mode, then runs',
  'each benchmark on loopback against the launcher and against its peer, alternating between the',
  'two: the peer is `bench/agent.mjs`, a small Node.js server on `https` + `ws` with the same',
  'certificate and key, answering HELLO, `echo` and `ticker` byte for byte as the launcher does',
  '(checked at the start of every run) and running the same 100 ms delivery tick. The load comes',
  'from `bench/wss_load` (C++, epoll, OpenSSL), TLS 1.2 for both servers. Server CPU time is read',
  'from `/proc/PID/stat` at the start and the end of each recording window. A ratio is always',
  'launcher ÷ agent.', '',
  `Machine: ${m.cores} cores (${m.model}), Linux ${m.kernel}; Node.js ${m.node}, ${m.openssl},`,
  `mbed TLS ${m.mbedtls}. Launcher ${r.version ?? '?'}. Run ${r.started.slice(0, 16).replace('T', ' ')} UTC` +
  `${r.quick ? ' (quick run)' : ''}; round trips and handshakes are medians of ${r.settings.repeats}` +
  ` runs of ${r.settings.window} s (after ${r.settings.warmup} s of warm-up).`, '');

// ---- goals ------------------------------------------------------------------

const rttOf = (pages, message, inflight) => r.rtt?.find((x) => x.pages === pages && x.message === message && x.inflight === inflight);
const goals = [];
const goal = (what, ours, theirs, value, target, met, unit = '') =>
  goals.push([what, `${fmt(ours, 2)}${unit}`, theirs == null ? '–' : `${fmt(theirs, 2)}${unit}`, value, target, met ? 'yes' : '**no**']);
if (r.rtt) {
  const one = rttOf(1, 'hello', 1);
  goal('p50 round trip, 1 page (HELLO)', one.launcher.p50_us, one.agent.p50_us, ratio(one.launcher.p50_us, one.agent.p50_us), '≤ 1.0', one.launcher.p50_us <= one.agent.p50_us, ' µs');
  for (const [pages, inflight] of [[1, 1], [1, 8], [50, 1], [50, 8]]) {
    for (const message of ['hello', 'echo']) {
      const x = rttOf(pages, message, inflight);
      const q = x.launcher.cpu_us_per_msg / x.agent.cpu_us_per_msg;
      const target = pages === 50 && inflight === 8 ? 0.8 : 0.7;
      goal(`CPU per message, ${pages} page${pages > 1 ? 's' : ''}, ${inflight} in flight, ${message}`,
        x.launcher.cpu_us_per_msg, x.agent.cpu_us_per_msg, q.toFixed(2), `≤ ${target}`, q <= target, ' µs');
    }
  }
}
if (embeddedOf(r)) {
  const h = embeddedOf(r);
  goal(`wss handshakes per second, ${embeddedKeyOf(r)}`, h.launcher.rate, h.agent.rate, ratio(h.launcher.rate, h.agent.rate), '≥ 0.8 (or the rest is the signature)', h.launcher.rate >= 0.8 * h.agent.rate);
}
if (r.handshake?.resumed && embeddedOf(r)) {
  const full = embeddedOf(r).launcher.cpu_ms_per_handshake;
  const x = r.handshake.resumed;
  const own = x.launcher.cpu_ms_per_handshake / full;
  const q = x.launcher.cpu_ms_per_handshake / x.agent.cpu_ms_per_handshake;
  goal('resumed handshake (ticket): launcher CPU per handshake', x.launcher.cpu_ms_per_handshake, x.agent.cpu_ms_per_handshake,
    `${q.toFixed(2)} (${own.toFixed(2)} × its full)`, '≤ 1.0, and ≤ 0.25 × its full', q <= 1 && own <= 0.25, ' ms');
}
if (r.handshake?.ecdsa && r.sign?.ecdsa?.ecdhe) {
  const h = r.handshake.ecdsa;
  const arithmetic = 1000 / r.sign.ecdsa.mbedtls + 1000 / r.sign.ecdsa.ecdhe;
  const rest = h.launcher.cpu_ms_per_handshake - arithmetic;
  goal('full handshake, ECDSA P-256: CPU besides the P-256 arithmetic', rest, h.agent.cpu_ms_per_handshake,
    ratio(rest, h.agent.cpu_ms_per_handshake), '≤ 1.0', rest <= h.agent.cpu_ms_per_handshake, ' ms');
}
if (r.idle) {
  const i50 = r.idle.find((x) => x.pages === 50);
  goal('idle RSS, 50 pages', mib(i50.launcher.rss_kib), mib(i50.agent.rss_kib), `${fmt(mib(i50.launcher.rss_kib))} MiB`, '≤ 10 MiB', mib(i50.launcher.rss_kib) <= 10, ' MiB');
  for (const x of r.idle) {
    goal(`idle CPU, ${x.pages} pages`, x.launcher.cpu_percent, x.agent.cpu_percent, ratio(x.launcher.cpu_percent, x.agent.cpu_percent), '≤ 1.0', x.launcher.cpu_percent <= x.agent.cpu_percent, ' %');
  }
}
if (r.install) {
  const big = r.install[r.install.length - 1];
  goal(`install of ${big.mib} MiB, LOAD to completion`, big.launcher_s, big.tools_s, ratio(big.launcher_s, big.tools_s), '≤ 1.0 × CLI', big.launcher_s <= big.tools_s, ' s');
}
if (r.startup) {
  const s = r.startup.launcher.open_p50_ms;
  goal('start-up to first wss connection', s, r.startup.agent.open_p50_ms, `${fmt(s)} ms`, '≤ 50 ms', s <= 50, ' ms');
  const u = r.startup.userIdentity;
  if (u) {
    goal("start-up to first wss connection, the user's own identity", u.open_p50_ms, r.startup.agentEcdsa.open_p50_ms,
      `${fmt(u.open_p50_ms)} ms`, '≤ 50 ms', u.open_p50_ms <= 50, ' ms');
  }
}
if (r.handshake?.ecdsa) {
  const h = r.handshake.ecdsa;
  goal("handshakes per second, the user's own identity (ECDSA P-256)", h.launcher.rate, h.agent.rate,
    ratio(h.launcher.rate, h.agent.rate), '≥ 0.9 × agent', h.launcher.rate >= 0.9 * h.agent.rate, '/s');
}
say('## Goals', '', table(['goal', 'launcher', 'agent', 'ratio or value', 'target', 'met'], goals), '');

// What keeps the goals that are not met from being met, from this run's figures.
// Each note with the part of the run it comes from.
const gaps = [];
const gapLabels = { rtt: '**CPU per message', handshake: '**Handshakes with', idle: '**Idle memory',
  install: '**Install of', startup: '**Start-up' };
const gap = (part, text) => gaps.push({ part, text });
const cpuRatio = (x) => x.launcher.cpu_us_per_msg / x.agent.cpu_us_per_msg;
if (r.rtt && r.rtt.some((x) => x.pages === 50 && cpuRatio(x) > 0.7)) {
  const worst = [...r.rtt].filter((x) => x.pages === 50)
    .sort((a, b) => b.launcher.cpu_us_per_msg / b.agent.cpu_us_per_msg - a.launcher.cpu_us_per_msg / a.agent.cpu_us_per_msg)[0];
  gap('rtt', `**CPU per message with 50 pages** (up to ${ratio(worst.launcher.cpu_us_per_msg, worst.agent.cpu_us_per_msg)} of the agent's): ` +
    'most of it is system time. Each page has a worker thread of its own, which wakes for its input, waits in ' +
    '`poll` and reads, where the agent\'s one event loop serves many pages per `epoll_wait`. Replies to requests ' +
    'that arrived together already go out with one write, as the agent\'s do. A worker thread per connection is ' +
    'kept by design.');
}
const emb = r.handshake?.embedded;
if (emb && r.embeddedKey === 'ECDSA P-256' && r.sign?.ecdsa?.ecdhe && emb.launcher.rate < 0.8 * emb.agent.rate) {
  const arithmetic = 1000 / r.sign.ecdsa.mbedtls + 1000 / r.sign.ecdsa.ecdhe;
  const res = r.handshake.resumed;
  gap('handshake', `**Handshakes with the ECDSA P-256 identity** (${ratio(emb.launcher.rate, emb.agent.rate)} of the agent's full ` +
    `handshakes): mbed TLS's P-256 arithmetic (the signature and the server's half of ECDHE) is ${fmt(arithmetic, 2)} ms of the ` +
    `launcher's ${fmt(emb.launcher.cpu_ms_per_handshake, 2)} ms per handshake; OpenSSL signs ` +
    `${ratio(r.sign.ecdsa.openssl, r.sign.ecdsa.mbedtls)} times as fast.` +
    (res ? ` A page that connects again resumes its session instead: ${fmt(res.launcher.cpu_ms_per_handshake, 2)} ms, ` +
      `${ratio(res.launcher.cpu_ms_per_handshake, res.agent.cpu_ms_per_handshake)} of the agent's resumed handshake.` : ''));
}
if (r.handshake?.rsa && r.sign?.rsa && r.handshake.rsa.launcher.rate < 0.8 * r.handshake.rsa.agent.rate) {
  const h = r.handshake.rsa;
  const sign = 1000 / r.sign.rsa.mbedtls;
  gap('handshake', `**Handshakes with the RSA 4096 identity** (${ratio(h.launcher.rate, h.agent.rate)} of the agent's): ` +
    `mbed TLS's RSA 4096 signature, ${fmt(sign, 1)} ms of the launcher's ${fmt(h.launcher.cpu_ms_per_handshake, 1)} ms ` +
    `of CPU per handshake; OpenSSL signs ${ratio(r.sign.rsa.openssl, r.sign.rsa.mbedtls)} times as fast. ` +
    (r.handshake.ecdsa ? `With the ECDSA P-256 identity the launcher reaches ${ratio(r.handshake.ecdsa.launcher.rate, r.handshake.ecdsa.agent.rate)} of the agent's rate.` : ''));
}
const idle50 = r.idle?.find((i) => i.pages === 50);
if (idle50 && mib(idle50.launcher.rss_kib) > 10) {
  const x = idle50.launcher;
  gap('idle', `**Idle memory** (${fmt(mib(x.rss_kib))} MiB resident with 50 pages): ${fmt(mib(x.rss_file_kib))} MiB of it ` +
    'are pages of the shared libraries (libcrypto, which libcurl brings for the manifest fetch, alone about 4 MiB), ' +
    `shared with every other process that uses them (PSS of the whole process: ${fmt(mib(x.pss_kib))} MiB). ` +
    `The launcher's own memory is ${fmt(mib(x.rss_anon_kib))} MiB: ${x.threads} threads' stacks as far as they were used, ` +
    'and two TLS record buffers of about 16.7 KiB per connection, a size fixed by the distribution\'s build of mbed TLS.');
}
if (r.install) {
  const big = r.install[r.install.length - 1];
  if (big.launcher_s > big.tools_s) {
    const st = big.stages;
    gap('install', `**Install of ${big.mib} MiB** (${ratio(big.launcher_s, big.tools_s)} of the pipeline): ` +
      `the download with its digest took ${fmt(st.download_s, 2)} s against curl's ${fmt(st.curl_s, 2)} s and ` +
      `sha512sum's ${fmt(st.sha512sum_s, 2)} s, the extraction ${fmt(st.extract_s, 2)} s against 7zz's ` +
      `${fmt(st['7zz_s'], 2)} s; the rest of the LOAD time is the check of the unpacked library, the move ` +
      'into `modules/` and the wait for the delivery tick (up to 100 ms).');
  }
}
if (r.startup && r.startup.launcher.open_p50_ms > 50) {
  const st = r.startup;
  gap('startup', `**Start-up** (${fmt(st.launcher.open_p50_ms)} ms to the first connection): the launcher listens after ` +
    `${fmt(st.launcher.listen_p50_ms)} ms, of which loading its libraries takes ${st.floor ? fmt(st.floor.listen_p50_ms) : '?'} ms. ` +
    `The rest is the first handshake: its ${embeddedKeyOf(r)} signature alone is ` +
    `${r.sign ? fmt(1000 / (embeddedKeyOf(r) === 'RSA 4096' ? r.sign.rsa : r.sign.ecdsa).mbedtls, 1) : '?'} ms of CPU, and at start it shares the two cores with the manifest ` +
    'fetch (loading libcurl and its own TLS handshake) and with the creation of the worker threads, on a machine busy with ' +
    'other work.');
}
const gapsHeading = '## What keeps the other goals out of reach';
if (gaps.length) say(gapsHeading, '', ...gaps.map((g) => `- ${g.text}`), '');

// ---- round trips --------------------------------------------------------------

if (r.rtt) {
  say('## Round trips', '',
    'Each page (connection) keeps one or eight requests in flight and sends the next as soon as a reply',
    'arrives. HELLO is answered by the server itself; `echo` goes through the module (in the agent, a',
    'function giving the same text back). "CPU" is the server process\'s CPU time per reply.', '');
  const rows = r.rtt.map((x) => {
    const L = x.launcher; const A = x.agent;
    return [x.message === 'hello' ? 'HELLO' : 'echo', x.pages, x.inflight,
      fmt(L.rate, 0), fmt(A.rate, 0), ratio(L.rate, A.rate),
      fmt(L.p50_us), fmt(A.p50_us), ratio(L.p50_us, A.p50_us),
      fmt(L.p99_us), fmt(A.p99_us), ratio(L.p99_us, A.p99_us),
      fmt(L.cpu_us_per_msg), fmt(A.cpu_us_per_msg), ratio(L.cpu_us_per_msg, A.cpu_us_per_msg)];
  });
  say(table(['request', 'pages', 'in flight', 'launcher msgs/s', 'agent msgs/s', 'ratio',
    'launcher p50 µs', 'agent p50 µs', 'ratio', 'launcher p99 µs', 'agent p99 µs', 'ratio',
    'launcher CPU µs/msg', 'agent CPU µs/msg', 'ratio'], rows), '');
  const first = r.rtt[0];
  say(`Cipher suites negotiated: launcher ${first.launcher.cipher}, agent ${first.agent.cipher}.`, '');

  const curves = [[1, 'hello', 1], [50, 'echo', 8]].map(([pages, message, inflight]) => {
    const x = rttOf(pages, message, inflight);
    return {
      title: `${pages} page${pages > 1 ? 's' : ''}, ${message === 'hello' ? 'HELLO' : 'echo'}, ${inflight} in flight`,
      launcher: dataFile(`rtt-l-${pages}.dat`, x.launcher.curve),
      agent: dataFile(`rtt-a-${pages}.dat`, x.agent.curve),
    };
  });
  const png = gnuplot('round-trip-percentiles.png', `
set multiplot layout 1,2
set logscale xy
set xlabel "percentile (tail to the right)"
set ylabel "round trip, µs"
set key top left
set grid
set xtics ("50" 2, "90" 10, "99" 100, "99.9" 1000, "99.99" 10000)
${curves.map((c) => `set title "${c.title}"
plot "${c.launcher}" using (100/(100-$1)):2 with lines lw 2 title "launcher", \\
     "${c.agent}" using (100/(100-$1)):2 with lines lw 2 title "agent"`).join('\n')}
unset multiplot`);
  say(`![Round-trip latency percentiles](${png})`, '');
}

// ---- large messages ---------------------------------------------------------

if (r.large) {
  const [one, split] = [0, 128 << 10].map((f) => r.large.find((x) => x.fragment === f));
  say('## Large messages', '',
    'One page sends a 1 MiB `echo` request, one in flight, in one frame and then in 128 KiB',
    'fragments, as Chromium sends any message over 128 KiB; the reply is one frame of the same size.',
    '"CPU" is the server process\'s CPU time per reply.', '');
  say(table(['request', 'launcher msgs/s', 'agent msgs/s', 'launcher CPU µs/msg', 'agent CPU µs/msg', 'ratio'],
    [[one, 'one frame'], [split, '128 KiB fragments']].filter(([x]) => x).map(([x, name]) => [name,
      fmt(x.launcher.rate, 0), fmt(x.agent.rate, 0), fmt(x.launcher.cpu_us_per_msg, 0),
      fmt(x.agent.cpu_us_per_msg, 0), ratio(x.launcher.cpu_us_per_msg, x.agent.cpu_us_per_msg)])), '');
  if (one && split) {
    say(`Fragments ÷ one frame, CPU per message: launcher ${ratio(split.launcher.cpu_us_per_msg, one.launcher.cpu_us_per_msg)}` +
      ` (goal ≤ 1.2), agent ${ratio(split.agent.cpu_us_per_msg, one.agent.cpu_us_per_msg)}.`, '');
  }
}

// ---- handshakes ---------------------------------------------------------------

if (r.handshake) {
  say('## Handshakes', '',
    'Four at a time: TCP connect, TLS 1.2 handshake, WebSocket upgrade, close. "TLS share" is the',
    'part of the client\'s set-up time spent in the TLS handshake. Full handshakes offer no session;',
    'in the "resumed" row every connection offers the session ticket of the last full handshake, as a',
    'page that reloads does. Both servers issue tickets: the launcher its own (two hours\' lifetime), the',
    'agent Node\'s default ones. The plain build embeds the development identity; the "user\'s own" row',
    'is a second launcher that makes each user\'s identity (`LAUNCHER_USER_TLS_IDENTITY`), with the same',
    'identity in the agent.', '');
  const names = { rsa: 'RSA 4096, full', embedded: `${embeddedKeyOf(r)}, plain build, full`,
    resumed: `${embeddedKeyOf(r)}, plain build, resumed`, ecdsa: "ECDSA P-256, user's own, full" };
  const rows = Object.entries(r.handshake).map(([kind, h]) => [names[kind] ?? kind,
    fmt(h.launcher.rate), fmt(h.agent.rate), ratio(h.launcher.rate, h.agent.rate),
    `${fmt(h.launcher.tls_share * 100, 0)} %`, `${fmt(h.agent.tls_share * 100, 0)} %`,
    fmt(h.launcher.cpu_ms_per_handshake, 2), fmt(h.agent.cpu_ms_per_handshake, 2),
    `${h.launcher.cipher}, ${h.launcher.key_exchange} / ${h.agent.cipher}, ${h.agent.key_exchange}`]);
  say(table(['identity', 'launcher /s', 'agent /s', 'ratio', 'launcher TLS share', 'agent TLS share',
    'launcher CPU ms each', 'agent CPU ms each', 'cipher suite, key exchange (launcher / agent)'], rows), '');
}
if (r.sign) {
  say('Signing rates of the two TLS libraries, per second of CPU time on one thread',
    '(`bench/tls_sign_rate` with mbed TLS, `openssl speed` with OpenSSL, which the agent uses):', '');
  say(table(['key', 'mbed TLS signs/s', 'OpenSSL signs/s', 'ratio'], [
    ...(r.sign.rsa ? [['RSA 4096', fmt(r.sign.rsa.mbedtls), fmt(r.sign.rsa.openssl), ratio(r.sign.rsa.mbedtls, r.sign.rsa.openssl)]] : []),
    ['ECDSA P-256', fmt(r.sign.ecdsa.mbedtls), fmt(r.sign.ecdsa.openssl), ratio(r.sign.ecdsa.mbedtls, r.sign.ecdsa.openssl)],
  ]), '');
  for (const [kind, name] of [['rsa', 'RSA 4096'], ['ecdsa', 'ECDSA P-256']]) {
    const h = r.handshake?.[kind];
    if (!h || !r.sign[kind]) continue;
    const ours = 1000 / r.sign[kind].mbedtls;
    const theirs = 1000 / r.sign[kind].openssl;
    const rest = h.launcher.cpu_ms_per_handshake - ours;
    say(`${name}: one signature costs mbed TLS ${fmt(ours, 2)} ms of CPU, ` +
      `${fmt(ours / h.launcher.cpu_ms_per_handshake * 100, 0)} % of the launcher's ` +
      `${fmt(h.launcher.cpu_ms_per_handshake, 2)} ms per handshake; the rest, ${fmt(rest, 2)} ms, ` +
      `compares with the agent's ${fmt(h.agent.cpu_ms_per_handshake, 2)} ms, of which OpenSSL's signature is ` +
      `${fmt(theirs, 2)} ms.`, '');
    if (kind === 'ecdsa' && r.sign.ecdsa.ecdhe) {
      const ecdhe = 1000 / r.sign.ecdsa.ecdhe;
      say(`With the server's half of the ECDHE exchange on secp256r1 (${fmt(ecdhe, 2)} ms: its key pair and the ` +
        `shared secret), mbed TLS's P-256 arithmetic is ${fmt(ours + ecdhe, 2)} ms, ` +
        `${fmt((ours + ecdhe) / h.launcher.cpu_ms_per_handshake * 100, 0)} % of the handshake; the rest, ` +
        `${fmt(h.launcher.cpu_ms_per_handshake - ours - ecdhe, 2)} ms, is ` +
        `${ratio(h.launcher.cpu_ms_per_handshake - ours - ecdhe, h.agent.cpu_ms_per_handshake)} of the agent's whole handshake.`, '');
    }
  }
}

// ---- before and after ---------------------------------------------------------

if (before) {
  const rows = [];
  const row = (what, was, now, agent, unit) => rows.push([what, was == null ? '–' : `${fmt(was, 2)}${unit}`,
    now == null ? '–' : `${fmt(now, 2)}${unit}`, was == null || now == null ? '–' : ratio(now, was),
    agent == null ? '–' : `${fmt(agent, 2)}${unit}`, now == null || agent == null ? '–' : ratio(now, agent)]);
  const bFull = embeddedOf(before); const aFull = embeddedOf(r);
  if (aFull) row(`full handshake, plain build (${embeddedKeyOf(before)} → ${embeddedKeyOf(r)}), CPU each`,
    bFull?.launcher.cpu_ms_per_handshake, aFull.launcher.cpu_ms_per_handshake, aFull.agent.cpu_ms_per_handshake, ' ms');
  if (r.handshake?.resumed) {
    row('handshake offering its session, plain build, CPU each', before.handshake?.resumed?.launcher.cpu_ms_per_handshake,
      r.handshake.resumed.launcher.cpu_ms_per_handshake, r.handshake.resumed.agent.cpu_ms_per_handshake, ' ms');
    const share = (x) => (x ? x.launcher.resumed / x.launcher.handshakes * 100 : null);
    row('handshakes offering their session that resumed', share(before.handshake?.resumed), share(r.handshake.resumed),
      share({ launcher: r.handshake.resumed.agent }), ' %');
  }
  if (r.handshake?.ecdsa) row("full handshake, user's own ECDSA P-256 identity, CPU each", before.handshake?.ecdsa?.launcher.cpu_ms_per_handshake,
    r.handshake.ecdsa.launcher.cpu_ms_per_handshake, r.handshake.ecdsa.agent.cpu_ms_per_handshake, ' ms');
  const bRtt = (p, m, i) => before.rtt?.find((x) => x.pages === p && x.message === m && x.inflight === i);
  for (const [pages, inflight] of [[50, 8], [1, 1]]) {
    for (const message of ['hello', 'echo']) {
      const x = rttOf(pages, message, inflight);
      if (x) row(`CPU per message, ${pages} page${pages > 1 ? 's' : ''}, ${inflight} in flight, ${message}`,
        bRtt(pages, message, inflight)?.launcher.cpu_us_per_msg, x.launcher.cpu_us_per_msg, x.agent.cpu_us_per_msg, ' µs');
    }
  }
  if (r.startup) row('start-up to first wss connection, plain build (median of 10)', before.startup?.launcher.open_p50_ms,
    r.startup.launcher.open_p50_ms, r.startup.agent.open_p50_ms, ' ms');
  if (r.startup?.userIdentity) row("start-up to first wss connection, user's own identity", before.startup?.userIdentity?.open_p50_ms,
    r.startup.userIdentity.open_p50_ms, r.startup.agentEcdsa.open_p50_ms, ' ms');
  if (r.reload) {
    row('page reload in Chromium to first reply, from navigation (median)', before.reload?.reload_from_navigation_p50_ms,
      r.reload.reload_from_navigation_p50_ms, null, ' ms');
    row('page reload in Chromium to first reply, from the WebSocket (median)', before.reload?.reload_from_socket_p50_ms,
      r.reload.reload_from_socket_p50_ms, null, ' ms');
    row('reloads whose handshake the launcher resumed', before.reload ? before.reload.resumed_in_log : null,
      r.reload.resumed_in_log, null, ` of ${r.reload.rounds}`);
  }
  say('## Connecting, before and after', '',
    `"Before" is the launcher at ${before.commit ?? 'the earlier commit'}, measured with the same benchmarks on the same`,
    `machine (${before.started.slice(0, 16).replace('T', ' ')} UTC); "after" and the agent are this run.`,
    'The reload rows come from `bench/reload.mjs`: Debian\'s Chromium, headless, loads a page from the vendor',
    'fixture server that opens a WebSocket to the launcher and sends HELLO, then reloads it',
    `${r.reload?.rounds ?? 10} times; each time is taken in the page up to the reply (the agent is not part of it).`, '');
  say(table(['figure', 'before', 'after', 'after ÷ before', 'agent', 'after ÷ agent'], rows), '');
}

// ---- idle -------------------------------------------------------------------

if (r.idle) {
  say('## Idle', '',
    `Pages connected and silent for ${r.idle[0].launcher.seconds.toFixed(0)} s; the launcher has \`echo\` and \`ticker\``,
    'loaded (so every tick polls `ticker` for every page), the agent runs its tick. Memory is taken at',
    'the end of the window: the resident set (RSS), split into anonymous memory (heap, stacks: the',
    'process\'s own) and pages of mapped files (mostly shared libraries, which every process using them',
    'shares); PSS divides shared pages among the processes that map them; "virtual" is the address space.', '');
  say(table(['pages', 'launcher CPU %', 'agent CPU %', 'ratio', 'launcher RSS MiB', 'anon / file',
    'PSS', 'agent RSS MiB', 'anon / file', 'PSS', 'ratio (RSS)', 'launcher virtual MiB', 'threads'], r.idle.map((x) => [x.pages,
    fmt(x.launcher.cpu_percent, 2), fmt(x.agent.cpu_percent, 2), ratio(x.launcher.cpu_percent, x.agent.cpu_percent),
    fmt(mib(x.launcher.rss_kib)), `${fmt(mib(x.launcher.rss_anon_kib))} / ${fmt(mib(x.launcher.rss_file_kib))}`,
    fmt(mib(x.launcher.pss_kib)), fmt(mib(x.agent.rss_kib)),
    `${fmt(mib(x.agent.rss_anon_kib))} / ${fmt(mib(x.agent.rss_file_kib))}`, fmt(mib(x.agent.pss_kib)),
    ratio(x.launcher.rss_kib, x.agent.rss_kib), fmt(mib(x.launcher.vsz_kib), 0), x.launcher.threads])), '');
}

// ---- push -------------------------------------------------------------------

if (r.push) {
  say('## Push latency', '',
    'A page starts `ticker` and waits for its first pushed message: the time from the start reply',
    '(from then on `ticker` has a message ready) to that message\'s arrival. The tick writes it at its',
    'next pass, so the wait is spread over 0–100 ms; "period" is the time between two ticks. Rounds',
    'start at random moments.', '');
  say(table(['pages', 'samples', 'launcher p50 ms', 'agent p50 ms', 'launcher p90', 'agent p90',
    'launcher p99', 'agent p99', 'launcher max', 'agent max', 'launcher period', 'agent period'],
  r.push.map((x) => [x.pages, `${x.launcher.samples} / ${x.agent.samples}`,
    fmt(x.launcher.p50_ms), fmt(x.agent.p50_ms), fmt(x.launcher.p90_ms), fmt(x.agent.p90_ms),
    fmt(x.launcher.p99_ms), fmt(x.agent.p99_ms), fmt(x.launcher.max_ms), fmt(x.agent.max_ms),
    fmt(x.launcher.period_p50_ms), fmt(x.agent.period_p50_ms)])), '');
  const cdf = (samples) => samples.map((v, i) => [v, ((i + 1) / samples.length).toFixed(4)]);
  const sets = r.push.flatMap((x) => ['launcher', 'agent'].map((who) => ({
    file: dataFile(`push-${who}-${x.pages}.dat`, cdf(x[who].samples_ms)),
    title: `${who}, ${x.pages} page${x.pages > 1 ? 's' : ''}`,
  })));
  const png = gnuplot('push-latency.png', `
set xlabel "from ticker's start reply to its first pushed message, ms"
set ylabel "fraction of rounds"
set key bottom right
set grid
set xrange [0:*]
set yrange [0:1]
plot ${sets.map((s) => `"${s.file}" using 1:2 with steps lw 2 title "${s.title}"`).join(', ')}`);
  say(`![Push latency, cumulative](${png})`, '');
}

// ---- install ------------------------------------------------------------------

if (r.install) {
  const rounds = r.install[0].launcher_runs_s?.length ?? r.settings.installRounds;
  say('## Module install', '',
    'LOAD of a module that is not installed, until the completion event arrives, against the vendor',
    'fixture server on loopback; next to it, the same archive through `curl -o && sha512sum && 7zz x`;',
    `the two alternate, ${rounds} rounds each, and the table gives the medians. The archives hold the`,
    '`echo` module and incompressible data. The stage split times the launcher\'s own routines',
    '(`bench/install_bench stages`) next to each command: the download with the archive\'s SHA-512,',
    'which the launcher takes as the bytes arrive, on a thread of its own; the SHA-512 of the whole',
    'file, which an install takes only of an archive it finds downloaded already; the extraction.',
    'The LOAD figure also holds the wait for the delivery tick (up to 100 ms).', '');
  say(table(['module', 'archive MiB', 'launcher LOAD s', 'CLI s', 'ratio', 'download and digest / curl s',
    'digest of the file / sha512sum s', 'extract / 7zz x s'], r.install.map((x) => {
    const s = x.stages;
    return [`${x.mib} MiB`, fmt(x.archive_bytes / 1048576), fmt(x.launcher_s, 3), fmt(x.tools_s, 3),
      ratio(x.launcher_s, x.tools_s), `${fmt(s.download_s, 3)} / ${fmt(s.curl_s, 3)}`,
      `${fmt(s.verify_s, 3)} / ${fmt(s.sha512sum_s, 3)}`, `${fmt(s.extract_s, 3)} / ${fmt(s['7zz_s'], 3)}`];
  })), '');
  const big = r.install[r.install.length - 1];
  if (big.launcher_runs_s) {
    const runs = (list) => list.map((v) => v.toFixed(3)).join(', ');
    say(`Every round of ${big.mib} MiB, in seconds: launcher ${runs(big.launcher_runs_s)}; CLI ${runs(big.tools_runs_s)}.`, '');
  }
  const data = dataFile('install.dat', r.install.map((x) => [x.archive_bytes / 1048576, x.launcher_s, x.tools_s]));
  const png = gnuplot('install-time.png', `
set logscale xy
set xrange [0.7:300]
set xlabel "archive size, MiB"
set ylabel "seconds"
set key top left
set grid
plot "${data}" using 1:2 with linespoints lw 2 pt 7 title "launcher: LOAD to completion", \\
     "${data}" using 1:3 with linespoints lw 2 pt 5 title "curl -o && sha512sum && 7zz x"`);
  say(`![Install time against archive size](${png})`, '');
}

// ---- start-up ---------------------------------------------------------------

if (r.startup) {
  const s = r.startup;
  say('## Start-up', '',
    `Process start to the first accepted wss connection (the WebSocket upgrade answered), median of ${s.launcher.rounds}`,
    'starts; the load generator starts the process and tries to connect every 0.5 ms from then on.', '');
  say(table(['', 'listening ms', 'first wss connection ms', 'fastest', 'slowest'], [
    ['launcher', fmt(s.launcher.listen_p50_ms), fmt(s.launcher.open_p50_ms), fmt(s.launcher.open_min_ms), fmt(s.launcher.open_max_ms)],
    ['agent', fmt(s.agent.listen_p50_ms), fmt(s.agent.open_p50_ms), fmt(s.agent.open_min_ms), fmt(s.agent.open_max_ms)],
    ...(s.userIdentity ? [
      ["launcher, the user's own identity", fmt(s.userIdentity.listen_p50_ms), fmt(s.userIdentity.open_p50_ms), fmt(s.userIdentity.open_min_ms), fmt(s.userIdentity.open_max_ms)],
      ['agent, the same ECDSA identity', fmt(s.agentEcdsa.listen_p50_ms), fmt(s.agentEcdsa.open_p50_ms), fmt(s.agentEcdsa.open_min_ms), fmt(s.agentEcdsa.open_max_ms)],
    ] : []),
  ]), '');
  if (s.floor) {
    say('A program that only listens on the port but is linked like the launcher (`bench/startup_floor`,',
      `the same shared libraries) listens after ${fmt(s.floor.listen_p50_ms)} ms: loading the libraries and running`,
      'their initialisers, before any of the launcher\'s own code runs.', '');
  }
}

const changes = path.join(here, 'changes.md');
if (fs.existsSync(changes)) say(fs.readFileSync(changes, 'utf8').trimEnd(), '');

// The page as its head and its '## ' sections, each starting with its heading.
const sectionsOf = (text) => {
  const sections = [{ heading: '', lines: [] }];
  for (const line of text.split('\n')) {
    if (line.startsWith('## ')) sections.push({ heading: line, lines: [] });
    sections[sections.length - 1].lines.push(line);
  }
  return sections;
};

// Only the parts this run covers: their sections, goal rows and notes; and
// the hand-kept changes, as they are now.
function mergeIntoPage() {
  const page = sectionsOf(fs.readFileSync(outFile, 'utf8'));
  const when = `${r.started.slice(0, 16).replace('T', ' ')} UTC`;
  const note = `From a separate run of \`scripts/bench --only ${r.only.join(',')}\` (${when}` +
    `${r.quick ? ', quick' : ''}), not the run the rest of this page comes from.`;
  const kept = ['', '## Goals', gapsHeading];
  const handKept = '## Changes and their effect';
  for (const section of sectionsOf(lines.join('\n'))) {
    if (kept.includes(section.heading)) continue;
    const fresh = section.heading === handKept ? section.lines : [section.heading, '', note, ...section.lines.slice(1)];
    const at = page.findIndex((s) => s.heading === section.heading);
    if (at >= 0) {
      page[at].lines = fresh;
    } else {
      const changesAt = page.findIndex((s) => s.heading === '## Changes and their effect');
      page.splice(changesAt >= 0 ? changesAt : page.length, 0, { heading: section.heading, lines: fresh });
    }
  }
  const goalRows = page.find((s) => s.heading === '## Goals')?.lines;
  for (const row of goalRows ? goals : []) {
    const at = goalRows.findIndex((line) => line.startsWith(`| ${row[0]} |`));
    const text = `| ${row.join(' | ')} |`;
    if (at >= 0) goalRows[at] = text;
    else goalRows.splice(goalRows.findLastIndex((line) => line.startsWith('|')) + 1, 0, text);
  }
  const covered = r.only.filter((part) => gapLabels[part]);
  const notes = page.find((s) => s.heading === gapsHeading)?.lines;
  if (notes) {
    const others = notes.filter((line) => !covered.some((part) => line.startsWith(`- ${gapLabels[part]}`)));
    const last = others.findLastIndex((line) => line.startsWith('- '));
    others.splice(last >= 0 ? last + 1 : 2, 0, ...gaps.filter((g) => covered.includes(g.part)).map((g) => `- ${g.text}`));
    notes.splice(0, notes.length, ...others);
  }
  return page.flatMap((s) => s.lines).join('\n');
}

fs.writeFileSync(outFile, partial && fs.existsSync(outFile) ? mergeIntoPage() : lines.join('\n'));
fs.rmSync(plotWork, { recursive: true, force: true });
console.error(`wrote ${outFile}`);
