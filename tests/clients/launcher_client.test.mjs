// The page client's ordering rules, against a scripted stand-in for the
// launcher's WebSocket: orders of arrival that a real launcher produces only
// by chance (a push before a reply, an install's completion before the LOAD
// reply that started it, a reply after its time limit).
import assert from 'node:assert/strict';
import test from 'node:test';
import { Launcher } from '../../clients/js/launcher-client.js';

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

// A WebSocket whose far end is `script(socket, envelope)`: it answers by
// calling socket.deliver(message). `refuse(url)` makes a port fail to open.
function fakeWebSocket({ script, refuse = () => false }) {
  const sockets = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.sent = [];
      this.closed = false;
      sockets.push(this);
      setTimeout(() => {
        if (refuse(url)) {
          this.onerror?.({});
          this.onclose?.({});
        } else {
          this.onopen?.({});
        }
      }, 0);
    }

    send(text) {
      const envelope = JSON.parse(text);
      this.sent.push(envelope);
      setTimeout(() => script(this, envelope), 0);
    }

    deliver(message) {
      if (!this.closed) this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
    }

    close() {
      this.closed = true;
    }
  }
  return { FakeSocket, sockets };
}

const helloReply = { act: 'HELLO', ready: 1, version: '9.8.7' };

function launcherAnswering(script, options = {}) {
  const fake = fakeWebSocket({
    script: (socket, envelope) => {
      if (envelope.request?.act === 'HELLO' && envelope.target === undefined) socket.deliver(helloReply);
      else script(socket, envelope);
    },
    refuse: options.refuse,
  });
  const launcher = new Launcher({ WebSocket: fake.FakeSocket, reconnect: false, ...options.client });
  return { launcher, sockets: fake.sockets };
}

test('a push that arrives before the reply goes to onPush when isPush claims it, else it is the reply', async () => {
  const { launcher } = launcherAnswering((socket, envelope) => {
    if (envelope.request?.act === 'LOAD') socket.deliver({ act: 'LOAD', result: 0 });
    else {
      socket.deliver({ tick: 7 });
      socket.deliver({ answer: envelope.request });
    }
  });
  await launcher.connect();
  const pushes = [];
  launcher.onPush('ticking', (message, text) => pushes.push([message, text]));
  await launcher.load('ticking', { isPush: (message) => message?.tick !== undefined });
  assert.deepEqual(await launcher.request('ticking', 1), { answer: 1 });
  assert.deepEqual(pushes, [[{ tick: 7 }, '{"tick":7}']]);

  await launcher.load('plain');
  assert.deepEqual(await launcher.request('plain', 2), { tick: 7 }); // documented: the first text
});

test('requests to one module go one at a time; different modules side by side', async () => {
  const waiting = [];
  const { launcher, sockets } = launcherAnswering((socket, envelope) => {
    if (envelope.request?.act === 'LOAD') socket.deliver({ act: 'LOAD', result: 0 });
    else waiting.push(() => socket.deliver({ n: envelope.request }));
  });
  await launcher.connect();
  await launcher.load('a');
  await launcher.load('b');
  const replies = [launcher.request('a', 1), launcher.request('a', 2), launcher.request('b', 3)];
  await tick();
  await tick();
  const requestsSent = () => sockets.flatMap((s) => s.sent).filter((e) => e.target).map((e) => e.request);
  assert.deepEqual(requestsSent().sort(), [1, 3]); // a's second waits for the first's reply
  waiting.shift()();
  await tick();
  await tick();
  assert.deepEqual(requestsSent().sort(), [1, 2, 3]);
  while (waiting.length) waiting.shift()();
  assert.deepEqual(await Promise.all(replies), [{ n: 1 }, { n: 2 }, { n: 3 }]);
});

