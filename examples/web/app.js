// The demo page: finds the launcher on its loopback ports, shows what HELLO
// says, installs and loads the example modules, and talks to them.
//
// Replies carry no request id, so every connection keeps the kinds of its
// unanswered requests in sending order: the launcher answers the messages of
// one connection one after another. Install events and module pushes arrive
// between replies at any time and are told apart by their shape. Each module
// card uses a connection of its own, so the install events and pushes on it
// belong to that module.

const PORTS = [25945, 25946, 25947, 25948, 25949];
const OPEN_TIMEOUT_MS = 3000;
const HELLO_POLL_MS = 1000;
const LOG_LIMIT = 200;
const PUSH_LIMIT = 12;

const LOAD_RESULTS = {
  0: 'loaded',
  1: 'no module name in the request',
  2: 'not installed – installing',
  3: 'another version is installed – updating',
  4: 'the installed copy is damaged – reinstalling',
  5: 'failed to load',
  6: 'not in the module list',
};
const LOAD_ERRORS = {
  1: 'the library cannot be loaded',
  2: 'the library has no registerHandler',
  3: 'the module refused to start',
};
const INSTALL_ERRORS = {
  0: 'installed',
  1: 'no temporary directory',
  2: 'temporary path too long',
  3: 'download failed',
  4: 'archive digest mismatch',
  5: 'extraction failed',
};
const READINESS = {
  1: 'loaded',
  0: 'being fetched…',
  '-1': 'could not be fetched',
};

const $ = (id) => document.getElementById(id);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function prependLimited(list, item, limit) {
  list.prepend(item);
  while (list.children.length > limit) list.lastElementChild.remove();
}

function log(direction, channel, text) {
  const item = element('li', direction);
  const time = new Date().toLocaleTimeString();
  item.append(element('span', 'meta', `${time} ${channel} ${direction === 'out' ? '→' : '←'}`),
    element('code', '', text));
  prependLimited($('log'), item, LOG_LIMIT);
}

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

function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MiB`;
}

function openSocket(port) {
  return new Promise((resolve, reject) => {
    let ws;
    try {
      ws = new WebSocket(`wss://localhost:${port}/`);
    } catch (error) {
      reject(error);
      return;
    }
    const timer = setTimeout(() => { ws.close(); reject(new Error('no answer')); }, OPEN_TIMEOUT_MS);
    ws.onopen = () => { clearTimeout(timer); ws.onerror = null; resolve(ws); };
    ws.onerror = () => { clearTimeout(timer); reject(new Error('refused')); };
  });
}

// One WebSocket to the launcher, with its messages logged.
class Channel {
  constructor(name, ws) {
    this.name = name;
    this.ws = ws;
    this.onmessage = () => {};
    this.onclose = () => {};
    ws.onmessage = (event) => {
      if (typeof event.data !== 'string') return;
      if (!this.quiet?.(event.data)) log('in', name, event.data);
      this.onmessage(event.data, parse(event.data));
    };
    ws.onclose = () => this.onclose();
  }

  send(envelope) {
    const text = JSON.stringify(envelope);
    log('out', this.name, text);
    this.ws.send(text);
  }

  close() {
    this.ws.onclose = null;
    this.ws.onmessage = null;
    this.ws.close();
  }
}

// --- The launcher: discovery, HELLO and INITMC -------------------------------

const launcher = { port: null, channel: null, helloTimer: null };

function setConnection(state, text) {
  const node = $('connection');
  node.dataset.state = state;
  node.textContent = text;
  $('retry').hidden = !(state === 'absent' || state === 'lost');
}

function resetFacts() {
  clearTimeout(launcher.helloTimer);
  for (const id of ['address', 'version', 'ready']) $(id).textContent = '–';
  delete $('ready').dataset.ready;
  $('initmc').hidden = true;
}

async function connect() {
  resetFacts();
  setConnection('searching', 'Looking for the launcher on ports 25945–25949…');
  $('retry').hidden = true;
  for (const port of PORTS) {
    try {
      attach(port, await openSocket(port));
      return;
    } catch {
      // next port
    }
  }
  setConnection('absent',
    'The launcher is not running: nothing answered on wss://localhost, ports 25945–25949. ' +
    'Start it (scripts/demo), then press Retry. If it is running, this browser may not trust ' +
    'its certificate yet: see the instructions scripts/demo prints.');
}

