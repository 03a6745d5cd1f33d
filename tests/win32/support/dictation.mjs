// dictation.mjs: a user's dictation into a real window, driven from outside under Wine: the
// Windows engine with the generated whisper model, the project's own target window
// (build-win/tests/dictation_target.exe, its Edit focused, its clipboard content set and read
// back), CapsLock held and released through SendInput, and speech played into the virtual
// microphone (scripts/pulse-mic) while the key is held. Used by the end-to-end test
// (tests/win32/dictation_under_wine.test.mjs) and the latency benchmark (bench/wine).
// Needs QUILLORY_WIN_EXE, WINEPREFIX, USER (the prefix's user), QUILLORY_TEST_MODELS,
// XDG_RUNTIME_DIR (the virtual microphone's) and a display.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';
import os from 'node:os';
import readline from 'node:readline';
import WebSocket from 'ws';

import { exe, wine } from './engine_run.mjs';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const CF_UNICODETEXT = 13;
export const CF_DIB = 8;
const VK_CAPITAL = 0x14, VK_ESCAPE = 0x1b;

/// The bytes of a text as the clipboard's Unicode text form holds it (UTF-16, ending NUL).
export const unicodeText = (s) => Buffer.concat([Buffer.from(s, 'utf16le'), Buffer.alloc(2)]);

/// The virtual microphone's one playback stream for a whole run (into the null sink `sink`): silence from the start,
/// speech mixed in by play(). The microphone withholds the first second after its playback
/// starts, and this spends it before any dictation, so a recording that loses its own start
/// shows as lost speech. One stream, because a second one joining the null sink makes it
/// rewind, and its monitor then hands recorders the rewound audio twice. The samples are
/// written in real time, a little ahead, so play() knows when its speech has been heard.
export async function microphoneFeed(sink = 'speaker') {
  const aheadSamples = 1600;  // 0.1 s written ahead of the clock: a late timer never starves the stream
  const latencyMs = 40;
  const child = spawn('pacat', ['--verbose', '--playback', `--device=${sink}`, '--raw', '--rate=16000', '--channels=1',
    '--format=s16le', `--latency-msec=${latencyMs}`], { stdio: ['pipe', 'ignore', 'pipe'] });
  child.stdin.on('error', () => {});  // the stream ends with the run
  // The clock starts when the stream exists: what was written before would wait in the pipe
  // and delay everything after it.
  await new Promise((resolve, reject) => {
    let err = '';
    child.stderr.on('data', (d) => { err += d.toString(); if (err.includes('Stream successfully created')) resolve(); });
    child.on('close', (code) => reject(new Error(`pacat: ${code}\n${err}`)));
  });
  // Nor does the stream play its first second or so: samples written in that time would be a
  // backlog for the whole run. Written from two seconds on, they are heard within 0.1 s.
  await sleep(2000);
  const t0 = performance.now();
  let written = 0;
  const queue = [];  // { samples: Int16Array, at, done }
  const timer = setInterval(() => {
    const due = Math.floor((performance.now() - t0) * 16) + aheadSamples;
    // A stalled event loop (a test's correlations) let the stream run dry, and the server
    // played its own silence meanwhile; writing the missed silence now would delay all after.
    if (!queue.length && due - written > 2 * aheadSamples) written = due - aheadSamples;
    while (written < due) {
      const n = Math.min(due - written, 320);
      const chunk = Buffer.alloc(2 * n);
      const item = queue[0];
      if (item) {
        const m = Math.min(n, item.samples.length - item.at);
        for (let i = 0; i < m; i++) chunk.writeInt16LE(item.samples[item.at + i], 2 * i);
        item.at += m;
        if (item.at === item.samples.length) {
          queue.shift();
          // Heard once the clock reaches its last sample, and the stream's latency after that.
          const heardAt = (written + m) / 16 + latencyMs;
          setTimeout(item.done, Math.max(0, heardAt - (performance.now() - t0)) + 50);
        }
      }
      child.stdin.write(chunk);
      written += n;
    }
  }, 10);
  return {
    /// Mixes a 16-bit mono 16 kHz WAV file's samples into the stream; resolves once heard.
    play: (file) => new Promise((resolve) => {
      const f = wavSamples(file);
      const samples = Int16Array.from(f, (x) => Math.max(-32768, Math.min(32767, Math.round(x * 32768))));
      queue.push({ samples, at: 0, done: resolve });
    }),
    stop: () => { clearInterval(timer); child.stdin.end(); child.kill('SIGTERM'); },
  };
}

