// overlay_socket.js: the overlay's own listening connection to the engine. The same connection
// rules as the shared client in a smaller form: no request ids, no outbox, no time-outs.
import { RETRY_MAX_STEPS, retryDelayMs } from '../shared/engine_client.js';

/**
 * Opens at once and reconnects forever (250 ms × attempt, at most 1500 ms) until `close`.
 * `onMessage` gets each message that parses as JSON; `onStatus` gets "open" or "closed".
 * Returns {send(message): sent only while open, else dropped; close(): stop for good}.
 */
export function connectOverlaySocket(url, { onMessage = () => {}, onStatus = () => {}, WebSocket: WS = globalThis.WebSocket } = {}) {
  let ws = null;
  let retry = 0;
  let timer = null;
  let closed = false;

  const schedule = () => {
    if (closed) return;
    retry = Math.min(retry + 1, RETRY_MAX_STEPS);
    timer = setTimeout(open, retryDelayMs(retry));
  };

  function open() {
    timer = null;
    if (closed) return;
    let sock;
    try {
      sock = new WS(url);
    } catch {
      schedule();
      return;
    }
    ws = sock;
    sock.onopen = () => {
      retry = 0;
      onStatus('open');
    };
    sock.onclose = () => {
      if (ws !== sock) return;
      ws = null;
      onStatus('closed');
      schedule();
    };
    sock.onerror = () => sock.close();
    sock.onmessage = (event) => {
      let msg;
      try {
        msg = JSON.parse(event.data);
      } catch {
        return;
      }
      onMessage(msg);
    };
  }

  open();
  return {
    send(message) {
      if (ws && ws.readyState === WS.OPEN) ws.send(JSON.stringify(message));
    },
    close() {
      closed = true;
      clearTimeout(timer);
      const sock = ws;
      ws = null;
      if (sock) sock.close();
    },
  };
}
