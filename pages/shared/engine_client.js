// engine_client.js: the pages' one connection to the speech engine.
//
// `EngineClient` keeps one WebSocket per page, numbers requests (the first id of a page load is
// 1), matches replies by id, queues requests made while the socket is down and reconnects by
// itself forever (250 ms × attempt, at most 1500 ms). Each push kind has one listener slot.
//
// Guarantees:
// - every request settles exactly once: with the reply's `data` (null when absent), with the
//   engine's error text, or with "ipc timeout: <type>:<name>" after its time-out;
// - a request that timed out is never sent afterwards: its time-out takes it out of the outbox;
// - the outbox holds at most `OUTBOX_LIMIT` requests; one more fails at once with
//   "ipc outbox full: <type>:<name>" instead of growing the queue without end.
// Not guaranteed: a request already sent on a connection that then drops gets no reply; it
// fails by its own time-out (the engine may still have carried it out).
//
// Everything runs on the page's script thread; no locking.

export const DEFAULT_ENGINE_ADDRESS = '127.0.0.1:8765';
export const REQUEST_TIMEOUT_MS = 6000;
export const OUTBOX_LIMIT = 200;
export const RETRY_STEP_MS = 250;
export const RETRY_MAX_STEPS = 6;

/** Push kinds with a listener slot, and the method that fills each slot. */
export const PUSH_KINDS = Object.freeze({
  state: 'onState',
  ready: 'onReady',
  level: 'onLevel',
  update: 'onUpdate',
  runtime: 'onRuntime',
  theme: 'onTheme',
  studio: 'onStudio',
  studio_summary: 'onStudioSummary',
  history: 'onHistory',
});

const ENVELOPE_FIELDS = new Set(['type', 'name', 'id']);

/** The page address's query parameters. */
export function pageParams(search = globalThis.location?.search ?? '') {
  return new URLSearchParams(search);
}

/**
 * The engine address of a page: "ws://" + the `ws` parameter (default 127.0.0.1:8765) + "/" +
 * the window label, plus "?token=" and the percent-encoded token when one was given.
 */
export function engineUrl(label, params = pageParams()) {
  const host = params.get('ws') || DEFAULT_ENGINE_ADDRESS;
  const token = params.get('token') || '';
  return `ws://${host}/${label}` + (token ? `?token=${encodeURIComponent(token)}` : '');
}

/** Wait before reconnection attempt `attempt` (1-based, capped at 6 steps). */
export function retryDelayMs(attempt) {
  return RETRY_STEP_MS * Math.min(Math.max(attempt, 1), RETRY_MAX_STEPS);
}

export class EngineClient {
  /**
   * @param {string} url engine address, see `engineUrl`
   * @param {{WebSocket?: typeof WebSocket, outboxLimit?: number}} [options] test seams
   */
  constructor(url, options = {}) {
    this.url = url;
    this.ws = null;
    this._seq = 0;
    this._pending = new Map(); // id -> {resolve, reject, timer}
    this._outbox = []; // [{id, text}] in the order made
    this._listeners = Object.create(null);
    this._closed = false;
    this._retry = 0;
    this._retryTimer = null;
    this._WebSocket = options.WebSocket ?? globalThis.WebSocket;
    this._outboxLimit = options.outboxLimit ?? OUTBOX_LIMIT;
    this._open();
  }

