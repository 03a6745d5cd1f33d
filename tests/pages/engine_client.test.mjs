// EngineClient's rules with a scripted socket and Node's mock timers: numbering, outbox,
// time-outs (a timed-out request is never sent later), the bound, back-off, pushes.
import { beforeEach, afterEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { EngineClient, OUTBOX_LIMIT } from '../../pages/shared/engine_client.js';

/** A socket class whose instances the test opens, closes and feeds by hand. */
function fakeSockets() {
  const made = [];
  class FakeSocket {
    static CONNECTING = 0;
    static OPEN = 1;
    static CLOSING = 2;
    static CLOSED = 3;
    constructor(url) {
      this.url = url;
      this.readyState = FakeSocket.CONNECTING;
      this.sent = [];
      this.at = Date.now();
      made.push(this);
    }
    send(text) {
      if (this.readyState !== FakeSocket.OPEN) throw new Error('send on a socket that is not open');
      this.sent.push(JSON.parse(text));
    }
    close() {
      if (this.readyState === FakeSocket.CLOSED) return;
      this.readyState = FakeSocket.CLOSED;
      this.onclose?.({ code: 1006 });
    }
    // test side
    open() {
      this.readyState = FakeSocket.OPEN;
      this.onopen?.();
    }
    receive(msg) {
      this.onmessage?.({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) });
    }
    drop(code = 1006) {
      this.readyState = FakeSocket.CLOSED;
      this.onclose?.({ code });
    }
  }
  return { FakeSocket, made, last: () => made[made.length - 1] };
}

let sockets;
beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  sockets = fakeSockets();
});
afterEach(() => mock.timers.reset());

const client = (opts = {}) => new EngineClient('ws://127.0.0.1:1/main', { WebSocket: sockets.FakeSocket, ...opts });
const settle = (p) => p.then((data) => ({ data }), (err) => ({ error: err.message }));
const flush = () => new Promise((resolve) => setImmediate(resolve));

describe('requests', () => {
  test('ids start at 1; requests made before the open go out in order when it opens', async () => {
    const c = client();
    const a = settle(c.get('overview'));
    const b = settle(c.cmd('set_paused', { value: true, type: 'x', id: 99 }));
    assert.equal(c.queued, 2);
    sockets.last().open();
    assert.deepEqual(sockets.last().sent, [
      { type: 'get', name: 'overview', id: 1 },
      { type: 'cmd', name: 'set_paused', id: 2, value: true },
    ]);
    sockets.last().receive({ type: 'result', id: 2, ok: true, data: { paused: true } });
    sockets.last().receive({ type: 'result', id: 1, ok: true });
    assert.deepEqual(await b, { data: { paused: true } });
    assert.deepEqual(await a, { data: null });
  });

  test('error replies, unknown ids and second replies', async () => {
    const c = client();
    sockets.last().open();
    const a = settle(c.get('nope'));
    const b = settle(c.cmd('x'));
    const s = sockets.last();
    s.receive({ type: 'result', id: 7, ok: true, data: 'stray' });
    s.receive('not json');
    s.receive({ type: 'result', id: 1, ok: false, error: 'неизвестный запрос: get:nope' });
    s.receive({ type: 'result', id: 1, ok: true, data: 'second' });
    s.receive({ type: 'result', id: 2, ok: false });
    assert.deepEqual(await a, { error: 'неизвестный запрос: get:nope' });
    assert.deepEqual(await b, { error: 'ipc error' });
  });

  test('a request that times out in the outbox is never sent afterwards', async () => {
    const c = client();
    const early = settle(c.get('overview'));
    mock.timers.tick(3000);
    const later = settle(c.get('settings'));
    mock.timers.tick(3001);
    assert.deepEqual(await early, { error: 'ipc timeout: get:overview' });
    assert.equal(c.queued, 1);
    sockets.last().open();
    assert.deepEqual(sockets.last().sent.map((m) => m.name), ['settings']);
    sockets.last().receive({ type: 'result', id: 2, ok: true, data: 1 });
    assert.deepEqual(await later, { data: 1 });
  });

  test('a request sent on a connection that drops fails by its own time-out', async () => {
    const c = client();
    sockets.last().open();
    const r = settle(c.cmd('retry_asr', {}, { timeout: 20000 }));
    sockets.last().drop();
    mock.timers.tick(19999);
    await flush();
    let settled = false;
    r.then(() => (settled = true));
    await flush();
    assert.equal(settled, false);
    mock.timers.tick(1);
    assert.deepEqual(await r, { error: 'ipc timeout: cmd:retry_asr' });
  });

  test('the outbox is bounded: one more request fails at once', async () => {
    const c = client({ outboxLimit: 3 });
    const queued = [1, 2, 3].map((i) => settle(c.get(`q${i}`)));
    assert.deepEqual(await settle(c.get('overflow')), { error: 'ipc outbox full: get:overflow' });
    assert.equal(c.queued, 3);
    assert.equal(OUTBOX_LIMIT, 200);
    mock.timers.tick(6000);
    for (const q of queued) assert.match((await q).error, /^ipc timeout: get:q\d$/);
    assert.equal(c.queued, 0);
  });
});

