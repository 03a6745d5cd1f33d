// The engine's WebSocket protocol seen by an independent client (Node's ws package).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { createInterface } from 'node:readline';
import path from 'node:path';
import WebSocket from 'ws';

const build = process.env.QUILLORY_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../build');
const serverPath = path.join(build, 'tests', 'ipc_test_server');
let server;
let port;

// Starts a test server, optionally under a descriptor limit; resolves to { child, port }.
async function startServer({ fdLimit, env } = {}) {
  const [cmd, args] = fdLimit
    ? ['bash', ['-c', `ulimit -n ${fdLimit} && exec "$0" "$@"`, serverPath, 's3cr3t/тест']]
    : [serverPath, ['s3cr3t/тест']];
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const lines = createInterface({ input: child.stdout });
  const boundPort = await new Promise((resolve, reject) => {
    lines.once('line', (l) => resolve(Number(l)));
    child.once('exit', (code) => reject(new Error(`server exited ${code}`)));
  });
  return { child, port: boundPort };
}

before(async () => {
  ({ child: server, port } = await startServer());
});

after(() => {
  server.stdin.end();
});

// Opens a page connection and collects its frames and its close.
function open(query, origin, at = port, options = {}) {
  const headers = origin === undefined ? {} : { Origin: origin };
  const ws = new WebSocket(`ws://127.0.0.1:${at}/main${query}`, { headers, ...options });
  const frames = [];
  const waiters = [];
  ws.on('message', (data) => {
    frames.push(data.toString());
    while (waiters.length && frames.length) waiters.shift()(frames.shift());
  });
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
  ws.on('error', () => {});
  const next = () => new Promise((resolve) => (frames.length ? resolve(frames.shift()) : waiters.push(resolve)));
  const opened = new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  return { ws, next, closed, opened };
}

const token = encodeURIComponent('s3cr3t/тест');

test('foreign origin closes with 4403 before the token is looked at', async () => {
  const page = open('', 'http://evil.example');
  assert.deepEqual(await page.closed, { code: 4403, reason: 'forbidden origin' });
});

test('a wrong or missing token closes with 4401', async () => {
  for (const q of ['', '?token=', '?token=s3cr3t', `?token=${token}x`]) {
    const page = open(q, 'http://localhost:1420');
    assert.equal((await page.closed).code, 4401, q);
  }
});

test('the right token, percent-encoded, gets the cached state then ready', async () => {
  const page = open(`?token=${token}`, 'http://quillory.localhost');
  assert.equal(await page.next(), '{"type": "state", "state": "idle", "variant": "A", "privacy": "local", "label": null}');
  assert.equal(await page.next(), '{"type": "ready"}');
  page.ws.send(JSON.stringify({ type: 'get', name: 'nope', id: 5 }));
  assert.equal(await page.next(), '{"type": "result", "id": 5, "ok": false, "error": "неизвестный запрос: get:nope"}');
  page.ws.send('not json');
  page.ws.send(JSON.stringify({ type: 'cmd', name: 'fail', id: 6 }));
  assert.equal(await page.next(), '{"type": "result", "id": 6, "ok": false, "error": "плохой ввод"}');
  page.ws.close();
});

test('a push reaches every page, after the reply of the request that sent it', async () => {
  const a = open(`?token=${token}`);
  const b = open(`?token=${token}`);
  for (const p of [a, b]) { await p.next(); await p.next(); }
  a.ws.send(JSON.stringify({ type: 'cmd', name: 'broadcast', id: 1, message: { type: 'theme', value: 'light' } }));
  assert.equal(await a.next(), '{"type": "result", "id": 1, "ok": true, "data": "sent"}');
  assert.equal(await a.next(), '{"type": "theme", "value": "light"}');
  assert.equal(await b.next(), '{"type": "theme", "value": "light"}');
  a.ws.close();
  b.ws.close();
});

test('a frame nested 100,000 deep is dropped and the server serves on', async () => {
  const page = open(`?token=${token}`);
  await page.next();
  await page.next();
  const nested = (n) => '['.repeat(n) + ']'.repeat(n);
  page.ws.send(`{"type":"get","name":"echo","id":${nested(100000)}}`);
  // Near the reader's bound of 1000 levels: answered, so the server thread's stack holds it.
  page.ws.send(`{"type":"get","name":"echo","id":1,"x":${nested(998)}}`);
  assert.ok((await page.next()).startsWith('{"type": "result", "id": 1, "ok": true, "data": {"type": "get"'));
  page.ws.close();
});