  /**
   * Sends one request. Resolves with the reply's `data` (null when absent); rejects with an
   * Error whose message is the engine's error text, "ipc error", or the time-out text.
   */
  request(type, name, args = {}, options = {}) {
    const timeoutMs = options.timeout ?? REQUEST_TIMEOUT_MS;
    const key = `${type}:${name}`;
    const id = ++this._seq;
    const message = { type, name, id };
    for (const [field, value] of Object.entries(args ?? {})) {
      // The envelope's own fields cannot be overwritten by an argument.
      if (!ENVELOPE_FIELDS.has(field)) message[field] = value;
    }
    const text = JSON.stringify(message);
    const open = this._isOpen();
    if (!open && this._outbox.length >= this._outboxLimit) {
      return Promise.reject(new Error(`ipc outbox full: ${key}`));
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this._pending.delete(id);
        this._dropQueued(id);
        reject(new Error(`ipc timeout: ${key}`));
      }, timeoutMs);
      this._pending.set(id, { resolve, reject, timer });
      if (open) this.ws.send(text);
      else this._outbox.push({ id, text });
    });
  }

  get(name, args, options) {
    return this.request('get', name, args, options);
  }

  cmd(name, args, options) {
    return this.request('cmd', name, args, options);
  }

  /** Connects now unless a socket is connecting or open; cancels a pending reconnection. */
  ensureConnected() {
    if (this._closed) return;
    const WS = this._WebSocket;
    if (this.ws && (this.ws.readyState === WS.CONNECTING || this.ws.readyState === WS.OPEN)) return;
    if (this._retryTimer !== null) {
      clearTimeout(this._retryTimer);
      this._retryTimer = null;
    }
    this._retry = 0;
    this._open();
  }

  /** Stops for good: no further reconnection; the open socket, if any, is closed. */
  close() {
    this._closed = true;
    if (this._retryTimer !== null) clearTimeout(this._retryTimer);
    this._retryTimer = null;
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      try {
        ws.close();
      } catch {
        // already closing
      }
    }
  }

  /** Requests waiting in the outbox (for tests and diagnostics). */
  get queued() {
    return this._outbox.length;
  }

  _isOpen() {
    return this.ws !== null && this.ws.readyState === this._WebSocket.OPEN;
  }

  _dropQueued(id) {
    const at = this._outbox.findIndex((entry) => entry.id === id);
    if (at >= 0) this._outbox.splice(at, 1);
  }

  _open() {
    if (this._closed) return;
    let ws;
    try {
      ws = new this._WebSocket(this.url);
    } catch {
      this._schedule();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      this._retry = 0;
      const queued = this._outbox;
      this._outbox = [];
      for (const entry of queued) ws.send(entry.text);
    };
    ws.onclose = () => {
      // A socket replaced by ensureConnected() must not schedule a second connection.
      if (this.ws !== ws) return;
      this.ws = null;
      this._schedule();
    };
    ws.onerror = () => {
      try {
        ws.close();
      } catch {
        // the close handler schedules
      }
    };
    ws.onmessage = (event) => this._onMessage(event.data);
  }

  _schedule() {
    if (this._closed) return;
    this._retry = Math.min(this._retry + 1, RETRY_MAX_STEPS);
    this._retryTimer = setTimeout(() => {
      this._retryTimer = null;
      this._open();
    }, retryDelayMs(this._retry));
  }

  _onMessage(raw) {
    let msg;
    try {
      msg = JSON.parse(raw);
    } catch {
      return;
    }
    if (msg === null || typeof msg !== 'object') return;
    if (msg.type === 'result') {
      const waiter = this._pending.get(msg.id);
      if (!waiter) return;
      clearTimeout(waiter.timer);
      this._pending.delete(msg.id);
      if (msg.ok === true) waiter.resolve(msg.data ?? null);
      else waiter.reject(new Error(msg.error || 'ipc error'));
      return;
    }
    if (!Object.hasOwn(PUSH_KINDS, msg.type)) return;
    const listener = this._listeners[msg.type];
    if (!listener) return;
    try {
      if (msg.type === 'ready') listener();
      else if (msg.type === 'level') listener(msg.rms);
      else listener(msg);
    } catch (err) {
      // One page's faulty listener must not take the connection down with it.
      console.error(`engine push ${msg.type}:`, err);
    }
  }
}

// onState(fn), onReady(fn), …: each fills its push's slot (replacing the previous listener) and
// returns the client, so that calls chain.
for (const [kind, method] of Object.entries(PUSH_KINDS)) {
  EngineClient.prototype[method] = function setListener(fn) {
    this._listeners[kind] = fn;
    return this;
  };
}
