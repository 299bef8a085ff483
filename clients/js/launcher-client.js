// A page's side of the launcher: finds it on its loopback ports, waits for
// its module list, installs and loads modules, and talks to them.
//
// The launcher's replies carry no request id: it answers the messages of one
// connection one after another. So every connection here has at most one
// message awaiting its answer, and the next is sent only when that answer has
// come. Install events and module pushes name neither their module nor their
// install, so each module gets a connection of its own: what arrives on it
// belongs to that module.

export const DEFAULT_PORTS = Object.freeze([25945, 25946, 25947, 25948, 25949]);

/** What the numbers in the launcher's answers mean. */
export const LOAD_RESULTS = Object.freeze({
  0: 'loaded',
  1: 'no module name in the request',
  2: 'not installed',
  3: 'another version is installed',
  4: 'the installed copy is damaged',
  5: 'failed to load',
  6: 'not in the module list',
});
export const LOAD_ERRORS = Object.freeze({
  1: 'the library cannot be loaded',
  2: 'the library has no registerHandler',
  3: 'the module refused to start',
});
export const INSTALL_ERRORS = Object.freeze({
  0: 'installed',
  1: 'no temporary directory',
  2: 'temporary path too long',
  3: 'download failed',
  4: 'archive digest mismatch',
  5: 'extraction failed',
  6: 'the library in the archive is not the one the module list names',
});
export const READINESS = Object.freeze({
  1: 'loaded',
  0: 'being fetched',
  '-1': 'could not be fetched',
});

const words = (table, code) => table[code] ?? `unknown code ${code}`;

export class LauncherError extends Error {
  constructor(code, message, details = {}) {
    super(message);
    this.name = 'LauncherError';
    this.code = code;
    Object.assign(this, details);
  }
}

const DEFAULTS = {
  host: 'localhost',
  ports: DEFAULT_PORTS,
  openTimeout: 3000,
  replyTimeout: 10000,
  readyTimeout: 60000,
  readyPollInterval: 250,
  installTimeout: 300000,
  reconnect: true,
  reconnectDelay: 500,
  reconnectMaxDelay: 1000,
  wait: false,
  WebSocket: undefined,
  trace: undefined,
};

function parse(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);
const isLoadMessage = (msg) => isObject(msg) && msg.act === 'LOAD' && Number.isInteger(msg.result);
// {"act":"LOAD","result":2,"size":N,"total":M} or {"act":"LOAD","error":E,"result":2};
// a LOAD reply has "error" only beside "result" 5.
const isInstallEvent = (msg) => isLoadMessage(msg) && msg.result === 2 && ('size' in msg || 'error' in msg);
const isHelloReply = (msg) => isObject(msg) && msg.act === 'HELLO' && typeof msg.version === 'string' &&
  Number.isInteger(msg.ready);