describe('connection', () => {
  test('back-off grows by 250 ms to 1500 ms, and an open resets it', () => {
    const c = client();
    const waits = [];
    for (let i = 0; i < 8; i++) {
      const before = sockets.made.length;
      const t0 = Date.now();
      sockets.last().drop();
      let waited = 0;
      while (sockets.made.length === before) {
        mock.timers.tick(50);
        waited += 50;
      }
      waits.push(Date.now() - t0);
      assert.equal(waited, waits[i]);
    }
    assert.deepEqual(waits, [250, 500, 750, 1000, 1250, 1500, 1500, 1500]);
    sockets.last().open();
    sockets.last().drop(4401); // a close by the engine: the open already reset the series
    mock.timers.tick(249);
    assert.equal(sockets.made.length, 9);
    mock.timers.tick(1);
    assert.equal(sockets.made.length, 10);
    c.close();
  });

  test('ensureConnected: nothing while connecting or open; connects at once while waiting', () => {
    const c = client();
    c.ensureConnected();
    assert.equal(sockets.made.length, 1);
    sockets.last().open();
    c.ensureConnected();
    assert.equal(sockets.made.length, 1);
    sockets.last().drop();
    assert.equal(sockets.made.length, 1, 'waiting 250 ms');
    c.ensureConnected();
    assert.equal(sockets.made.length, 2, 'connected at once');
    mock.timers.tick(5000);
    assert.equal(sockets.made.length, 2, 'the cancelled timer does not fire');
  });

  test('close stops for good', () => {
    const c = client();
    const s = sockets.last();
    s.open();
    c.close();
    assert.equal(s.readyState, sockets.FakeSocket.CLOSED);
    mock.timers.tick(10000);
    c.ensureConnected();
    assert.equal(sockets.made.length, 1);
  });

  test('a socket that cannot be created schedules a retry', () => {
    let fail = true;
    class Flaky extends sockets.FakeSocket {
      constructor(url) {
        if (fail) throw new Error('blocked');
        super(url);
      }
    }
    const c = new EngineClient('ws://127.0.0.1:1/main', { WebSocket: Flaky });
    fail = false;
    mock.timers.tick(250);
    assert.equal(sockets.made.length, 1);
    c.close();
  });
});

describe('pushes', () => {
  test('each kind reaches its one listener; ready with no argument, level with rms alone', () => {
    const c = client();
    const got = [];
    const chained = c
      .onReady((...args) => got.push(['ready', args.length]))
      .onLevel((rms) => got.push(['level', rms]))
      .onState((m) => got.push(['state', m.state]))
      .onTheme(() => got.push(['first theme listener']))
      .onTheme((m) => got.push(['theme', m.value]))
      .onHistory(() => {
        throw new Error('a faulty listener');
      })
      .onStudioSummary((m) => got.push(['studio_summary', m.pct]));
    assert.equal(chained, c);
    const s = sockets.last();
    s.open();
    const originalError = console.error;
    console.error = () => {};
    try {
      for (const m of [
        { type: 'state', state: 'listen' }, { type: 'ready' }, { type: 'level', rms: 0.4 }, { type: 'theme', value: 'light' },
        { type: 'history' }, { type: 'studio_summary', pct: 5 }, { type: 'runtime', state: 'idle' }, { type: 'glossary', size: 3 },
        { type: 'level', rms: 0.5 },
      ]) s.receive(m);
    } finally {
      console.error = originalError;
    }
    assert.deepEqual(got, [['state', 'listen'], ['ready', 0], ['level', 0.4], ['theme', 'light'], ['studio_summary', 5], ['level', 0.5]]);
  });
});
