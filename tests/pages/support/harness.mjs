// harness.mjs: what the page tests share: the built pages served on 127.0.0.1 under the
// release content policy, Debian's Chromium through playwright-core, the scripted engine, the
// real engine, the fake shell bridge and the artefact folder for screenshots.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { after, before } from 'node:test';
import { promises as fs } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { WebSocketServer } from 'ws';
import { build } from '../../../pages/build.mjs';
import { withOffline } from '../../offline_config.mjs';

export const ROOT = path.resolve(import.meta.dirname, '../../..');
export const BUILD_DIR = process.env.QUILLORY_BUILD_DIR ?? path.join(ROOT, 'build');
export const ARTIFACTS = path.join(BUILD_DIR, 'pages-artifacts');

// Engines and servers a test started and has not closed yet: a failing test leaves them
// behind, and they would keep the test process alive; the suite's end closes them.
const leftovers = new Set();

export const RELEASE_CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self' ws://127.0.0.1:* ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; form-action 'self'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

/** Sends `message` from the engine and waits until the page has handled one more frame. */
export async function pushAndWait(page, engine, message) {
  const before = await page.evaluate(() => window.__wsReceived);
  engine.push(message);
  await until(async () => (await page.evaluate(() => window.__wsReceived)) > before, { what: `push ${message.type}` });
}

/** A free loopback port (bound and released at once). */
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/**
 * Builds the pages into a fresh folder and serves it on 127.0.0.1 with the release policy;
 * `headers` are added to every response.
 */
export async function servePages({ headers = {} } = {}) {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'quillory-pages-'));
  await build(dir);
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const file = path.normalize(path.join(dir, decodeURIComponent(url.pathname)));
    if (!file.startsWith(dir + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const data = await fs.readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': RELEASE_CSP,
        'Cache-Control': 'no-store',
        ...headers,
      });
      res.end(data);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    dir,
    origin,
    async close() {
      await new Promise((resolve) => server.close(resolve));
      await fs.rm(dir, { recursive: true, force: true });
    },
  };
}

/**
 * The pages served and a browser for a test file: fills `env.pages` and `env.browser` before
 * its tests and closes them after.
 */
export function browserSuite() {
  const env = { pages: null, browser: null };
  before(async () => {
    env.pages = await servePages();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.pages?.close();
    for (const thing of [...leftovers]) await thing.close();
  });
  return env;
}

function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('chromium not found on PATH (scripts/setup installs it)');
}

/** Debian's Chromium, headless; --no-sandbox only when running as root. */
export async function launchBrowser() {
  const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args });
}

/**
 * A new page whose console errors, console warnings and content-policy violations are
 * collected in `page.consoleErrors`, `page.consoleWarnings` and `page.violations`.
 */