function portRange(ports) {
  const sorted = [...ports].sort((a, b) => a - b);
  const contiguous = sorted.every((port, i) => i === 0 || port === sorted[i - 1] + 1);
  return contiguous && sorted.length > 2 ? `${sorted[0]}–${sorted[sorted.length - 1]}` : sorted.join(', ');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How often a watch tries again a port where something other than the
// launcher answers.
const NOT_LAUNCHER_RETRY = 5000;
// An attempt that took this long to fail was held back by the browser (a
// refused loopback connection fails at once). Then a watch keeps up to
// WATCH_LANES attempts per port in flight: each is held for its own random
// time, so one of them tries again soon after the launcher starts.
const HELD_BACK_MS = 250;
const WATCH_LANES = 4;

// Chromium holds each new WebSocket back for up to 5 s once a page has had many
// failed connections lately: a module's connection waits that long at least.
const MODULE_OPEN_TIMEOUT = 6000;

// The permission a browser asks before a public site may reach this device
// (Chromium names it both ways). A PermissionStatus that is not granted, else
// a granted one, or null where the browser knows neither name.
const LOCAL_NETWORK_PERMISSIONS = ['loopback-network', 'local-network-access'];
async function localNetworkPermission() {
  const permissions = globalThis.navigator?.permissions;
  if (typeof permissions?.query !== 'function') return null;
  let granted = null;
  for (const name of LOCAL_NETWORK_PERMISSIONS) {
    try {
      const status = await permissions.query({ name });
      if (status.state !== 'granted') return status;
      granted = status;
    } catch {
      // Not a permission this browser knows.
    }
  }
  return granted;
}

// Pages from the device itself are not asked; Chromium still answers
// "prompt" for them.
function pageOnLoopback() {
  const name = globalThis.location?.hostname ?? '';
  return name === 'localhost' || name.endsWith('.localhost') || /^127\./.test(name) ||
    name === '[::1]' || name === '::1';
}

// Opens one WebSocket, or tells why not: 'failed' (the browser gives no
// reason), 'timeout', or 'blocked' (the page's own Content-Security-Policy).
function openSocket(WebSocketClass, url, timeout) {
  return new Promise((resolve) => {
    const doc = globalThis.document;
    let ws;
    let timer;
    let settled = false;
    const onViolation = (event) => {
      if (typeof event.blockedURI === 'string' && event.blockedURI.replace(/\/$/, '') === url.replace(/\/$/, '')) {
        done({ outcome: 'blocked' });
      }
    };
    function done(result) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      doc?.removeEventListener?.('securitypolicyviolation', onViolation);
      if (result.ws === undefined && ws) {
        ws.onopen = ws.onerror = ws.onclose = null;
        try { ws.close(); } catch { /* already closed */ }
      }
      resolve(result);
    }
    doc?.addEventListener?.('securitypolicyviolation', onViolation);
    try {
      ws = new WebSocketClass(url);
    } catch (error) {
      done({ outcome: error?.name === 'SecurityError' ? 'blocked' : 'failed', message: String(error?.message ?? error) });
      return;
    }
    timer = setTimeout(() => done({ outcome: 'timeout' }), timeout);
    ws.onopen = () => {
      ws.onopen = ws.onerror = ws.onclose = null;
      done({ outcome: 'open', ws });
    };
    // error and close both come when the connection fails before opening.
    ws.onerror = ws.onclose = () => setTimeout(() => done({ outcome: 'failed' }), 0);
  });
}

// One WebSocket with the ops that use it: ops run one at a time, in order.
// An op is { begin(link), receive(text, msg) -> claimed?, resolve, reject }.
class Link {
  constructor(client, name) {
    this.client = client;
    this.name = name;
    this.ws = null;
    this.queue = [];
    this.running = false;
    this.timer = null;
    this.onUnclaimed = () => {};
  }

  run(op) {
    return new Promise((resolve, reject) => {
      op.resolve = resolve;
      op.reject = reject;
      this.queue.push(op);
      this.pump();
    });
  }

  attach(ws) {
    this.ws = ws;
    ws.onmessage = (event) => this.receive(event.data);
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.client.linkLost(this);
    };
  }

  async pump() {
    if (this.running || this.queue.length === 0) return;
    this.running = true;
    const op = this.queue[0];
    if (this.ws === null) {
      let error = this.client.notConnected();
      let ws;
      if (!error) {
        const timeout = Math.max(this.client.options.openTimeout, MODULE_OPEN_TIMEOUT);
        ({ ws } = await openSocket(this.client.WebSocket, this.client.url, timeout));
        if (this.queue[0] !== op) {
          // Failed while the socket opened; a newer op may be running already.
          ws?.close();
          return;
        }
        error = this.client.notConnected();
        if (!error && !ws) {
          // Only this op fails: the launcher's own connection says whether it is gone.
          error = new LauncherError('module-connection-failed',
            `Could not open a connection to the launcher at ${this.client.url} for ${this.name}; ` +
            'the launcher\'s own connection is still open, so the next call tries again.', { module: this.name });
        }
      }
      if (error) {
        ws?.close();
        this.finish(op, error);
        return;
      }
      this.attach(ws);
    }
    op.begin(this);
  }

  // Ends the op in flight and starts the next.
  finish(op, error, value) {
    if (this.queue[0] !== op) return;
    clearTimeout(this.timer);
    this.queue.shift();
    this.running = false;
    if (error) op.reject(error);
    else op.resolve(value);
    this.pump();
  }

  // (Re)arms the time limit of the op in flight: on expiry the op fails and the
  // connection is dropped, since a late answer would be taken for the next one's.
  arm(op, ms, makeError) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.drop();
      this.finish(op, makeError());
    }, ms);
  }

  send(envelope) {
    this.sendText(JSON.stringify(envelope));
  }

  sendText(text) {
    this.client.trace('out', this.name, text);
    this.ws.send(text);
  }

  receive(data) {
    if (typeof data !== 'string') return;
    this.client.trace('in', this.name, data);
    const msg = parse(data);
    const op = this.running ? this.queue[0] : undefined;
    if (op?.receive(data, msg)) return;
    this.onUnclaimed(data, msg);
  }

  // Closes the socket without telling the client: the next op opens another.
  drop() {
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      ws.onmessage = ws.onclose = null;
      ws.close();
    }
  }

  // Fails every op, the one in flight included.
  failAll(error) {
    clearTimeout(this.timer);
    const ops = this.queue.splice(0);
    this.running = false;
    for (const op of ops) op.reject(error);
  }
}