function attach(port, ws) {
  launcher.port = port;
  launcher.channel = new Channel('launcher', ws);
  launcher.channel.onmessage = onLauncherMessage;
  launcher.channel.onclose = lost;
  setConnection('connected', `Connected to the launcher on port ${port}.`);
  $('address').textContent = `wss://localhost:${port}/`;
  sayHello();
  for (const card of cards) card.connect(port);
}

function lost() {
  launcher.channel = null;
  for (const card of cards) card.disconnect('not connected');
  resetFacts();
  setConnection('lost', 'The connection to the launcher closed: it has stopped. Start it again, then press Retry.');
}

function sayHello() {
  clearTimeout(launcher.helloTimer);
  launcher.channel?.send({ request: { act: 'HELLO' } });
}

function onLauncherMessage(text, msg) {
  if (!isObject(msg)) return;
  if (msg.act === 'HELLO') showHello(msg);
  else if (msg.act === 'INITMC') sayHello();
}

function showHello(msg) {
  $('version').textContent = msg.version ? msg.version : '(not known)';
  const ready = $('ready');
  ready.dataset.ready = String(msg.ready);
  ready.textContent = READINESS[msg.ready] ?? `unknown state ${msg.ready}`;
  $('initmc').hidden = msg.ready !== -1;
  // The launcher announces nothing when a fetch ends: ask until it has.
  if (msg.ready === 0) launcher.helloTimer = setTimeout(sayHello, HELLO_POLL_MS);
}

$('retry').addEventListener('click', connect);
$('initmc').addEventListener('click', () => {
  $('initmc').hidden = true;
  launcher.channel?.send({ request: { act: 'INITMC' } });
});

// --- Module cards: LOAD, install progress, then the module's own use ---------

class ModuleCard {
  // use: { enable(on), onReply(text, msg), isPush?(msg), onPush?(text, msg), reset() }
  constructor(name, use) {
    this.name = name;
    this.use = use;
    this.root = $(`module-${name}`);
    this.button = this.root.querySelector('button.load');
    this.status = this.root.querySelector('.status');
    this.install = this.root.querySelector('.install');
    this.bar = this.install.querySelector('progress');
    this.barText = this.root.querySelector('.install-text');
    this.result = this.root.querySelector('.result');
    this.port = null;
    this.channel = null;
    this.pending = []; // { kind: 'LOAD' | 'request', sawEvents, completed }
    this.installing = false;
    this.button.addEventListener('click', () => this.load());
  }

  setState(state, text) {
    this.root.dataset.state = state;
    this.status.textContent = text;
    this.button.disabled = this.port === null || state === 'asking' || state === 'installing';
    this.use.enable(state === 'loaded');
  }

  connect(port) {
    this.port = port;
    this.setState('idle', 'not loaded');
  }

  dropChannel() {
    this.channel?.close();
    this.channel = null;
    this.pending = [];
    this.installing = false;
    this.use.reset();
  }

  disconnect(text) {
    this.dropChannel();
    this.port = null;
    this.setState('idle', text);
  }

  async load() {
    if (this.port === null) return;
    this.setState('asking', 'asking the launcher…');
    if (this.channel === null) {
      try {
        this.channel = new Channel(this.name, await openSocket(this.port));
      } catch {
        this.setState('failed', 'could not open a connection to the launcher');
        return;
      }
      this.channel.quiet = this.use.quiet;
      this.channel.onmessage = (text, msg) => this.onMessage(text, msg);
      this.channel.onclose = () => {
        this.dropChannel();
        this.setState('idle', 'connection closed: LOAD opens a new one');
      };
    }
    this.pending.push({ kind: 'LOAD', sawEvents: false, completed: false });
    this.channel.send({ request: { act: 'LOAD', module: this.name } });
  }

  request(body) {
    this.pending.push({ kind: 'request' });
    this.channel.send({ target: this.name, request: body });
  }

  onMessage(text, msg) {
    const head = this.pending[0];
    // An event may overtake the LOAD reply that announced its install.
    if (isInstallEvent(msg) && (this.installing || head?.kind === 'LOAD')) {
      this.onInstallEvent(msg, head);
    } else if (head?.kind === 'LOAD' && isLoadMessage(msg)) {
      this.pending.shift();
      this.onLoadReply(msg, head);
    } else if (head?.kind === 'request' && !this.use.isPush?.(msg)) {
      this.pending.shift();
      this.use.onReply(text, msg);
    } else {
      this.use.onPush?.(text, msg);
    }
  }

