// The Windows engine (quillory.exe) run under Wine: its command line, the data folder in a
// Cyrillic user profile, the bridge to a page and the orderly stop on Ctrl+C.
// Run by scripts/test.d/55-wine-engine.sh, which sets QUILLORY_WIN_EXE, WINEPREFIX (a prefix
// whose user, USER, has a Cyrillic name) and a display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { withOffline } from '../offline_config.mjs';
import WebSocket from 'ws';
import { exe, run, wine } from './support/engine_run.mjs';

const prefix = process.env.WINEPREFIX;
const user = process.env.USER;
if (!exe || !prefix || !user) throw new Error('QUILLORY_WIN_EXE, WINEPREFIX and USER must be set');

// The engine's data folder, %APPDATA%\Orvel of the prefix's user, emptied: its Windows path
// and the same folder seen from Linux.
const dataUnix = path.join(prefix, 'drive_c', 'users', user, 'AppData', 'Roaming', 'Orvel');
function dataFolder() {
  const win = `C:\\users\\${user}\\AppData\\Roaming\\Orvel`;
  fs.rmSync(dataUnix, { recursive: true, force: true });
  return { win, unix: dataUnix };
}

// A config.local.toml that keeps a serving engine off the maker's server (every address of
// tests/offline_config.toml emptied), unless the folder already has one.
function keepOffline() {
  const file = path.join(dataUnix, 'config.local.toml');
  if (fs.existsSync(file)) return;
  fs.mkdirSync(dataUnix, { recursive: true });
  fs.writeFileSync(file, withOffline());
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// The engine serving its bridge: started, waited for until its socket answers, stopped with
// SIGINT, which Wine delivers to the console program as a Ctrl+C event.
async function serve(env = {}) {
  keepOffline();
  const port = await freePort();
  const child = spawn(wine, [exe, '--overlay-backend', 'ipc'], {
    env: { ...process.env, ...env, QUILLORY_IPC_PORT: String(port), QUILLORY_IPC_TOKEN: 'tok/тест' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  child.stderr.on('data', (d) => { err += d.toString(); });
  child.stdout.on('data', (d) => { err += d.toString(); });
  const exited = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  const deadline = Date.now() + 60000;
  for (;;) {
    if (err.includes('Готово.')) break;
    if (child.exitCode !== null) throw new Error(`engine exited ${child.exitCode}: ${err}`);
    if (Date.now() > deadline) throw new Error(`engine did not get ready: ${err}`);
    await new Promise((r) => setTimeout(r, 200));
  }
  return {
    port,
    log: () => err,
    stop: async () => { child.kill('SIGINT'); return { code: await exited, log: err }; },
  };
}

function page(port, label = 'settings') {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/${label}?token=${encodeURIComponent('tok/тест')}`);
  const frames = [];
  const waiters = [];
  ws.on('message', (data) => {
    frames.push(JSON.parse(data.toString()));
    while (waiters.length && frames.length) waiters.shift()(frames.shift());
  });
  const next = () => new Promise((resolve) => (frames.length ? resolve(frames.shift()) : waiters.push(resolve)));
  let id = 0;
  const request = async (type, name, fields = {}) => {
    const my = ++id;
    ws.send(JSON.stringify({ type, name, id: my, ...fields }));
    for (;;) {
      const f = await next();
      if (f.type === 'result' && f.id === my) return f;
    }
  };
  const ready = (async () => { for (;;) if ((await next()).type === 'ready') return; })();
  return { ws, next, request, ready };
}

test('command line: version, usage error, missing configuration, empty history', async () => {
  const data = dataFolder();
  const version = await run(['--version']);
  assert.equal(version.code, 0);
  assert.match(version.out, /^Quillory 0\.5\.0\r?\n$/);
  assert.equal(fs.existsSync(data.unix), false, '--version touches no data folder');

  assert.equal((await run(['--bogus'])).code, 2);

  const nope = await run(['--config', 'C:\\nope']);
  assert.equal(nope.code, 1);
  assert.ok(nope.err.includes('Конфиг не найден: C:\\nope'), nope.err);

  const history = await run(['--history']);
  assert.equal(history.code, 0, history.err);
  assert.match(history.out, /^История пуста\.\r?\n$/);
  assert.ok(fs.existsSync(data.unix), 'the data folder is %APPDATA%\\Orvel');
});

test('Cyrillic profile: set_config writes config.local.toml in %APPDATA%\\Orvel and a restart reads it back', async () => {
  const data = dataFolder();
  const first = await serve();
  assert.ok(first.log().includes(`История: ${data.win}\\history.jsonl`), first.log());
  const p = page(first.port);
  await p.ready;
  const set = await p.request('cmd', 'set_config', { section: 'ui', key: 'typing_wpm', value: 77 });
  assert.equal(set.ok, true, JSON.stringify(set));
  p.ws.close();
  const stopped = await first.stop();
  assert.equal(stopped.code, 0, stopped.log);
  assert.equal(stopped.log.split('Завершение…').length - 1, 1, 'one shutdown line');

  const file = path.join(data.unix, 'config.local.toml');
  assert.match(fs.readFileSync(file, 'utf8'), /typing_wpm = 77/);
  assert.ok(fs.existsSync(path.join(data.unix, 'quillory.log')), 'the log file sits beside it');

  const second = await serve();
  const q = page(second.port);
  await q.ready;
  const settings = await q.request('get', 'settings');
  assert.equal(settings.ok, true, JSON.stringify(settings));
  assert.equal(settings.data.general.typing_wpm, 77);
  q.ws.close();
  assert.equal((await second.stop()).code, 0);
});

test('the keyboard hook: its info line is logged, and a CapsLock from SendInput starts a dictation', async () => {
  dataFolder();
  const engine = await serve();
  assert.match(engine.log(), /hotkeys: PTT=caps lock \(suppress=True\), cancel=esc/);
  const overlay = page(engine.port, 'overlay');
  await overlay.ready;
  const sender = spawn(wine, [path.join(path.dirname(exe), '..', 'tests', 'send_key.exe')], { stdio: 'inherit' });
  const sent = new Promise((resolve) => sender.on('close', resolve));
  const left = await Promise.race([
    (async () => { for (;;) { const f = await overlay.next(); if (f.type === 'state' && f.state !== 'idle') return f.state; } })(),
    new Promise((resolve) => setTimeout(() => resolve(null), 20000)),
  ]);
  assert.equal(await sent, 0);
  assert.notEqual(left, null, `no state push after the key: ${engine.log()}`);
  overlay.ws.close();
  assert.equal((await engine.stop()).code, 0);
});

// The virtual microphone of scripts/pulse-mic (the monitor of a null sink), which Wine's
// PulseAudio driver offers to every Windows host API.
const virtualMic = process.env.QUILLORY_PULSE_SPEECH;
test('--list-devices: the table shows the virtual microphone under MME, DirectSound and WASAPI',
  { skip: !virtualMic && 'no virtual microphone' }, async () => {
    const listed = await run(['--list-devices']);
    assert.equal(listed.code, 0, listed.err);
    const lines = listed.out.replace(/\r?\n$/, '').split(/\r?\n/);
    const row = /^([ ><*]) +(\d+) (.+), ([^,()]+) \((\d+) in, (\d+) out\)$/;
    for (const line of lines) assert.match(line, row);
    const rows = lines.map((line) => line.match(row));
    assert.deepEqual(rows.map((m) => Number(m[2])), rows.map((_, i) => i), 'devices are numbered from 0');
    for (const api of ['MME', 'Windows DirectSound', 'Windows WASAPI']) {
      const mic = rows.find((m) => m[4] === api && m[3].startsWith('Monitor of Null Output') && Number(m[5]) > 0);
      assert.ok(mic, `no virtual microphone under ${api}:\n${listed.out}`);
    }
    assert.equal(rows.filter((m) => m[1] === '>' || m[1] === '*').length, 1, `one default input:\n${listed.out}`);
  });

// A shared WASAPI stream runs only at its mixer's rate (48 kHz here, scripts/test.d/55 sets
// the virtual microphone's sink to it): the chosen WASAPI microphone is recorded at that rate,
// not replaced by another device because 16 kHz was refused.
test('a WASAPI microphone chosen in the settings records at its mixer\'s rate',
  { skip: !virtualMic && 'no virtual microphone', timeout: 120000 }, async () => {
    const listed = await run(['--list-devices']);
    const wasapi = listed.out.match(/^[ ><*] +(\d+) Monitor of Null Output, Windows WASAPI \([1-9]\d* in/m);
    assert.ok(wasapi, listed.out);
    dataFolder();
    fs.mkdirSync(dataUnix, { recursive: true });
    fs.writeFileSync(path.join(dataUnix, 'config.local.toml'),
      `[asr]\nmodel_mirror_url = ""\n\n[update]\nmanifest_url = ""\n\n[audio]\ndevice = "${wasapi[1]}"\n\n` +
      '[logging]\nlevel = "DEBUG"\n');
    const engine = await serve();
    const sender = spawn(wine, [path.join(path.dirname(exe), '..', 'tests', 'send_key.exe'), '0x14', '1500'],
      { stdio: 'inherit' });
    assert.equal(await new Promise((resolve) => sender.on('close', resolve)), 0);
    for (let i = 0; i < 100 && !engine.log().includes('recorder: устройство'); i++) await new Promise((r) => setTimeout(r, 100));
    const { code, log } = await engine.stop();
    assert.equal(code, 0, log);
    assert.match(log, new RegExp(`recorder: устройство ${wasapi[1]}, 48000 Гц`), log);
    assert.ok(!log.includes('основной микрофон недоступен'), log);
  });

// Wine's own reg.exe reads the registry the engine wrote.
function reg(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(wine, ['reg', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    child.stdout.on('data', (d) => out.push(d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, out: Buffer.concat(out).toString() }));
  });
}

test('start with Windows: the value in the real HKCU Run key, switched on and off through the bridge', async () => {
  dataFolder();
  const runKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
  await reg(['delete', runKey, '/v', 'Orvel', '/f']);  // a leftover of an earlier run
  const engine = await serve();
  const p = page(engine.port);
  await p.ready;
  const autostart = async () => (await p.request('get', 'settings')).data.general.autostart;
  assert.equal(await autostart(), false);

  const on = await p.request('cmd', 'set_autostart', { value: true });
  assert.deepEqual(on.data, { autostart: true, ok: true }, JSON.stringify(on));
  assert.equal(await autostart(), true);
  const written = await reg(['query', runKey, '/v', 'Orvel']);
  assert.equal(written.code, 0, written.out);
  // Outside the installed layout: the engine program itself, in quotes, nothing after it.
  assert.match(written.out, /Orvel\s+REG_SZ\s+"[A-Z]:\\[^"\r\n]*\\sidecar\\quillory\.exe"\r?\n/, written.out);

  for (let i = 0; i < 2; i++) {  // the second finds no value and still succeeds
    const off = await p.request('cmd', 'set_autostart', { value: false });
    assert.deepEqual(off.data, { autostart: false, ok: true }, JSON.stringify(off));
  }
  assert.equal(await autostart(), false);
  assert.notEqual((await reg(['query', runKey, '/v', 'Orvel'])).code, 0, 'the value is gone');
  p.ws.close();
  const { code, log } = await engine.stop();
  assert.equal(code, 0, log);
  assert.match(log, /autostart: включён — "[A-Z]:\\/);
  assert.match(log, /autostart: выключен/);
});

// A Windows path of the prefix seen from Linux.
const unixPath = (win) => path.join(prefix, 'drive_c', ...win.replace(/^C:\\/i, '').split('\\'));

test('Cyrillic file names: the diagnostic report, a kept recording downloaded, a history file named in the configuration', async () => {
  // Each name is text of the engine's own (a constant, a configuration value, an entry id
  // joined to one) that becomes a path, with Cyrillic letters in the name and the folder.
  const data = dataFolder();
  const id = '3f9a1c2b7d4e';
  const historyWin = `${data.win}\\журнал\\история.jsonl`;
  fs.mkdirSync(path.join(data.unix, 'журнал'), { recursive: true });
  fs.mkdirSync(path.join(data.unix, 'audio'), { recursive: true });
  fs.writeFileSync(unixPath(historyWin), `${JSON.stringify({
    raw_text: 'привет из журнала', cleaned_text: null, mode: 'raw', target_window_title: 'Блокнот', status: 'inserted',
    latency_ms: { asr: 1, clean: 0, insert: 1, total: 2 }, speech_ms: 500, ts: '2026-12-26T10:00:00+03:00', id,
    audio_file: `${id}.wav`,
  })}\n`);
  const wav = Buffer.concat([Buffer.from('RIFF'), Buffer.alloc(40, 7)]);
  fs.writeFileSync(path.join(data.unix, 'audio', `${id}.wav`), wav);
  fs.writeFileSync(path.join(data.unix, 'config.local.toml'),
    withOffline(`[storage]\nhistory_path = '${historyWin}'\n`));

  const history = await run(['--history']);
  assert.equal(history.code, 0, history.err);
  assert.ok(history.out.includes('привет из журнала'), history.out + history.err);

  // Wine links the profile's Downloads to the Linux home: a folder of the prefix instead, so
  // the files stay inside it.
  const downloads = path.join(prefix, 'drive_c', 'users', user, 'Downloads');
  if (fs.lstatSync(downloads, { throwIfNoEntry: false })?.isSymbolicLink()) fs.unlinkSync(downloads);
  fs.mkdirSync(downloads, { recursive: true });

  const engine = await serve();
  const p = page(engine.port);
  await p.ready;
  const made = [];
  try {
    const report = await p.request('cmd', 'save_diagnostics');
    assert.equal(report.ok, true, JSON.stringify(report));
    made.push(unixPath(report.data.path));
    assert.equal(report.data.path, `C:\\users\\${user}\\Downloads\\Quillory-диагностика.txt`);
    assert.match(fs.readFileSync(made[0], 'utf8'), /Quillory/);

    const audio = await p.request('cmd', 'download_history_audio', { entry: id });
    assert.equal(audio.ok, true, JSON.stringify(audio));
    made.push(unixPath(audio.data.path));
    assert.equal(audio.data.path, `C:\\users\\${user}\\Downloads\\Quillory-диктовка-${id}.wav`);
    assert.deepEqual(fs.readFileSync(made[1]), wav);
  } finally {
    p.ws.close();
    for (const file of made) fs.rmSync(file, { force: true });
    assert.equal((await engine.stop()).code, 0);
  }
});

// The system line names the release the build number tells: Windows 11 kept the version 10.0.
// Wine reports what the prefix's registry says, set here for each case and put back after.
const windowsBuilds = [
  ['Windows 10', '19045', /\r\nОС: {9}Windows 10 10\.0\.19045\r\n/],
  ['Windows 11', '22631', /\r\nОС: {9}Windows 11 10\.0\.22631\r\n/],
];
for (const [name, build, osLine] of windowsBuilds) {
  test(`a failed start on ${name} writes the crash report with its version and the trace of the failing thread`,
    { timeout: 120000 }, async () => {
      const data = dataFolder();
      fs.mkdirSync(data.unix, { recursive: true });
      // A history folder that cannot be made (its parent is a file) fails the construction.
      fs.writeFileSync(path.join(data.unix, 'blocker'), 'x');
      fs.writeFileSync(path.join(data.unix, 'config.local.toml'),
        `[asr]\nmodel_mirror_url = ""\n\n[update]\nmanifest_url = ""\n\n` +
        `[storage]\nhistory_path = '${data.win}\\blocker\\sub\\history.jsonl'\n`);
      const key = 'HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion';
      const value = async (v) => (await reg(['query', key, '/v', v])).out.match(/REG_SZ\s+(.*?)\r?\n/)?.[1];
      const was = { CurrentVersion: await value('CurrentVersion'), CurrentBuildNumber: await value('CurrentBuildNumber') };
      let r;
      try {
        await reg(['add', key, '/v', 'CurrentVersion', '/d', '10.0', '/f']);
        await reg(['add', key, '/v', 'CurrentBuildNumber', '/d', build, '/f']);
        r = await run(['--overlay-backend', 'none']);
      } finally {
        for (const [v, d] of Object.entries(was)) if (d !== undefined) await reg(['add', key, '/v', v, '/d', d, '/f']);
      }
      assert.equal(r.code, 1, r.out + r.err);
      const report = fs.readFileSync(path.join(data.unix, 'sidecar-crash.log'), 'utf8');
      assert.match(report, osLine, report);
      assert.match(report, /\r\n {2}at core::History::History\(/, report);
      assert.ok((report.match(/\r\n {2}at \S[^\r\n]* \(quillory\.exe\+0x[0-9a-f]+\)/g) ?? []).length >= 5, report);
    });
}
