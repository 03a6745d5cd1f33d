// The Windows engine's recognition under Wine: whisper.cpp (cross-built with mingw-w64) loads
// the generated tiny model from a folder in the Cyrillic user profile, warms up on the tone
// and reports recognition ready; and a dictation records the virtual microphone (a private
// PulseAudio server, which Wine's winepulse shows as the default input) while Russian speech
// plays into it, the recorded audio (kept in the Cyrillic profile's data folder) being the
// played file (cross-correlation). That recognition is handed the played speech is checked
// inside the Windows build by tests/win32/mic.
// Run by scripts/test.d/55-wine-engine.sh, which sets QUILLORY_WIN_EXE, WINEPREFIX (a prefix
// whose user, USER, has a Cyrillic name), a display, QUILLORY_TEST_MODELS (the folder
// scripts/gen/tiny_models.py wrote) and, with the virtual microphone up, XDG_RUNTIME_DIR and
// QUILLORY_PULSE_SPEECH (the WAV file to play).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withOffline } from '../offline_config.mjs';
import { wavSamples } from './support/dictation.mjs';

const exe = process.env.QUILLORY_WIN_EXE;
const wine = process.env.QUILLORY_WINE ?? '/usr/lib/wine/wine64';
const prefix = process.env.WINEPREFIX;
const user = process.env.USER;
const models = process.env.QUILLORY_TEST_MODELS;
if (!exe || !prefix || !user || !models) throw new Error('QUILLORY_WIN_EXE, WINEPREFIX, USER and QUILLORY_TEST_MODELS must be set');

// The data folder emptied, the model copied into a Cyrillic folder inside it and the
// configuration written; returns the Windows path of the model folder and the data folder.
function prepare(extra = '', pfx = prefix, name = user) {
  const data = path.join(pfx, 'drive_c', 'users', name, 'AppData', 'Roaming', 'Orvel');
  fs.rmSync(data, { recursive: true, force: true });
  const folder = path.join(data, 'models', 'модель.ggml');
  fs.mkdirSync(folder, { recursive: true });
  fs.copyFileSync(path.join(models, 'tiny.ggml', 'ggml-tiny.bin'), path.join(folder, 'ggml-tiny.bin'));
  const winFolder = `C:\\${path.relative(path.join(pfx, 'drive_c'), folder).replaceAll('/', '\\')}`;
  // The configuration as written, before the offline addresses are laid over it.
  const base = `[asr]\nbackend = "whisper_cpp"\nmodel = '${winFolder}'\n[logging]\nto_file = false\n[feedback]\nsounds = false\n${extra}`;
  fs.writeFileSync(path.join(data, 'config.local.toml'), withOffline(base));
  return { winFolder, data, base };
}

// The engine started and waited for until its ready line; stopped with SIGINT.
async function start(env = {}) {
  const child = spawn(wine, [exe, '--overlay-backend', 'none'],
    { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => { log += d.toString(); });
  child.stderr.on('data', (d) => { log += d.toString(); });
  const exited = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  const deadline = Date.now() + 180000;  // a new prefix is made on its first start
  while (!log.includes('Готово.') && child.exitCode === null && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 200));
  }
  return { log: () => log, stop: async () => { child.kill('SIGINT'); return exited; } };
}

// A copy of a 16-bit mono WAV file with `silence` zero samples before its data.
function writePadded(file, out, silence) {
  const samples = wavSamples(file);
  const n = samples.length + silence;
  const b = Buffer.alloc(44 + 2 * n);
  b.write('RIFF', 0, 'ascii'); b.writeUInt32LE(36 + 2 * n, 4); b.write('WAVEfmt ', 8, 'ascii');
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(16000, 24);
  b.writeUInt32LE(32000, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34);
  b.write('data', 36, 'ascii'); b.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < samples.length; i++) {
    b.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(samples[i] * 32768))), 44 + 2 * (silence + i));
  }
  fs.writeFileSync(out, b);
}

// The normalised correlation of each voiced quarter second of `played` with the recording,
// each found near where the one before it was. A loaded machine can drop a capture buffer,
// which shifts all that follows it, so one lag for the whole file would fail a faithful
// recording; a wrong rate, a wrong device or noise still fails every window.
function windowCorrelations(played, recorded) {
  const win = 4000;
  const out = [];
  let lag = null;
  for (let start = 0; start + win <= played.length; start += win) {
    let pp = 0;
    for (let i = start; i < start + win; i += 2) pp += played[i] * played[i];
    if (pp < 1e-4 * (win / 2)) continue;  // silence between words: nothing to match
    // Before the first match anywhere; after it, up to half a second earlier (dropped buffers)
    // or a tenth later.
    const lo = lag === null ? -start : lag - 8000;
    const hi = lag === null ? recorded.length - start - win : lag + 1600;
    let best = 0, bestLag = lag;
    for (let l = lo; l <= hi; l++) {
      let pr = 0, rr = 0;
      for (let i = start; i < start + win; i += 2) {
        const k = l + i;
        if (k < 0 || k >= recorded.length) continue;
        pr += played[i] * recorded[k];
        rr += recorded[k] * recorded[k];
      }
      const c = rr > 0 ? pr / Math.sqrt(pp * rr) : 0;
      if (c > best) { best = c; bestLag = l; }
    }
    out.push(best);
    if (best > 0.9) lag = bestLag;
  }
  return out;
}