  onLoadReply(msg, entry) {
    let words = LOAD_RESULTS[msg.result] ?? `unknown result ${msg.result}`;
    if (msg.result === 5) words += `: ${LOAD_ERRORS[msg.error] ?? `error ${msg.error}`}`;
    this.result.textContent = `LOAD answered ${msg.result}: ${words}`;
    if (entry.completed) return; // its install already ended
    if (msg.result === 0) {
      this.setState('loaded', 'loaded');
    } else if (msg.result >= 2 && msg.result <= 4) {
      this.installing = true;
      this.install.hidden = false;
      if (!entry.sawEvents) {
        this.bar.classList.remove('failed');
        this.bar.max = 1;
        this.bar.removeAttribute('value'); // no size known yet
        this.barText.textContent = '';
      }
      this.setState('installing', words);
    } else {
      this.setState('failed', words);
    }
  }

  onInstallEvent(msg, head) {
    this.install.hidden = false;
    if (head?.kind === 'LOAD') {
      if (!head.sawEvents) this.bar.classList.remove('failed');
      head.sawEvents = true;
    }
    if ('size' in msg) {
      if (msg.total > 0) {
        this.bar.max = msg.total;
        this.bar.value = Math.min(msg.size, msg.total);
        this.barText.textContent = `${formatBytes(msg.size)} of ${formatBytes(msg.total)}`;
      } else {
        this.barText.textContent = formatBytes(msg.size);
      }
      return;
    }
    this.installing = false;
    if (head?.kind === 'LOAD') head.completed = true; // before its reply
    if (msg.error === 0) {
      // Full also when a complete archive from an earlier attempt needed no download.
      this.bar.value = this.bar.max;
      this.barText.textContent = this.barText.textContent
        ? `${this.barText.textContent}, installed` : 'installed';
      // The launcher does not load what it installed: ask again.
      this.load();
    } else {
      this.bar.classList.add('failed');
      const words = INSTALL_ERRORS[msg.error] ?? `error ${msg.error}`;
      this.barText.textContent = `install failed: ${words}`;
      this.setState('failed', `install failed (${msg.error}): ${words}`);
    }
  }
}

// echo: a request typed as JSON (or plain text, sent as a JSON string), and
// the reply exactly as the module wrote it.
const echoExchanges = [];
const echoCard = new ModuleCard('echo', {
  enable(on) { $('module-echo').querySelector('fieldset').disabled = !on; },
  reset() { echoExchanges.length = 0; },
  onReply(text) {
    const reply = echoExchanges.shift();
    if (reply) reply.textContent = text;
  },
});

$('echo-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const input = $('echo-input').value;
  const body = parse(input) ?? input;
  const item = element('li');
  const reply = element('pre', 'reply', '…');
  item.append(element('span', 'meta', 'sent'), element('code', '', JSON.stringify(body)),
    element('span', 'meta', 'reply'), reply);
  $('echo-exchanges').prepend(item);
  echoExchanges.push(reply);
  echoCard.request(body);
});

// ticker: start and stop, and its pushed {"tick": n} shown as they arrive.
let tickCount = 0;
function setTickerState(state) {
  $('ticker-state').dataset.state = state;
  $('ticker-state').textContent = state;
}
const tickerCard = new ModuleCard('ticker', {
  enable(on) { $('module-ticker').querySelector('fieldset').disabled = !on; },
  reset() { setTickerState('stopped'); },
  isPush: (msg) => isObject(msg) && 'tick' in msg,
  quiet: (text) => text.startsWith('{"tick"'),
  onReply(text, msg) {
    if (isObject(msg) && msg.ok === true && (msg.act === 'start' || msg.act === 'stop')) {
      setTickerState(msg.act === 'start' ? 'running' : 'stopped');
    } else {
      setTickerState(`answered ${text}`);
    }
  },
  onPush(text, msg) {
    tickCount += 1;
    $('ticker-count').textContent = String(tickCount);
    if (isObject(msg) && 'tick' in msg) $('ticker-last').textContent = String(msg.tick);
    prependLimited($('ticker-messages'), element('li', '', text), PUSH_LIMIT);
  },
});
$('ticker-start').addEventListener('click', () => {
  setTickerState('starting…');
  tickerCard.request({ act: 'start' });
});
$('ticker-stop').addEventListener('click', () => {
  setTickerState('stopping…');
  tickerCard.request({ act: 'stop' });
});

const cards = [echoCard, tickerCard];
connect();