test('an oversized frame closes with 1009, every time', async () => {
  for (let attempt = 0; attempt < 10; attempt++) {
    const page = open(`?token=${token}`);
    await page.opened;
    page.ws.send('x'.repeat(1048577));
    assert.equal((await page.closed).code, 1009, `attempt ${attempt}`);
  }
});

// Compressed replies of a few kilobytes leave in several writes and come back whole, each
// answering its request in order. That no write waits for the page's delayed acknowledgement
// (Nagle's algorithm off) is checked on the accepted sockets by the engine tests
// (IpcServerTest.AcceptedPagesHaveNagleOff); the round-trip figure is bench_ipc's BM_RoundTrip/6000.
test('replies of a few kilobytes come back whole and in order', async () => {
  const page = open(`?token=${token}`);
  await page.next();
  await page.next();
  const pad = Array.from({ length: 6000 }, (_, i) => ((i * 7919) % 9973).toString(36)).join('');
  for (let id = 1; id <= 10; id++) {
    page.ws.send(JSON.stringify({ type: 'get', name: 'echo', id, pad }));
    const reply = JSON.parse(await page.next());
    assert.equal(reply.id, id);
    assert.equal(reply.ok, true);
    assert.equal(reply.data.pad, pad);
  }
  page.ws.close();
});

// Connections that send nothing, past the server's descriptor limit, then closed.
test('1100 silent connections at a limit of 1024 descriptors leave the server accepting', async () => {
  const limited = await startServer({ fdLimit: 1024 });
  try {
    const sockets = await Promise.all(Array.from({ length: 1100 }, () => new Promise((resolve) => {
      const s = net.connect(limited.port, '127.0.0.1', () => resolve(s));
      s.on('error', () => resolve(s));
    })));
    await new Promise((r) => setTimeout(r, 500));
    for (const s of sockets) s.destroy();
    const page = open(`?token=${token}`, undefined, limited.port);
    assert.equal(await page.next(), '{"type": "state", "state": "idle", "variant": "A", "privacy": "local", "label": null}');
    assert.equal(await page.next(), '{"type": "ready"}');
    page.ws.close();
  } finally {
    limited.child.stdin.end();
  }
});

function rssKb(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

// The sanitizer's quarantine would hold every freed block: without it, freed memory is
// reused and the resident size shows what stays. (The exact heap is measured in-process by
// IpcServerTest.PushesLeaveNothingBehindPerClient.)
test('2000 pushes to 200 pages leave the resident size where it was', async () => {
  const quiet = await startServer({ env: { ASAN_OPTIONS: 'quarantine_size_mb=0:thread_local_quarantine_size_kb=0:detect_leaks=0' } });
  try {
    const pages = [];
    for (let i = 0; i < 200; i++) {  // one after the other: at most 32 may be in their handshake at once
      const p = open(`?token=${token}`, undefined, quiet.port, { perMessageDeflate: false });
      await p.next();
      await p.next();
      pages.push(p);
    }
    let seen = 0;
    for (const p of pages) p.ws.on('message', () => { seen++; });
    const sender = pages[0];
    const pushes = async (n) => {
      const target = seen + n * pages.length + n;  // every page gets each push, the sender its replies too
      for (let i = 0; i < n; i++) sender.ws.send(JSON.stringify({ type: 'cmd', name: 'broadcast', id: i, message: { type: 'level', rms: 0.5 } }));
      while (seen < target) await new Promise((r) => setTimeout(r, 20));
    };
    await pushes(200);
    const before = rssKb(quiet.child.pid);
    await pushes(2000);
    const grown = rssKb(quiet.child.pid) - before;
    // A few hundred KiB of the sanitizer's own bookkeeping come and go; a per-push cost per
    // page (80 bytes x 2000 x 200) would be tens of MiB.
    assert.ok(grown < 1024, `resident size grew by ${grown} KiB`);
    for (const p of pages) p.ws.close();
  } finally {
    quiet.child.stdin.end();
  }
});
