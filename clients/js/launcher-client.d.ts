/** The launcher's loopback ports, in the order a page tries them. */
export const DEFAULT_PORTS: readonly number[];

/** Words for LOAD's "result" (0–6). */
export const LOAD_RESULTS: Readonly<Record<number, string>>;
/** Words for LOAD's "error" beside "result" 5 (1–3). */
export const LOAD_ERRORS: Readonly<Record<number, string>>;
/** Words for an install completion's "error" (0–5). */
export const INSTALL_ERRORS: Readonly<Record<number, string>>;
/** Words for HELLO's "ready" (1, 0, -1). */
export const READINESS: Readonly<Record<number, string>>;

export type LauncherErrorCode =
  /** No port accepted this page and answered HELLO: see the message for the causes. */
  | 'unreachable'
  /** The page's Content-Security-Policy does not allow wss://host. */
  | 'blocked'
  /** No port answered and the browser's local network access permission is not granted. */
  | 'local-network-permission'
  /** The launcher's connection closed: the client is reconnecting. */
  | 'disconnected'
  /** A module's own connection could not be opened; the launcher's is still open. */
  | 'module-connection-failed'
  /** No connect() yet. */
  | 'not-connected'
  /** close() was called. */
  | 'closed'
  /** An answer did not come in time. */
  | 'timeout'
  /** HELLO "ready" stayed -1 (after INITMC, unless refetch was false). */
  | 'manifest-unavailable'
  /** LOAD result 6: the module list has no such module. */
  | 'not-listed'
  /** LOAD result 1, or a name that is not a non-empty string. */
  | 'bad-name'
  /** LOAD result 5: see loadError. */
  | 'load-failed'
  /** An install completed with an error: see installError. */
  | 'install-failed'
  /** Installed twice, and LOAD still answered 2, 3 or 4. */
  | 'not-current'
  /** request() or send() for a module this client has not loaded. */
  | 'not-loaded'
  /** request() or send() with a message JSON cannot write (a BigInt, a cycle). */
  | 'bad-message'
  /** No WebSocket in this environment. */
  | 'unsupported';

export interface PortAttempt {
  port: number;
  /**
   * 'failed': the connection failed before opening; a browser does not say
   * why (nothing listening, certificate not trusted, origin refused, or
   * local network access denied). 'timeout': no answer in openTimeout.
   * 'not-launcher': it opened but did not answer HELLO. 'blocked': the
   * page's Content-Security-Policy.
   */
  outcome: 'failed' | 'timeout' | 'not-launcher' | 'blocked';
}

export class LauncherError extends Error {
  name: 'LauncherError';
  code: LauncherErrorCode;
  /** The module a LOAD error is about. */
  module?: string;
  /** LOAD's "result", for load errors. */
  result?: number;
  /** LOAD's "error" with result 5. */
  loadError?: number;
  /** The install completion's "error". */
  installError?: number;
  /** What each port did, for 'unreachable', 'blocked' and 'local-network-permission'. */
  attempts?: PortAttempt[];
  /** The browser's answer for its local network permission: 'prompt' or 'denied'. */
  permission?: PermissionState;
}

export interface LauncherOptions {
  /** A name on the launcher's certificate that leads to the user's machine. Default 'localhost'. */
  host?: string;
  /** Ports to try, in order. Default 25945–25949. */
  ports?: readonly number[];
  /** Milliseconds to open one port. Default 3000. */
  openTimeout?: number;
  /** Milliseconds to wait for an answer to HELLO, INITMC, LOAD or a request. Default 10000. */
  replyTimeout?: number;
  /** Milliseconds whenReady() waits while the module list is being fetched. Default 60000. */
  readyTimeout?: number;
  /** Milliseconds between HELLOs while the module list is being fetched. Default 250. */
  readyPollInterval?: number;
  /** Milliseconds an install may go without an event. Default 300000. */
  installTimeout?: number;
  /** Look for the launcher again when its connection closes. Default true. */
  reconnect?: boolean;
  /** First wait before looking again, doubled up to reconnectMaxDelay. Defaults 500 and 1000. */
  reconnectDelay?: number;
  reconnectMaxDelay?: number;
  /**
   * connect() keeps looking while the launcher is unreachable (emitting
   * 'waiting'), at the reconnect delays, until it appears or close() is called;
   * attempts made while waiting are left to end by themselves, not cut at openTimeout.
   * Default false: connect() rejects with 'unreachable'.
   */
  wait?: boolean;
  /** A WebSocket class, where there is no global one. */
  WebSocket?: new (url: string) => WebSocket;
  /** Sees every text sent ('out') and received ('in'), with the connection's name. */
  trace?: (direction: 'in' | 'out', channel: string, text: string) => void;
}

export interface LauncherFacts {
  port: number;
  url: string;
  version: string;
  ready: -1 | 0 | 1;
}

export type LoadProgress =
  /** LOAD answered 2, 3 or 4: the launcher installs the module. */
  | { stage: 'install'; result: 2 | 3 | 4; reason: string }
  /** More of the archive has arrived. total is 0 when the server sends no length. */
  | { stage: 'download'; size: number; total: number }
  /** The install succeeded; the client sends LOAD again. */
  | { stage: 'installed' };

export interface LoadOptions {
  onProgress?: (progress: LoadProgress) => void;
  /**
   * Tells the module's pushes from its replies while a request waits for its
   * reply: without it, the first text that arrives is taken as the reply.
   */
  isPush?: (message: unknown, text: string) => boolean;
}

export interface LauncherEvents {
  connect: LauncherFacts & { reconnected: boolean };
  disconnect: { error: LauncherError; reconnecting: boolean };
  readiness: { ready: -1 | 0 | 1; words: string };
  /** connect() with wait found no launcher and looks again in retryIn ms. */
  waiting: { error: LauncherError; retryIn: number };
}

export type LauncherState = 'idle' | 'connecting' | 'connected' | 'reconnecting' | 'closed';

export class Launcher {
  constructor(options?: LauncherOptions);
  readonly options: Required<Omit<LauncherOptions, 'WebSocket' | 'trace'>> & LauncherOptions;
  readonly state: LauncherState;
  readonly port: number | null;
  readonly url: string | null;
  /** HELLO's "version" ("major.minor.build", or "" when the launcher has none). */
  readonly version: string | null;
  /** HELLO's latest "ready". */
  readonly readiness: -1 | 0 | 1 | null;

  /** Finds the launcher; while reconnecting, tries at once. wait overrides options.wait. */
  connect(options?: { wait?: boolean }): Promise<LauncherFacts>;
  on<K extends keyof LauncherEvents>(type: K, handler: (detail: LauncherEvents[K]) => void): () => void;
  hello(): Promise<{ version: string; ready: -1 | 0 | 1 }>;
  initmc(): Promise<void>;
  whenReady(options?: { refetch?: boolean; timeout?: number }): Promise<void>;
  load(name: string, options?: LoadOptions): Promise<void>;
  /** The module's reply, parsed when it is JSON, else its text. */
  request(name: string, message?: unknown, options?: { timeout?: number }): Promise<unknown>;
  /** The module's reply exactly as it wrote it. */
  requestText(name: string, message?: unknown, options?: { timeout?: number }): Promise<string>;
  /** For messages the module does not answer. */
  send(name: string, message?: unknown): Promise<void>;
  onPush(name: string, handler: (message: unknown, text: string) => void): () => void;
  close(): void;
}

/** new Launcher(options), connected. */
export function connect(options?: LauncherOptions): Promise<Launcher>;