test('an install\'s events may overtake the LOAD reply; after a good install LOAD is sent again', async () => {
  let loads = 0;
  const { launcher, sockets } = launcherAnswering((socket, envelope) => {
    if (envelope.request?.act !== 'LOAD') return;
    loads += 1;
    if (loads === 1) {
      socket.deliver({ act: 'LOAD', result: 2, size: 5, total: 10 });
      socket.deliver({ act: 'LOAD', result: 2, size: 10, total: 10 });
      socket.deliver({ act: 'LOAD', error: 0, result: 2 });
      socket.deliver({ act: 'LOAD', result: 3 });
    } else {
      socket.deliver({ act: 'LOAD', result: 0 });
    }
  });
  await launcher.connect();
  const progress = [];
  await launcher.load('m', { onProgress: (p) => progress.push(p) });
  assert.equal(loads, 2);
  assert.deepEqual(progress, [
    { stage: 'download', size: 5, total: 10 },
    { stage: 'download', size: 10, total: 10 },
    { stage: 'install', result: 3, reason: 'another version is installed' },
    { stage: 'installed' },
  ]);
  // Both LOADs went over the module's own connection, not the launcher's.
  const loadSockets = sockets.filter((s) => s.sent.some((e) => e.request?.act === 'LOAD'));
  assert.equal(loadSockets.length, 1);
  assert.notEqual(loadSockets[0], sockets[0]);
});

test('a reply after its time limit is not taken for the next request\'s', async () => {
  const { launcher, sockets } = launcherAnswering((socket, envelope) => {
    if (envelope.request?.act === 'LOAD') socket.deliver({ act: 'LOAD', result: 0 });
    else if (envelope.request === 'slow') setTimeout(() => socket.deliver({ late: true }), 80);
    else socket.deliver({ n: envelope.request });
  }, { client: { replyTimeout: 40 } });
  await launcher.connect();
  await launcher.load('m');
  const slow = await launcher.request('m', 'slow').catch((error) => error);
  assert.equal(slow.code, 'timeout');
  const before = sockets.length;
  assert.deepEqual(await launcher.request('m', 1), { n: 1 });
  assert.equal(sockets.length, before + 1); // a fresh connection
  await new Promise((resolve) => setTimeout(resolve, 100)); // the late reply arrives on the old one
  assert.deepEqual(await launcher.request('m', 2), { n: 2 });
});

test('discovery: refused ports and endpoints that answer otherwise than HELLO are passed over', async () => {
  // Port 25945 refuses; 25946 opens but answers HELLO with something else;
  // from 25947 on, the launcher answers (or, in the second run, nothing does).
  const discover = (launcherFrom) => {
    const fake = fakeWebSocket({
      script: (socket) => {
        const port = Number(socket.url.match(/:(\d+)\/$/)[1]);
        socket.deliver(port >= launcherFrom ? helloReply : { act: 'HELLO', ready: 'yes' });
      },
      refuse: (url) => url.endsWith(':25945/'),
    });
    return new Launcher({ WebSocket: fake.FakeSocket, replyTimeout: 30, reconnect: false }).connect();
  };
  assert.deepEqual(await discover(25947), { port: 25947, url: 'wss://localhost:25947/', version: '9.8.7', ready: 1 });
  const none = await discover(Infinity).catch((error) => error);
  assert.equal(none.code, 'unreachable');
  assert.deepEqual(none.attempts.map((a) => a.outcome),
    ['failed', 'not-launcher', 'not-launcher', 'not-launcher', 'not-launcher']);
  assert.match(none.message, /Something other than the launcher answered on ports 25946, 25947, 25948, 25949\./);
});

test('a message JSON cannot write fails with its own code and does not hold up the next request', async () => {
  const { launcher, sockets } = launcherAnswering((socket, envelope) => {
    if (envelope.request?.act === 'LOAD') socket.deliver({ act: 'LOAD', result: 0 });
    else socket.deliver({ answer: envelope.request });
  });
  await launcher.connect();
  await launcher.load('plain');
  const cyclic = {};
  cyclic.self = cyclic;
  for (const message of [{ big: 1n }, cyclic]) {
    await assert.rejects(launcher.request('plain', message), { name: 'LauncherError', code: 'bad-message', module: 'plain' });
    await assert.rejects(launcher.send('plain', message), { code: 'bad-message' });
  }
  assert.deepEqual(await launcher.request('plain', 3), { answer: 3 });
  // Only LOAD and the good request went out on the module's connection.
  assert.deepEqual(sockets.flatMap((s) => s.sent).filter((e) => e.target === 'plain').map((e) => e.request), [3]);
});