test('whisper.cpp loads the model from a Cyrillic folder and warms up on the tone', async () => {
  const { winFolder } = prepare();
  const engine = await start();
  const code = await engine.stop();
  const log = engine.log();
  assert.ok(log.includes('Готово.'), log);
  assert.ok(log.includes(`asr: whisper.cpp модель ${winFolder}\\ggml-tiny.bin загружена за `), log);
  assert.ok(log.includes('asr: прогрев whisper.cpp за '), log);
  assert.ok(log.includes('asr: модель готова (whisper_cpp)'), log);
  assert.equal(code, 0, log);
});

test('the in-process language model loads its GGUF from a Cyrillic folder and warms up', async () => {
  // The llama library opens the file by its UTF-8 name (converted to UTF-16 for _wfopen), so a
  // model under the Cyrillic profile loads; a missing file is the control that the log tells.
  const { data, base } = prepare();
  const folder = path.join(data, 'models', 'языковые модели');
  fs.mkdirSync(folder, { recursive: true });
  fs.copyFileSync(path.join(models, 'tiny-llama.gguf'), path.join(folder, 'крошка.gguf'));
  const winFile = `C:\\${path.relative(path.join(prefix, 'drive_c'), folder).replaceAll('/', '\\')}\\крошка.gguf`;
  const config = path.join(data, 'config.local.toml');
  for (const [file, loads] of [[winFile, true], [`${winFile}.нет`, false]]) {
    fs.writeFileSync(config, withOffline(`${base}[cleanup]\nmode = "normal"\n[llm]\nbackend = "llama_cpp"\nwarm_on_start = true\n` +
      `model_path = '${file}'\n`));
    const engine = await start();
    const code = await engine.stop();
    const log = engine.log();
    assert.ok(log.includes('cleanup: прогрев LLM-бэкенда (llama_cpp)…'), log);
    assert.equal(log.includes('llm: прогрев не удался'), !loads, log);
    if (!loads) assert.ok(log.includes(`GGUF-модель не найдена: '${file.replaceAll('\\', '\\\\')}'`), log);
    assert.equal(code, 0, log);
  }
});

const speech = process.env.QUILLORY_PULSE_SPEECH;
test('a dictation records the virtual microphone: the kept recording is the speech played',
  { skip: !speech && 'no virtual microphone', timeout: 300000 }, async () => {
    // The kept recording is the evidence: it lands in %APPDATA%\Orvel\audio of the Cyrillic
    // profile, under the folder's real name.
    const { data } = prepare('[storage]\nkeep_audio = true\n');
    const engine = await start();
    assert.ok(engine.log().includes('asr: модель готова (whisper_cpp)'), engine.log());
    const played = wavSamples(speech);
    // The key reaches the engine once Wine has started the sender, and the stream opens after
    // that: the speech is played after two seconds of silence, and the key held past its end.
    const padded = path.join(data, '..', 'padded.wav');
    writePadded(speech, padded, 2 * 16000);
    const holdMs = 2000 + Math.round(played.length / 16) + 1500;
    const sender = spawn(wine, [path.join(path.dirname(exe), '..', 'tests', 'send_key.exe'), '0x14', String(holdMs)],
      { stdio: 'inherit' });
    const sent = new Promise((resolve) => sender.on('close', resolve));
    await new Promise((r) => setTimeout(r, 300));
    const player = spawn('paplay', ['--device=speaker', padded], { stdio: 'inherit' });
    assert.equal(await new Promise((resolve) => player.on('close', resolve)), 0);
    assert.equal(await sent, 0);
    const history = path.join(data, 'history.jsonl');
    const deadline = Date.now() + 60000;
    while (!(fs.existsSync(history) && fs.readFileSync(history, 'utf8').trim()) && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal(await engine.stop(), 0, engine.log());
    assert.ok(fs.existsSync(history), engine.log());
    const entry = JSON.parse(fs.readFileSync(history, 'utf8').trim().split('\n').pop());
    assert.notEqual(entry.status, 'error', JSON.stringify(entry));
    const recorded = wavSamples(path.join(data, 'audio', `${entry.id}.wav`));
    assert.ok(recorded.length >= played.length * 0.9, `recorded ${recorded.length} of ${played.length}`);
    const windows = windowCorrelations(played, recorded);
    const matched = windows.filter((c) => c > 0.9).length;
    assert.ok(windows.length >= 8 && matched >= 0.8 * windows.length,
      `windows matched ${matched} of ${windows.length}: ${windows.map((c) => c.toFixed(2)).join(' ')}`);
  });