/// The engine's data folder in the prefix, emptied, with the generated model in it and a
/// configuration that keeps it off every outside server; `asr` holds more lines of its [asr]
/// table, `extra` more tables.
export function prepareEngine(extra = '', { logLevel = null, asr = '' } = {}) {
  const prefix = process.env.WINEPREFIX, user = process.env.USER, models = process.env.QUILLORY_TEST_MODELS;
  const data = path.join(prefix, 'drive_c', 'users', user, 'AppData', 'Roaming', 'Orvel');
  fs.rmSync(data, { recursive: true, force: true });
  const folder = path.join(data, 'models', 'tiny.ggml');
  fs.mkdirSync(folder, { recursive: true });
  fs.copyFileSync(path.join(models, 'tiny.ggml', 'ggml-tiny.bin'), path.join(folder, 'ggml-tiny.bin'));
  const winFolder = `C:\\${path.relative(path.join(prefix, 'drive_c'), folder).replaceAll('/', '\\')}`;
  fs.writeFileSync(path.join(data, 'config.local.toml'),
    `[asr]\nbackend = "whisper_cpp"\nmodel = '${winFolder}'\nmodel_mirror_url = ""\n${asr}[update]\nmanifest_url = ""\n` +
    `[logging]\nto_file = false\n${logLevel ? `level = "${logLevel}"\n` : ''}[feedback]\nsounds = false\n${extra}`);
  return data;
}

function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

const token = 'диктовка';