// A built-in command on the launcher link: resolves with its parsed reply.
function commandOp(act, accepts) {
  return {
    begin(link) {
      link.arm(this, link.client.options.replyTimeout,
        () => new LauncherError('timeout', `The launcher did not answer ${act}.`));
      link.send({ request: { act } });
    },
    receive(text, msg) {
      if (!accepts(msg)) return false;
      this.link.finish(this, null, msg);
      return true;
    },
  };
}

class Module {
  constructor(client, name) {
    this.name = name;
    this.link = new Link(client, name);
    this.link.onUnclaimed = (text, msg) => this.push(text, msg);
    this.handlers = new Set();
    this.isPush = () => false;
    this.loaded = false; // loaded by the launcher this client is connected to
    this.loadedBefore = false; // by an earlier launcher run: load again on use
    this.loading = null;
  }

  claimsPush(msg, text) {
    try {
      return Boolean(this.isPush(msg, text));
    } catch {
      return false;
    }
  }

  push(text, msg) {
    // A late install event of an abandoned LOAD is not the module's.
    if (isInstallEvent(msg)) return;
    for (const handler of this.handlers) {
      try {
        handler(msg, text);
      } catch (error) {
        setTimeout(() => { throw error; }, 0);
      }
    }
  }
}

export class Launcher {
  constructor(options = {}) {
    this.options = { ...DEFAULTS, ...options };
    this.WebSocket = this.options.WebSocket ?? globalThis.WebSocket;
    if (typeof this.WebSocket !== 'function') {
      throw new LauncherError('unsupported', 'This environment has no WebSocket: pass one as options.WebSocket.');
    }
    this.port = null;
    this.version = null;
    this.readiness = null;
    this.state = 'idle';
    this.main = null;
    this.modules = new Map();
    this.listeners = new Map();
    this.everConnected = false;
    this.connecting = null;
    this.watching = null;
    this.stopWatch = null;
    this.permissionWatched = false;
  }

  get url() {
    return this.port === null ? null : `wss://${this.options.host}:${this.port}/`;
  }