test('with wait, connect keeps looking at growing, bounded delays until the launcher answers, or close()', async () => {
  let up = false;
  const { launcher } = launcherAnswering(() => {}, {
    refuse: () => !up, client: { wait: true, reconnectDelay: 5, reconnectMaxDelay: 20, openTimeout: 100 },
  });
  const waits = [];
  launcher.on('waiting', ({ error, retryIn }) => {
    waits.push([error.code, retryIn]);
    if (waits.length === 4) up = true;
  });
  const facts = await launcher.connect();
  assert.equal(facts.version, '9.8.7');
  assert.deepEqual(waits, [['unreachable', 5], ['unreachable', 10], ['unreachable', 20], ['unreachable', 20]]);

  // Without wait, the first miss is the answer; close() ends a wait.
  const absent = launcherAnswering(() => {}, { refuse: () => true, client: { reconnectDelay: 5, openTimeout: 100 } });
  await assert.rejects(absent.launcher.connect(), { code: 'unreachable' });
  const waiting = absent.launcher.connect({ wait: true });
  absent.launcher.on('waiting', () => absent.launcher.close());
  await assert.rejects(waiting, { code: 'closed' });
});

test('a waiting connect leaves each attempt to end by itself: none is closed before it opens or fails', async () => {
  let up = false;
  const held = [];
  // A browser that holds every attempt back until the launcher is up.
  class HeldSocket {
    constructor(url) {
      this.url = url;
      this.closedEarly = false;
      this.opened = false;
      this.readyState = 0; // CONNECTING, as a browser's socket says while held back
      held.push(this);
      const settle = () => {
        if (up) {
          this.opened = true;
          this.readyState = 1;
          this.onopen?.({});
        } else setTimeout(settle, 5);
      };
      setTimeout(settle, 5);
    }

    send(text) {
      if (JSON.parse(text).request?.act === 'HELLO') setTimeout(() => this.onmessage?.({ data: JSON.stringify(helloReply) }), 0);
    }

    close() {
      if (!this.opened) this.closedEarly = true;
      this.readyState = 3;
    }
  }
  const launcher = new Launcher({ WebSocket: HeldSocket, wait: true, openTimeout: 10, reconnectDelay: 5, reconnect: false });
  const connecting = launcher.connect();
  await new Promise((resolve) => setTimeout(resolve, 100));
  const watching = held.slice(5); // after the first, ordinary look with its time limit
  assert.deepEqual([...new Set(watching.map((s) => s.url))].length, 5);
  assert.equal(watching.length, 5, 'one attempt per port, kept open');
  up = true;
  // Whichever port's attempt opens first is taken.
  assert.ok([25945, 25946, 25947, 25948, 25949].includes((await connecting).port));
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.deepEqual(watching.filter((s) => s.closedEarly), []);
});

test('quick launcher restarts leave one reconnect watch, and a module connection that cannot open fails only its call', async () => {
  let up = true;
  let refuseModules = false;
  const { launcher, sockets } = launcherAnswering((socket, envelope) => {
    if (envelope.request?.act === 'LOAD') socket.deliver({ act: 'LOAD', result: 0 });
    else socket.deliver({ echoed: envelope.request });
  }, {
    refuse: () => !up || refuseModules,
    client: { ports: [25945], reconnect: true, reconnectDelay: 20, reconnectMaxDelay: 20, openTimeout: 100 },
  });
  await launcher.connect();
  const mainSocket = () => sockets.filter((s) => !s.closed && s.sent.some((e) => e.request?.act === 'HELLO')).at(-1);
  for (let i = 0; i < 4; i += 1) {
    up = false;
    mainSocket().onclose({});
    await new Promise((resolve) => setTimeout(resolve, 5));
    up = true;
    await launcher.connect(); // the page looks at once, while the watch waits
  }
  up = false;
  mainSocket().onclose({});
  const before = sockets.length;
  await new Promise((resolve) => setTimeout(resolve, 300));
  // One watch on one port at 20 ms: about 15 attempts, not one series per restart.
  assert.ok(sockets.length - before <= 17, `${sockets.length - before} attempts`);
  up = true;
  await new Promise((resolve) => setTimeout(resolve, 60));
  assert.equal(launcher.state, 'connected');

  refuseModules = false;
  await launcher.load('m');
  assert.deepEqual(await launcher.request('m', 1), { echoed: 1 });
  // The module's connection is dropped and cannot be opened again.
  sockets.filter((s) => s.sent.some((e) => e.target === 'm')).forEach((s) => { s.closed = true; });
  launcher.modules.get('m').link.drop();
  refuseModules = true;
  await assert.rejects(launcher.request('m', 2), { code: 'module-connection-failed', module: 'm' });
  assert.equal(launcher.state, 'connected');
  refuseModules = false;
  assert.deepEqual(await launcher.request('m', 3), { echoed: 3 });
});