/// The engine started and waited for until its model is ready, with a page connected whose
/// `states` are the dictation states pushed to the pages, in order; stop() ends it with Ctrl+C.
export async function startEngine() {
  const port = await freePort();
  const child = spawn(wine, [exe, '--overlay-backend', 'ipc'], {
    env: { ...process.env, QUILLORY_IPC_PORT: String(port), QUILLORY_IPC_TOKEN: token },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => { log += d.toString(); });
  child.stderr.on('data', (d) => { log += d.toString(); });
  const exited = new Promise((resolve) => child.on('close', resolve));
  const deadline = Date.now() + 180000;
  while (!log.includes('asr: модель готова') && child.exitCode === null && Date.now() < deadline) await sleep(200);
  if (!log.includes('asr: модель готова')) throw new Error(`the engine did not get ready:\n${log}`);
  const states = [];
  const ws = new WebSocket(`ws://127.0.0.1:${port}/main?token=${encodeURIComponent(token)}`);
  ws.on('message', (d) => {
    const f = JSON.parse(d.toString());
    if (f.type === 'state') states.push(f.state);
  });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  ws.on('error', () => {});  // an engine that ends (or crashes) resets the connection
  return {
    log: () => log,
    states,
    exited,
    stop: async () => { ws.close(); child.kill('SIGINT'); return exited; },
  };
}

/// The project's target program with `args`, answering one line per command.
function targetProgram(args) {
  const child = spawn(wine, [path.join(path.dirname(exe), '..', 'tests', 'dictation_target.exe'), ...args],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()?.(l.trim()));
  const once = (line) => new Promise((resolve) => { waiting.push(resolve); child.stdin.write(`${line}\n`); });
  // A command that came while the target's Edit was inside a paste is sent again after it.
  const send = async (line) => {
    for (;;) {
      const answer = await once(line);
      if (answer !== 'busy') return answer;
      await sleep(50);
    }
  };
  return { child, send };
}

/// A clipboard monitor beside the target, as clipboard managers and remote-desktop clients
/// are: it reads every new clipboard content at once, whatever marks it carries.
export async function startMonitor() {
  const { child, send } = targetProgram(['--monitor']);
  await send('reads');  // answers once its window listens
  return {
    /// [contents read, of them with text]
    reads: async () => (await send('reads')).split(' ').map(Number),
    stop: async () => { child.stdin.end('quit\n'); await new Promise((r) => child.on('close', r)); },
  };
}

/// The target window program; `send(line)` resolves with its one-line answer.
export async function startTarget() {
  const { child, send } = targetProgram([]);
  const target = {
    send,
    async put(forms) {
      const items = forms.map(([format, bytes]) => `${format}:${Buffer.from(bytes).toString('hex')}`);
      const a = await send(`put ${items.join(' ')}`);
      if (a !== 'ok') throw new Error(`put: ${a}`);
    },
    /// The Edit's text and the clipboard's forms ([format, hex] in the system's order).
    async dump() {
      const d = JSON.parse(await send('dump'));
      return { text: Buffer.from(d.text, 'hex').toString('utf8'), forms: d.forms };
    },
    stop: async () => { child.stdin.end('quit\n'); await new Promise((r) => child.on('close', r)); },
  };
  const deadline = Date.now() + 60000;
  while ((await send('focus')) !== 'yes') {
    if (Date.now() > deadline) throw new Error('the target window got no focus');
    await sleep(200);
  }
  return target;
}

/// The history's entries so far.
export function history(data) {
  const file = path.join(data, 'history.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
}

/// One dictation: CapsLock down, the speech played once the engine listens, CapsLock up (or,
/// with `cancel`, Esc pressed before the release); `engine.states` then holds the states the
/// pages were sent during it. Resolves with the new history entry (none when there is none
/// within the wait), the target's dump after it and the key-up → text latency in ms.
export async function dictate(mic, engine, target, data, speech,
  { cancel = false, unplug = null, unplugBeforeUp = null } = {}) {
  const before = history(data).length;
  await target.send('clear');
  engine.states.length = 0;
  await target.send(`down ${VK_CAPITAL}`);
  // The speech starts once the engine says it listens (its stream is open by then), as a
  // user starts speaking on the cue.
  const listening = Date.now() + 10000;
  while (!engine.states.includes('listen') && Date.now() < listening) await sleep(10);
  if (unplug) {
    // The microphone goes away a second into the speech; the key is held on past that.
    const heard = mic.play(speech);
    await sleep(1000);
    unplug();
    await Promise.race([heard, sleep(4000)]);
  } else {
    await mic.play(speech);
  }
  if (unplugBeforeUp) {
    // The microphone goes away once the speech is heard, and the key is released soon after.
    unplugBeforeUp.unplug();
    await sleep(unplugBeforeUp.ms);
  }
  await sleep(300);
  if (cancel) {
    await target.send(`down ${VK_ESCAPE}`);
    await target.send(`up ${VK_ESCAPE}`);
  }
  await target.send(`up ${VK_CAPITAL}`);
  const deadline = Date.now() + (cancel ? 15000 : 60000);
  while (history(data).length === before && Date.now() < deadline) await sleep(100);
  const entry = history(data)[before];
  // The entry is written after the insertion and the restore; the Edit repaints a moment later.
  await sleep(entry ? 300 : 0);
  const after = await target.dump();
  const latency = Number(await target.send('latency'));
  return { entry, after, latency_ms: latency };
}

/// 16-bit mono PCM samples of a WAV file (its data chunk).
export function wavSamples(file) {
  const b = fs.readFileSync(file);
  for (let at = 12; at + 8 <= b.length;) {
    const id = b.toString('ascii', at, at + 4), size = b.readUInt32LE(at + 4);
    if (id === 'data') {
      const out = new Float64Array(Math.floor(size / 2));
      for (let i = 0; i < out.length; i++) out[i] = b.readInt16LE(at + 8 + 2 * i) / 32768;
      return out;
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`no data chunk in ${file}`);
}

/// Each voiced quarter second of `played` (quiet ones between words have nothing to match)
/// with its best match in `recorded`, in the order spoken: [{ start, corr, lag }], `lag` being
/// the recorded index less the played one. The first is looked for over the whole recording;
/// each later one only from `back` samples before the lag of the last one found (corr above
/// 0.9) on, so a piece the recording holds out of order, or not at all, comes back with a low
/// correlation. A faithful recording holds all at one lag: they are looked for near it first.
export function speechWindows(played, recorded, { back = 16, n = 4000 } = {}) {
  const near = 160;  // 10 ms past the last lag
  const out = [];
  let found = null;
  for (let start = 0; start + n <= played.length; start += n) {
    let pp = 0;
    for (let i = start; i < start + n; i += 2) pp += played[i] * played[i];
    if (pp < 1e-3 * (n / 2)) continue;
    const w = { start, corr: 0, lag: found ?? 0 };
    const search = (lo, hi) => {
      for (let lag = Math.max(lo, -start); lag <= Math.min(hi, recorded.length - start - n); lag++) {
        let pr = 0, rr = 0;
        for (let i = start; i < start + n; i += 2) {
          const r = recorded[lag + i];
          pr += played[i] * r;
          rr += r * r;
        }
        const c = rr > 0 ? pr / Math.sqrt(pp * rr) : 0;
        if (c > w.corr) { w.corr = c; w.lag = lag; }
      }
    };
    const lo = found === null ? -start : found - back;
    if (found !== null) search(lo, found + near);
    if (w.corr <= 0.9) search(found === null ? lo : found + near + 1, recorded.length);
    if (w.corr > 0.9) found = w.lag;
    out.push(w);
  }
  return out;
}

/// Windows of speechWindows as "start ms: corr @ lag" for a failure message.
export const describeWindows = (windows) =>
  windows.map((w) => `${w.start / 16} ms: ${w.corr.toFixed(2)} @ ${w.lag}`).join('; ');

/// The text whisper.cpp alone gives for a kept recording with a dictation's parameters and
/// the generated model (build-win/tests/whisper_full_once.exe: nothing of the engine linked),
/// its segments joined and stripped as the engine joins them: what a dictation with cleaning
/// off must put in the window. The recording is copied to an ASCII folder first: the program
/// opens its files by their narrow names.
export async function whisperText(wav, language = 'ru') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillory-kept-'));
  try {
    const copy = path.join(dir, 'kept.wav');
    fs.copyFileSync(wav, copy);
    const model = path.join(process.env.QUILLORY_TEST_MODELS, 'tiny.ggml', 'ggml-tiny.bin');
    const winPath = (p) => `Z:${p.replaceAll('/', '\\')}`;
    const child = spawn(wine, [path.join(path.dirname(exe), '..', 'tests', 'whisper_full_once.exe'), '--dictation',
      winPath(model), winPath(copy), language], { stdio: ['ignore', 'pipe', 'inherit'] });
    let hex = '';
    child.stdout.on('data', (d) => { hex += d.toString(); });
    const code = await new Promise((resolve) => child.on('close', resolve));
    if (code !== 0) throw new Error(`whisper_full_once: status ${code}`);
    // A segment may end inside a UTF-8 sequence that the next one completes: bytes are joined first.
    const bytes = Buffer.concat(hex.split(/\r?\n/).filter((l) => l).map((l) => Buffer.from(l, 'hex')));
    return stripUnicode(new TextDecoder().decode(bytes));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The engine's strip: Python's white space, which is not quite JavaScript's trim().
const pyspace = '[\\t\\n\\v\\f\\r\\x1c-\\x1f \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
const stripUnicode = (s) => s.replace(new RegExp(`^${pyspace}+|${pyspace}+$`, 'gu'), '');

/// The text a history entry says went into the window.
export const insertedText = (entry) => entry.cleaned_text || entry.raw_text;