  /** Subscribes to 'connect', 'disconnect' or 'readiness'; returns the unsubscribe function. */
  on(type, handler) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type).add(handler);
    return () => this.listeners.get(type)?.delete(handler);
  }

  emit(type, detail) {
    for (const handler of [...(this.listeners.get(type) ?? [])]) {
      try {
        handler(detail);
      } catch (error) {
        setTimeout(() => { throw error; }, 0);
      }
    }
  }

  trace(direction, channel, text) {
    this.options.trace?.(direction, channel, text);
  }

  /**
   * Finds the launcher: tries each port in order, and takes the first whose
   * endpoint accepts this page and answers HELLO. Resolves with
   * {port, url, version, ready}; rejects with 'unreachable' or 'blocked'.
   * With wait (or options.wait), 'unreachable' is not the end: it emits
   * 'waiting' and looks again, at the reconnect delays, until the launcher
   * appears or close() is called.
   * While the client is reconnecting, this tries at once.
   */
  async connect({ wait = this.options.wait } = {}) {
    try {
      return await this.connectOnce();
    } catch (error) {
      if (!wait || (error.code !== 'unreachable' && error.code !== 'local-network-permission')) throw error;
      this.emit('waiting', { error, retryIn: this.options.reconnectDelay });
      return this.watch();
    }
  }

  // Looks for the launcher until it answers HELLO or close() is called, with
  // attempts on every port, each left to end by itself. A
  // browser may hold a new WebSocket back before connecting it (Chromium for
  // up to 5 s once a page has had many failures lately, and it counts one
  // closed while held back as another failure): an attempt given up on a
  // time-out only makes the next one later. One watch runs at a time.
  watch() {
    if (this.state === 'connected') return Promise.resolve(this.facts());
    if (this.state === 'closed') return Promise.reject(this.notConnected());
    this.watching ??= this.watchPorts().finally(() => { this.watching = null; });
    return this.watching;
  }

  watchPorts() {
    const { host, ports, replyTimeout, reconnectDelay, reconnectMaxDelay } = this.options;
    // A page's connect() hears 'waiting'; a reconnect has 'disconnect' said already.
    const announce = this.state !== 'reconnecting';
    if (announce) this.state = 'connecting';
    return new Promise((resolve, reject) => {
      const sockets = new Set();
      const timers = new Set();
      let failed = new Set();
      const lanes = new Map(ports.map((port) => [port, 1]));
      let delay = reconnectDelay; // announced as retryIn already
      let ended = false;
      const end = () => {
        ended = true;
        this.stopWatch = null;
        for (const timer of timers) clearTimeout(timer);
        const connected = this.state === 'connected';
        for (const ws of sockets) {
          ws.onerror = ws.onclose = ws.onmessage = null;
          if (connected && ws.readyState === 0) {
            // Still held back or connecting: closed once open, it counts as
            // a success and shortens the browser's delay for what follows.
            ws.onopen = () => ws.close();
            continue;
          }
          ws.onopen = null;
          try { ws.close(); } catch { /* already closed */ }
        }
        if (this.state === 'connected') resolve(this.facts());
        else reject(this.notConnected());
      };
      // Called when close() is called or another path connects.
      this.stopWatch = end;
      const later = (port, ms) => {
        const timer = setTimeout(() => { timers.delete(timer); attempt(port); }, ms);
        timers.add(timer);
      };
      const attempt = (port) => {
        if (ended) return;
        const started = Date.now();
        let ws;
        try {
          ws = new this.WebSocket(`wss://${host}:${port}/`);
        } catch {
          later(port, reconnectMaxDelay);
          return;
        }
        sockets.add(ws);
        const retry = (ms) => {
          sockets.delete(ws);
          if (ended) return;
          failed.add(port);
          if (failed.size === ports.length) {
            // Every port has failed once more: tell the page, and look
            // less often where nothing paces the attempts but this.
            failed = new Set();
            delay = Math.min(delay * 2, reconnectMaxDelay);
            if (announce) this.emit('waiting', { error: unreachableError(host, ports, []), retryIn: delay });
          }
          const took = Date.now() - started;
          if (took >= HELD_BACK_MS && lanes.get(port) < WATCH_LANES) {
            lanes.set(port, lanes.get(port) + 1);
            later(port, 0);
          } else if (took < HELD_BACK_MS && lanes.get(port) > 1) {
            // Nothing holds attempts back (any more): this lane ends.
            lanes.set(port, lanes.get(port) - 1);
            return;
          }
          later(port, Math.max(0, ms - took));
        };
        ws.onerror = ws.onclose = () => {
          ws.onopen = ws.onerror = ws.onclose = null;
          retry(delay);
        };
        ws.onopen = async () => {
          ws.onopen = ws.onerror = ws.onclose = null;
          const hello = await this.greet(ws, replyTimeout);
          sockets.delete(ws);
          if (ended || this.state === 'connected' || this.state === 'closed') {
            if (hello) ws.close();
            if (!ended) end();
            return;
          }
          if (!hello) {
            // Something else listens here: look again now and then.
            retry(NOT_LAUNCHER_RETRY);
            return;
          }
          this.adopt(port, ws, hello);
        };
      };
      for (const port of ports) later(port, delay);
    });
  }

  async connectOnce() {
    if (this.state === 'connected') return this.facts();
    if (this.state === 'closed') this.state = 'idle';
    this.connecting ??= this.discover().finally(() => { this.connecting = null; });
    return this.connecting;
  }

  facts() {
    return { port: this.port, url: this.url, version: this.version, ready: this.readiness };
  }

  async discover() {
    const reconnecting = this.state === 'reconnecting';
    if (!reconnecting) this.state = 'connecting';
    const { host, ports, openTimeout, replyTimeout } = this.options;
    const attempts = [];
    for (const port of ports) {
      const url = `wss://${host}:${port}/`;
      const opened = await openSocket(this.WebSocket, url, openTimeout);
      const hello = opened.ws && this.state !== 'closed' ? await this.greet(opened.ws, replyTimeout) : null;
      if (this.state === 'closed') {
        opened.ws?.close();
        throw this.notConnected();
      }
      if (hello) {
        this.adopt(port, opened.ws, hello);
        return this.facts();
      }
      attempts.push({ port, outcome: opened.ws ? 'not-launcher' : opened.outcome });
    }
    if (!reconnecting) this.state = 'idle';
    throw await this.unreachable(attempts);
  }

  // Why no port answered. When every attempt failed and the browser's local
  // network permission is not granted, that is the likely cause, and the
  // client connects as soon as the user grants it.
  async unreachable(attempts) {
    const { host, ports } = this.options;
    const error = unreachableError(host, ports, attempts);
    if (error.code !== 'unreachable' || attempts.some((a) => a.outcome !== 'failed')) return error;
    const status = await localNetworkPermission();
    if (status === null || status.state === 'granted') return error;
    if (status.state === 'prompt' && pageOnLoopback()) return error;
    this.connectWhenGranted(status);
    const origin = globalThis.location?.origin ?? 'this page';
    return new LauncherError('local-network-permission',
      `The browser has not allowed ${origin} to reach apps on this device (its local network access ` +
      `permission is "${status.state}"), so it did not let the page connect to the launcher at ` +
      `wss://${host}. Allow it: answer "Allow" when the browser asks, or allow "Local network ` +
      'access" in the site\'s settings (the icon left of the address). The client connects as soon as ' +
      'it is allowed. (Once it is allowed, a failure means the launcher is not running or not trusted.)',
    { attempts, permission: status.state });
  }

  connectWhenGranted(status) {
    if (this.permissionWatched) return;
    this.permissionWatched = true;
    status.addEventListener?.('change', () => {
      if (status.state !== 'granted' || this.state === 'connected' || this.state === 'closed') return;
      this.connectOnce().catch(() => {});
    });
  }

  // Sends HELLO on a fresh socket and waits for a HELLO reply; null when
  // something else answers, or nothing does.
  greet(ws, timeout) {
    return new Promise((resolve) => {
      const text = JSON.stringify({ request: { act: 'HELLO' } });
      const end = (reply) => {
        clearTimeout(timer);
        ws.onmessage = ws.onclose = null;
        if (!reply) ws.close();
        resolve(reply);
      };
      const timer = setTimeout(() => end(null), timeout);
      ws.onmessage = (event) => {
        if (typeof event.data !== 'string') return;
        this.trace('in', 'launcher', event.data);
        const msg = parse(event.data);
        if (isHelloReply(msg)) end(msg);
      };
      ws.onclose = () => end(null);
      this.trace('out', 'launcher', text);
      ws.send(text);
    });
  }

  adopt(port, ws, hello) {
    const reconnected = this.everConnected;
    this.port = port;
    this.main = new Link(this, 'launcher');
    this.main.attach(ws);
    this.everConnected = true;
    this.state = 'connected';
    this.version = hello.version;
    this.noteReadiness(hello.ready);
    this.stopWatch?.();
    this.emit('connect', { ...this.facts(), reconnected });
  }

  noteReadiness(ready) {
    const changed = ready !== this.readiness;
    this.readiness = ready;
    if (changed) this.emit('readiness', { ready, words: words(READINESS, ready) });
  }

  notConnected() {
    if (this.state === 'connected') return null;
    if (this.state === 'reconnecting') {
      return new LauncherError('disconnected',
        'The connection to the launcher is lost; the client reconnects when the launcher is back.');
    }
    if (this.state === 'closed') return new LauncherError('closed', 'The page closed the launcher client.');
    return new LauncherError('not-connected', 'Not connected to the launcher: call connect() first.');
  }

  // A socket closed under us. The launcher link going means the launcher is
  // gone: everything waiting fails, and the client looks for it again.
  linkLost(link) {
    if (link !== this.main) {
      link.failAll(new LauncherError('disconnected',
        `The connection for ${link.name} closed; the launcher may have stopped.`));
      return;
    }
    this.lose();
  }

  lose() {
    if (this.state !== 'connected') return;
    const error = new LauncherError('disconnected',
      `The launcher at ${this.url} closed the connection: it has stopped.`);
    this.state = this.options.reconnect ? 'reconnecting' : 'idle';
    this.main.failAll(error);
    this.main = null;
    for (const module of this.modules.values()) {
      module.link.drop();
      module.link.failAll(error);
      module.loadedBefore ||= module.loaded;
      module.loaded = false;
      module.loading = null;
    }
    this.port = null;
    this.readiness = null;
    this.emit('disconnect', { error, reconnecting: this.state === 'reconnecting' });
    // The one watch there is: a launcher that stops again soon after it came
    // back finds the earlier watch ended, or still running.
    if (this.state === 'reconnecting') this.watch().catch(() => {});
  }

  /** Asks HELLO again: resolves with {version, ready}. */
  async hello() {
    const error = this.notConnected();
    if (error) throw error;
    const reply = await this.main.run(withLink(this.main, commandOp('HELLO', isHelloReply)));
    this.version = reply.version;
    this.noteReadiness(reply.ready);
    return { version: reply.version, ready: reply.ready };
  }

  /** INITMC: has the launcher fetch its module list again if the last fetch failed. */
  async initmc() {
    const error = this.notConnected();
    if (error) throw error;
    await this.main.run(withLink(this.main, commandOp('INITMC', (msg) => isObject(msg) && msg.act === 'INITMC')));
  }

  /**
   * Resolves once the launcher has its module list (HELLO "ready" 1). While a
   * fetch runs it asks again; after a failed fetch it sends INITMC once
   * (unless refetch is false) and rejects with 'manifest-unavailable' if that
   * fails too.
   */
  async whenReady({ refetch = true, timeout = this.options.readyTimeout } = {}) {
    const end = Date.now() + timeout;
    let refetched = false;
    for (;;) {
      const { ready } = await this.hello();
      if (ready === 1) return;
      if (ready === -1) {
        if (!refetch || refetched) {
          throw new LauncherError('manifest-unavailable',
            'The launcher could not fetch its module list from the vendor\'s server' +
            (refetched ? ', again after INITMC.' : '.'));
        }
        refetched = true;
        await this.initmc();
        continue;
      }
      if (Date.now() > end) {
        throw new LauncherError('timeout', 'The launcher is still fetching its module list.');
      }
      await sleep(this.options.readyPollInterval);
    }
  }

  module(name) {
    if (!this.modules.has(name)) this.modules.set(name, new Module(this, name));
    return this.modules.get(name);
  }

  /**
   * Makes a module available: resolves when LOAD answers 0, installing it first
   * when the launcher says so. onProgress({stage, ...}) hears 'install'
   * ({result, reason}), 'download' ({size, total}) and 'installed'.
   * isPush(msg, text) tells the module's pushes from its replies.
   */
  async load(name, { onProgress, isPush } = {}) {
    if (typeof name !== 'string' || name === '') {
      throw new LauncherError('bad-name', 'A module name is a non-empty string.');
    }
    const module = this.module(name);
    if (isPush) module.isPush = isPush;
    const error = this.notConnected();
    if (error) throw error;
    if (module.loaded) return;
    if (!module.loading) {
      const loading = this.loadOnce(module, onProgress);
      module.loading = loading;
      loading.then(() => {}, () => {}).finally(() => {
        if (module.loading === loading) module.loading = null;
      });
    }
    return module.loading;
  }

  async loadOnce(module, onProgress) {
    if (this.readiness !== 1) await this.whenReady();
    await module.link.run(withLink(module.link, loadOp(module, onProgress, this.options)));
    module.loaded = true;
  }

  /**
   * Sends a request to a loaded module and resolves with its reply, parsed as
   * JSON when it is JSON, else its text. One request per module is in flight
   * at a time: later ones wait their turn.
   */
  async request(name, message, options = {}) {
    const text = await this.requestText(name, message, options);
    const value = parse(text);
    return value === undefined ? text : value;
  }

  /** Like request, but resolves with the reply's text exactly as the module wrote it. */
  async requestText(name, message, { timeout = this.options.replyTimeout } = {}) {
    const text = envelopeText(name, message);
    const module = await this.usable(name);
    return module.link.run(withLink(module.link, {
      begin(link) {
        link.arm(this, timeout, () => new LauncherError('timeout',
          `${name} did not answer within ${timeout} ms; its connection was closed so that a late answer cannot be taken for the next one.`));
        link.sendText(text);
      },
      receive(text, msg) {
        if (isInstallEvent(msg) || module.claimsPush(msg, text)) return false;
        this.link.finish(this, null, text);
        return true;
      },
    }));
  }

  /** Sends a message the module does not answer; resolves once it is sent. */
  async send(name, message) {
    const text = envelopeText(name, message);
    const module = await this.usable(name);
    return module.link.run(withLink(module.link, {
      begin(link) {
        link.sendText(text);
        link.finish(this, null, undefined);
      },
      receive: () => false,
    }));
  }

  async usable(name) {
    const module = this.modules.get(name);
    const error = this.notConnected();
    if (error) throw error;
    if (module?.loaded) return module;
    if (module?.loading) {
      await module.loading;
      return module;
    }
    // Loaded before the launcher restarted: the new one has not loaded it yet.
    if (module?.loadedBefore) {
      await this.load(name);
      return module;
    }
    throw new LauncherError('not-loaded', `${name} is not loaded: call load("${name}") first.`);
  }

  /** Calls handler(message, text) for every text the module pushes; returns the unsubscribe function. */
  onPush(name, handler) {
    const module = this.module(name);
    module.handlers.add(handler);
    return () => module.handlers.delete(handler);
  }

  /** Closes every connection; the client does not reconnect. */
  close() {
    const error = new LauncherError('closed', 'The page closed the launcher client.');
    this.state = 'closed';
    this.stopWatch?.();
    for (const link of [this.main, ...[...this.modules.values()].map((m) => m.link)]) {
      if (!link) continue;
      link.drop();
      link.failAll(error);
    }
    this.main = null;
    this.port = null;
  }
}

