// The engine's WebSocket protocol seen by an independent client (Node's ws package).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import WebSocket from 'ws';

const build = process.env.QUILLORY_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../build');
let server;
let port;

before(async () => {
  server = spawn(path.join(build, 'tests', 'ipc_test_server'), ['s3cr3t/тест'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: server.stdout });
  port = await new Promise((resolve, reject) => {
    lines.once('line', (l) => resolve(Number(l)));
    server.once('exit', (code) => reject(new Error(`server exited ${code}`)));
  });
});

after(() => {
  server.stdin.end();
});

// Opens a page connection and collects its frames and its close.
function open(query, origin) {
  const headers = origin === undefined ? {} : { Origin: origin };
  const ws = new WebSocket(`ws://127.0.0.1:${port}/main${query}`, { headers });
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

test('an oversized frame closes with 1009', async () => {
  const page = open(`?token=${token}`);
  await page.opened;
  page.ws.send('x'.repeat(1048577));
  assert.equal((await page.closed).code, 1009);
});