export async function newPage(browser, { viewport = { width: 1000, height: 680 }, colorScheme = 'dark', shell = null, origin } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, reducedMotion: 'no-preference' });
  if (origin) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  const page = await context.newPage();
  page.violations = [];
  page.consoleErrors = [];
  page.consoleWarnings = [];
  page.on('console', (msg) => {
    const text = msg.text();
    if (/Content Security Policy|Refused to/i.test(text)) page.violations.push(text);
    if (msg.type() === 'error') page.consoleErrors.push(text);
    if (msg.type() === 'warning') page.consoleWarnings.push(text);
  });
  page.on('pageerror', (err) => page.consoleErrors.push(String(err)));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`Content Security Policy violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
    // Counts the frames the page's sockets receive (before the page's own handler runs), so a
    // test can wait for a push to have been handled.
    window.__wsReceived = 0;
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', () => (window.__wsReceived += 1));
      }
    };
  });
  if (shell) await page.addInitScript(fakeShell, shell);
  return page;
}

/** What Chromium reports on the console when a page's engine connection is refused. */
export const CONNECTION_REFUSED = /^WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/\w+' failed: .*ERR_CONNECTION_REFUSED$/;

/**
 * The page's console errors and uncaught exceptions are exactly the expected ones: every
 * error matches one of `expected` (regular expressions), and each of those matched one.
 */
export function assertConsoleErrors(page, expected = []) {
  assertConsoleMessages(page.consoleErrors, expected, 'console error or uncaught exception');
}

/** Every message matches one of `expected` (regular expressions), and each of those matched one. */
export function assertConsoleMessages(messages, expected = [], what = 'console message') {
  const unexpected = messages.filter((e) => !expected.some((re) => re.test(e)));
  assert.deepEqual(unexpected, [], `no unexpected ${what}`);
  for (const re of expected) assert.ok(messages.some((e) => re.test(e)), `no ${what} matched ${re}`);
}

/** Playwright's clock, paused: page time moves only by runFor/fastForward. */
export async function pausedClock(page) {
  const t0 = Date.now();
  await page.clock.install({ time: t0 });
  // The installed clock runs in real time until paused; on a loaded machine installing can take
  // longer than any small margin, and pausing in the past throws. Pause safely ahead instead
  // (no page is loaded yet, so no timer fires on the way).
  await page.clock.pauseAt(Date.now() + 5000);
}

/**
 * Moves a paused clock on by `ms` in small steps with a moment of real time between them, so
 * socket events (which are not timers) interleave with the timers as they would naturally.
 */
export async function advance(page, ms, stepMs = 50) {
  for (let done = 0; done < ms; done += stepMs) {
    await page.clock.runFor(Math.min(stepMs, ms - done));
    await page.waitForTimeout(4);
  }
}

/** The address of a page with its query. */
export function pageUrl(origin, label, query = {}) {
  const q = new URLSearchParams(query).toString();
  return `${origin}/${label}.html${q ? `?${q}` : ''}`;
}

export async function screenshot(page, name, options = {}) {
  await fs.mkdir(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file, ...options });
  return file;
}

/** Waits until `predicate()` holds (polling, real time). */
export async function until(predicate, { timeoutMs = 5000, stepMs = 10, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// ---- Scripted engine ----

/** Marks an answer that gets no reply at all. */
export const NO_REPLY = Symbol('no reply');

/**
 * A WebSocket engine on 127.0.0.1 that records every request, answers from `answers` (key
 * "get:name" -> data, or a function of the request giving data; a thrown Error gives an error
 * reply; NO_REPLY gives none) and pushes on demand. Each connection first gets `state` (when
 * given) and then `ready`.
 */
export async function startScriptedEngine({ port = 0, answers = {}, state = null } = {}) {
  const table = { ...answers };
  const requests = [];
  const connections = [];
  const wss = new WebSocketServer({ host: '127.0.0.1', port });
  await new Promise((resolve) => wss.once('listening', resolve));
  wss.on('connection', (ws, req) => {
    const conn = { ws, path: req.url };
    connections.push(conn);
    if (state) ws.send(JSON.stringify({ type: 'state', ...state }));
    ws.send(JSON.stringify({ type: 'ready' }));
    ws.on('message', async (raw) => {
      let msg;
      try {
        msg = JSON.parse(raw.toString());
      } catch {
        return;
      }
      const key = `${msg.type}:${msg.name}`;
      // `fields` keeps the request as sent (a `key` field of its own included).
      requests.push({ ...msg, key, fields: msg, path: req.url, at: Date.now() });
      let reply;
      try {
        const answer = Object.hasOwn(table, key) ? table[key] : undefined;
        if (answer === undefined) throw new Error(`неизвестный запрос: ${key}`);
        const data = typeof answer === 'function' ? await answer(msg, conn) : answer;
        if (data === NO_REPLY) return;
        reply = { type: 'result', id: msg.id, ok: true };
        if (data !== null && data !== undefined) reply.data = data;
      } catch (err) {
        reply = { type: 'result', id: msg.id, ok: false, error: err.message };
      }
      if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(reply));
    });
  });
  const engine = {
    port: wss.address().port,
    requests,
    connections,
    answers: table,
    keys: () => requests.map((r) => r.key),
    count: (key) => requests.filter((r) => r.key === key).length,
    push(message) {
      const text = JSON.stringify(message);
      for (const { ws } of connections) if (ws.readyState === ws.OPEN) ws.send(text);
    },
    async close() {
      leftovers.delete(engine);
      for (const { ws } of connections) ws.terminate();
      await new Promise((resolve) => wss.close(resolve));
    },
  };
  leftovers.add(engine);
  return engine;
}

// ---- Real engine ----

/**
 * Empties every address on the maker's server in the data folder's config.local.toml, keeping
 * what a test wrote there (its own address stays).
 */
async function keepOffline(dataDir) {
  await fs.mkdir(dataDir, { recursive: true });
  const file = path.join(dataDir, 'config.local.toml');
  const text = await fs.readFile(file, 'utf8').catch(() => '');
  await fs.writeFile(file, withOffline(text));
}

/**
 * The engine binary of this tree with its data folder in `dataHome` (XDG_DATA_HOME; the data
 * folder is dataHome/Orvel), on a free port with a token. Resolves once it listens.
 */
export async function startRealEngine({ dataHome, token = 'f'.repeat(64) }) {
  await keepOffline(path.join(dataHome, 'Orvel'));
  const port = await freePort();
  const exe = path.join(BUILD_DIR, 'sidecar', 'quillory');
  const child = spawn(exe, ['--overlay-backend', 'ipc'], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, HOME: dataHome, QUILLORY_IPC_PORT: String(port), QUILLORY_IPC_TOKEN: token },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  const collect = (d) => (log += d.toString());
  child.stdout.on('data', collect);
  child.stderr.on('data', collect);
  await until(async () => {
    if (child.exitCode !== null) throw new Error(`engine exited ${child.exitCode}:\n${log}`);
    return new Promise((resolve) => {
      const sock = net.connect(port, '127.0.0.1', () => {
        sock.destroy();
        resolve(true);
      });
      sock.on('error', () => resolve(false));
    });
  }, { timeoutMs: 20000, stepMs: 50, what: 'the engine to listen' });
  const engine = {
    port,
    token,
    log: () => log,
    async stop() {
      leftovers.delete(engine);
      if (child.exitCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
    },
    close: () => engine.stop(),
  };
  leftovers.add(engine);
  return engine;
}

/** Runs the engine binary once with `args` on the same data folder; gives its standard output. */
export function runEngineOnce(dataHome, args) {
  return execFileSync(path.join(BUILD_DIR, 'sidecar', 'quillory'), args, {
    env: { ...process.env, XDG_DATA_HOME: dataHome, HOME: dataHome },
    encoding: 'utf8',
  });
}

// ---- Fake shell bridge ----

/**
 * Installed with addInitScript: the shell's page bridge `window.quillory`, recording every call
 * in `window.__shellCalls` and answering from `spec`: {version, versionError, coreStatus,
 * coreStatusError, windows: [labels], update: null | {version, notes, total, chunks, fail},
 * updateError}.
 */
function fakeShell(spec) {
  const calls = [];
  const record = (op, ...args) => calls.push([op, ...args]);
  const labels = spec.windows ?? ['main', 'settings', 'onboarding', 'studio', 'overlay'];
  const handle = (label) => ({
    label,
    show: async () => record('show', label),
    hide: async () => record('hide', label),
    unminimize: async () => record('unminimize', label),
    setFocus: async () => record('setFocus', label),
    minimize: async () => record('minimize', label),
    close: async () => record('close', label),
    startDragging: async () => record('startDragging', label),
    exists: async () => labels.includes(label),
    // window.__drop(event) delivers a drag-and-drop event ({type, paths}) to the page.
    onDragDrop: async (fn) => {
      window.__drop = fn;
      return () => {};
    },
  });
  const own = new URL(location.href).pathname.replace(/^\//, '').replace(/\.html$/, '');
  window.__shellCalls = calls;
  window.__shellListeners = {};
  window.__shellEvent = (name, payload = null) => {
    for (const fn of window.__shellListeners[name] ?? []) fn({ event: name, payload });
  };
  window.quillory = {
    async invoke(command, args) {
      record('invoke', command, args);
      if (command === 'core_status') {
        if (spec.coreStatusError) throw new Error(spec.coreStatusError);
        return spec.coreStatus;
      }
      if (command === 'open_data_folder') return null;
      throw new Error(`unknown command ${command}`);
    },
    app: {
      async getVersion() {
        record('version');
        if (spec.versionError) throw new Error(spec.versionError);
        return spec.version ?? '0.5.0';
      },
    },
    window: {
      current: () => handle(own),
      get: (label) => {
        record('get', label);
        return handle(label);
      },
    },
    event: {
      async emit(name, payload) {
        record('emit', name, payload);
      },
      // window.__shellEvent(name, payload) delivers an event as the shell would.
      async listen(name, fn) {
        record('listen', name);
        (window.__shellListeners[name] ??= []).push(fn);
        return () => {};
      },
    },
    updater: {
      async check() {
        record('check');
        if (spec.updateError) throw new Error(spec.updateError);
        const u = spec.update;
        if (!u) return null;
        return {
          version: u.version,
          notes: u.notes,
          async downloadAndInstall(onEvent) {
            record('downloadAndInstall');
            onEvent({ event: 'started', total: u.total });
            for (const chunk of u.chunks ?? []) onEvent({ event: 'progress', chunk });
            if (u.fail) throw new Error(u.fail);
            onEvent({ event: 'finished' });
          },
        };
      },
    },
    // The file dialogs answer spec.openAnswer and spec.saveAnswer (null: cancelled); a "*" in
    // saveAnswer stands for the dialog's default file name.
    dialog: {
      async open(options) {
        record('dialogOpen', options);
        return spec.openAnswer ?? null;
      },
      async save(options) {
        record('dialogSave', options);
        return spec.saveAnswer?.replace('*', options?.defaultPath ?? '') ?? null;
      },
    },
    process: {
      async restart() {
        record('restart');
      },
    },
  };
}