function withLink(link, op) {
  op.link = link;
  return op;
}

// The text of a request envelope. A message JSON cannot write (a BigInt, a
// cycle) fails here, before it takes its module's turn.
function envelopeText(target, message) {
  try {
    return JSON.stringify(message === undefined ? { target } : { target, request: message });
  } catch (error) {
    throw new LauncherError('bad-message', `The message for ${target} cannot be written as JSON: ${error.message}`,
      { module: target });
  }
}

// LOAD, following the install it may start: a LOAD answered 2, 3 or 4 waits
// for the completion event and, after a good install, asks again.
function loadOp(module, onProgress, options) {
  const name = module.name;
  const notify = (event) => {
    try {
      onProgress?.(event);
    } catch (error) {
      setTimeout(() => { throw error; }, 0);
    }
  };
  let reply = null; // the current LOAD's reply
  let completion = null; // the current install's completion event
  let installs = 0;
  return {
    begin(link) {
      this.ask();
    },
    ask() {
      reply = null;
      completion = null;
      this.link.arm(this, options.replyTimeout,
        () => new LauncherError('timeout', `The launcher did not answer LOAD for ${name}.`));
      this.link.send({ request: { act: 'LOAD', module: name } });
    },
    receive(text, msg) {
      if (isInstallEvent(msg)) {
        // An event may overtake the reply that announced its install.
        this.link.arm(this, options.installTimeout, () => new LauncherError('timeout',
          `The install of ${name} has made no progress for ${options.installTimeout} ms.`));
        if ('size' in msg) notify({ stage: 'download', size: msg.size, total: msg.total });
        else completion = msg;
        this.settle();
        return true;
      }
      if (reply === null && isLoadMessage(msg)) {
        reply = msg;
        if (reply.result >= 2 && reply.result <= 4) {
          if (installs === 2) {
            // Installed twice and still not current: the module list's record
            // does not match what its archive installs.
            this.link.finish(this, new LauncherError('not-current',
              `${name} was installed twice, yet LOAD still answers ${reply.result} ` +
              `(${words(LOAD_RESULTS, reply.result)}): the module list's record does not match its archive.`,
              { module: name, result: reply.result }));
            return true;
          }
          installs += 1;
          notify({ stage: 'install', result: reply.result, reason: words(LOAD_RESULTS, reply.result) });
          this.link.arm(this, options.installTimeout, () => new LauncherError('timeout',
            `The install of ${name} has made no progress for ${options.installTimeout} ms.`));
        }
        this.settle();
        return true;
      }
      return false;
    },
    settle() {
      if (reply === null) return;
      const { result } = reply;
      if (result === 0) {
        this.link.finish(this, null, undefined);
      } else if (result < 2 || result > 4) {
        this.link.finish(this, loadError(name, reply));
      } else if (completion !== null) {
        if (completion.error !== 0) {
          this.link.finish(this, new LauncherError('install-failed',
            `Installing ${name} failed: ${words(INSTALL_ERRORS, completion.error)} (install error ${completion.error}).`,
            { module: name, result, installError: completion.error }));
        } else {
          notify({ stage: 'installed' });
          // The launcher does not load what it installed: ask again.
          this.ask();
        }
      }
    },
  };
}

function loadError(name, reply) {
  const { result, error } = reply;
  if (result === 5) {
    return new LauncherError('load-failed',
      `${name} is installed but failed to load: ${words(LOAD_ERRORS, error)} (LOAD result 5, error ${error}).`,
      { module: name, result, loadError: error });
  }
  const code = { 1: 'bad-name', 6: 'not-listed' }[result] ?? 'load-failed';
  return new LauncherError(code, `LOAD ${name}: ${words(LOAD_RESULTS, result)} (LOAD result ${result}).`,
    { module: name, result });
}

function unreachableError(host, ports, attempts) {
  const blocked = attempts.some((a) => a.outcome === 'blocked');
  if (blocked) {
    return new LauncherError('blocked',
      `This page's Content-Security-Policy does not allow connections to wss://${host}: ` +
      `add wss://${host}:* (or each port) to its connect-src.`, { attempts });
  }
  const origin = globalThis.location?.origin;
  const range = portRange(ports);
  const notLauncher = attempts.filter((a) => a.outcome === 'not-launcher').map((a) => a.port);
  return new LauncherError('unreachable',
    `No launcher answered at wss://${host} on ports ${range}. Either it is not running, ` +
    'or this browser does not trust its certificate, ' +
    `or it does not accept pages from ${origin ?? 'this origin'}, ` +
    'or the browser did not let this page reach this device (a permission the user can grant; ' +
    'where the browser answers for it, that comes as \'local-network-permission\'). ' +
    'A page cannot tell the others apart: opening ' +
    `https://${host}:${ports[0]}/ in a tab shows a certificate warning when the certificate is not ` +
    'trusted, "connection refused" when nothing listens there, and an empty response when the ' +
    'launcher runs and its certificate is trusted.' +
    (notLauncher.length
      ? ` Something other than the launcher answered on port${notLauncher.length > 1 ? 's' : ''} ${notLauncher.join(', ')}.`
      : ''),
    { attempts });
}

/** Creates a client and connects it: resolves with the connected Launcher. */
export async function connect(options = {}) {
  const launcher = new Launcher(options);
  await launcher.connect();
  return launcher;
}
