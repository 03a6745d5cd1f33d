// The main job end to end under Wine: the Windows engine with the generated whisper model, a
// focused Edit window of the project's own target program, CapsLock held through SendInput
// while Russian speech plays into the virtual microphone, and released. The window then holds
// exactly what whisper.cpp alone (a program of its own, nothing of the engine linked) makes
// of the kept recording, the kept recording holds every voiced quarter second of the speech
// in order (the first dictation of the fresh engine too, spoken right at its first
// "listen"), the clipboard exactly what it held before (text, an image, HTML with its text,
// nothing), and the pages got one push per state. Esc during the hold cancels: the job ends "cancelled", nothing goes in,
// the clipboard is untouched. Beside the target: a clipboard monitor while the target pastes
// late, a target that hangs past the engine's wait, notepad as a second target. Then the
// microphone taken away during the hold and shortly before the release, the engine on a
// WASAPI microphone of a 48 kHz mixer, its recording compared with the speech, and a fault in
// the running engine that leaves its crash report.
// The microphone plays silence from before the first check, so a recording that lost its
// start would lose speech (see support/dictation.mjs).
// Run by scripts/test.d/55-wine-engine.sh (QUILLORY_WIN_EXE, WINEPREFIX, USER,
// QUILLORY_TEST_MODELS, XDG_RUNTIME_DIR, QUILLORY_PULSE_SPEECH, a display).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { CF_DIB, CF_UNICODETEXT, describeWindows, dictate, insertedText, microphoneFeed, prepareEngine, speechWindows,
  startEngine, startMonitor, startTarget, unicodeText, wavSamples, whisperText } from './support/dictation.mjs';

const speech = process.env.QUILLORY_PULSE_SPEECH;
if (!speech) throw new Error('QUILLORY_PULSE_SPEECH must be set (the virtual microphone)');

// A 2×2 24-bit DIB: BITMAPINFOHEADER, then two rows padded to four bytes.
function tinyDib() {
  const h = Buffer.alloc(40);
  h.writeUInt32LE(40, 0); h.writeInt32LE(2, 4); h.writeInt32LE(2, 8); h.writeUInt16LE(1, 12);
  h.writeUInt16LE(24, 14); h.writeUInt32LE(16, 20);
  return Buffer.concat([h, Buffer.from([0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0, 0, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0, 0, 0])]);
}

// CF_HTML: a header whose offsets point into the document that follows it.
function cfHtml(fragment) {
  const pre = '<html><body><!--StartFragment-->', post = '<!--EndFragment--></body></html>';
  const pad = (n) => String(n).padStart(8, '0');
  const head = (a, b, c, d) => `Version:0.9\r\nStartHTML:${pad(a)}\r\nEndHTML:${pad(b)}\r\nStartFragment:${pad(c)}\r\nEndFragment:${pad(d)}\r\n`;
  const len = head(0, 0, 0, 0).length, f = Buffer.byteLength(fragment);
  return Buffer.concat([Buffer.from(head(len, len + pre.length + f + post.length, len + pre.length, len + pre.length + f) +
    pre + fragment + post), Buffer.alloc(1)]);
}

// The recogniser's text goes in as whisper.cpp returned it: no cleaning and no hallucination
// filter (what they make of the random model's noise only the engine's own code could say),
// and no prompt (the configured one, the glossary's terms, the context carried from the
// dictation before), which the recogniser would hear too.
const asIs = { asr: 'initial_prompt = ""\ncontext_carry = false\nsuppress_hallucinations = false\n' };
const noPrompt = '[glossary]\nenabled = false\n';
const noCleaning = `[cleanup]\nenabled = false\n[snippets]\nenabled = false\n${noPrompt}`;

/// What whisper.cpp alone makes of the dictation's kept recording, which the history says was heard.
async function heardInRecording(entry) {
  const heard = await whisperText(path.join(data, 'audio', `${entry.id}.wav`));
  assert.ok(heard.length > 0, 'whisper.cpp heard nothing in the kept recording');
  assert.equal(entry.raw_text, heard, 'the history has what whisper.cpp made of the recording');
  return heard;
}

let mic, engine, target, data;
before(async () => {
  mic = await microphoneFeed();
  data = prepareEngine(`[storage]\nkeep_audio = true\n${noCleaning}`, asIs);
  target = await startTarget();
  engine = await startEngine();
});
after(async () => {
  await target?.stop();
  if (engine) assert.equal(await engine.stop(), 0, engine.log());
  mic?.stop();
});

/// One dictation over a clipboard holding `forms`: it must be inserted, `where` must then hold
/// what whisper.cpp alone heard in the kept recording, and the clipboard what it held before.
async function dictateOver(forms, where) {
  await target.put(forms);
  const held = (await target.dump()).forms;
  const { entry, after: now } = await dictate(mic, engine, target, data, speech);
  assert.ok(entry, `no history entry:\n${engine.log()}`);
  assert.equal(entry.status, 'inserted', JSON.stringify(entry));
  assert.equal(now.text, await heardInRecording(entry), `${where} holds what whisper.cpp heard`);
  assert.deepEqual(now.forms, held, 'the clipboard holds what it held before');
  return { entry, now };
}

const cases = [
  ['Cyrillic text', [[CF_UNICODETEXT, unicodeText('Прежний текст пользователя, ёж 😀')]]],
  ['an image', [[CF_DIB, tinyDib()]]],
  ['HTML with its text', [['html', cfHtml('<b>жирный</b> текст')], [CF_UNICODETEXT, unicodeText('жирный текст')]]],
  ['an empty clipboard', []],
];

for (const [name, forms] of cases) {
  test(`a dictation goes into the window and the clipboard keeps ${name}`, { timeout: 120000 }, async () => {
    const { entry, now } = await dictateOver(forms, 'the window');
    assert.equal(insertedText(entry), now.text);
    // The window as the user sees it, kept beside the Windows build for a look.
    const shots = path.join(path.dirname(process.env.QUILLORY_WIN_EXE), '..', 'wine-artifacts');
    fs.mkdirSync(shots, { recursive: true });
    spawnSync('import', ['-window', 'root', path.join(shots, `dictation-${cases.findIndex((c) => c[0] === name)}.png`)]);
    assert.ok(engine.states.includes('listen') && engine.states.includes('done'), engine.states.join(' '));
    assert.deepEqual(engine.states, engine.states.filter((st, i, all) => st !== all[i - 1]), 'one push per state');
    // The kept recording holds the whole speech in order; the first case is the fresh
    // engine's first dictation, its speech begun at the cue.
    assertHolds(wavSamples(path.join(data, 'audio', `${entry.id}.wav`)));
  });
}

/// Every voiced quarter second of the speech played is in `recorded`, each after the one
/// before it: nothing lost at either end or between, nothing out of order.
function assertHolds(recorded) {
  const windows = speechWindows(wavSamples(speech), recorded);
  assert.ok(windows.length >= 8, describeWindows(windows));
  for (const w of windows) {
    assert.ok(w.corr > 0.9, `the speech at ${w.start / 16} ms is not in the recording after what came before it: ` +
      describeWindows(windows));
  }
}

test('a clipboard monitor beside a target that takes the paste 400 ms late', { timeout: 120000 }, async () => {
  const monitor = await startMonitor();
  try {
    await target.send('pastedelay 400');
    await dictateOver([[CF_UNICODETEXT, unicodeText('текст до монитора')]], 'the window');
    assert.deepEqual(engine.states.slice(-2), ['done', 'idle'], engine.states.join(' '));
  } finally {
    await target.send('pastedelay 0');
    await monitor.stop();
  }
});

test('a target hung past the wait: "not inserted", nothing pasted when it wakes, the clipboard back',
  { timeout: 120000 }, async () => {
    try {
      await target.send('pastedelay 5000');
      await target.put([[CF_UNICODETEXT, unicodeText('текст до зависания')]]);
      const held = (await target.dump()).forms;
      const { entry } = await dictate(mic, engine, target, data, speech);
      assert.ok(entry, `no history entry:\n${engine.log()}`);
      assert.equal(entry.status, 'failed', JSON.stringify(entry));
      assert.ok(engine.states.includes('error') && !engine.states.includes('done'), engine.states.join(' '));
      // The window has woken by the time it answers; the clipboard follows its read.
      let now = await target.dump();
      for (let i = 0; i < 40 && JSON.stringify(now.forms) !== JSON.stringify(held); i++) {
        await new Promise((r) => setTimeout(r, 100));
        now = await target.dump();
      }
      assert.equal(now.text, '', 'the dictation the history calls not inserted reached the window');
      assert.deepEqual(now.forms, held);
    } finally {
      await target.send('pastedelay 0');
    }
  });

test('notepad as the target', { timeout: 120000 }, async () => {
  const notepad = spawn(process.env.QUILLORY_WINE ?? '/usr/lib/wine/wine64', ['notepad'], { stdio: 'ignore' });
  try {
    let front = 'no';
    for (let i = 0; i < 100 && front !== 'yes'; i++) {
      await new Promise((r) => setTimeout(r, 200));
      front = await target.send('other Notepad');
      if (front === 'yes') front = await target.send('focus');
    }
    assert.equal(front, 'yes', 'notepad got no focus');
    await dictateOver([[CF_UNICODETEXT, unicodeText('до блокнота')]], 'notepad');
  } finally {
    notepad.kill('SIGTERM');
    await new Promise((r) => notepad.on('close', r));
    assert.equal(await target.send('own'), 'yes');
    for (let i = 0; i < 50 && (await target.send('focus')) !== 'yes'; i++) await new Promise((r) => setTimeout(r, 100));
  }
});

test('Esc during the hold cancels: nothing goes in, the clipboard is untouched', { timeout: 120000 }, async () => {
  await target.put([[CF_UNICODETEXT, unicodeText('не трогать')]]);
  const held = (await target.dump()).forms;
  const { entry, after: now } = await dictate(mic, engine, target, data, speech, { cancel: true });
  assert.ok(engine.log().includes('Отменено (job #'), engine.log());
  // Cancelled while recording: the job ends "cancelled" (the pages' "cancel"), before any
  // recognition, so the history has nothing to keep.
  const states = engine.states.filter((s, i, all) => s !== 'idle' && s !== all[i - 1]);
  assert.deepEqual(states, ['listen', 'cancel']);
  assert.equal(entry, undefined, JSON.stringify(entry));
  assert.equal(now.text, '');
  assert.deepEqual(now.forms, held);
});

// The virtual microphone's sink module, taken away and put back (or another one put in its
// place); the feed of the old sink is gone with it, so a new one starts.
const pactl = (...args) => spawnSync('pactl', args, { encoding: 'utf8' });
function sinkModule(name = 'speaker') {
  const sink = pactl('list', 'short', 'modules').stdout.split('\n').find((l) => l.includes(`sink_name=${name} `));
  assert.ok(sink, `the sink module of ${name}`);
  const [id, , argument] = sink.split('\t');
  return { id, args: argument.trim().split(/\s+/) };
}
async function reloadSink(args) {
  mic?.stop();
  assert.equal(pactl('load-module', 'module-null-sink', ...args).status, 0);
  const name = args.find((a) => a.startsWith('sink_name=')).slice('sink_name='.length);
  pactl('set-default-sink', name);
  pactl('set-default-source', `${name}.monitor`);
  mic = await microphoneFeed(name);
}

// They take the virtual microphone away (and put it back for whatever runs after): during the
// hold, and after the speech, a second before the release (the stream's silence then is
// shorter than any fixed time-out a stop could wait for).
const unplugs = [
  ['during the hold', (unplug) => ({ unplug })],
  ['shortly before the release', (unplug) => ({ unplugBeforeUp: { unplug, ms: 700 } })],
];
for (const [when, how] of unplugs) {
  test(`a microphone removed ${when}: its error, a failed history entry, nothing typed`,
    { timeout: 120000 }, async () => {
      await target.put([[CF_UNICODETEXT, unicodeText('до отключения')]]);
      const held = (await target.dump()).forms;
      const sink = sinkModule();
      const logged = engine.log().length;
      try {
        const { entry, after: now } = await dictate(mic, engine, target, data, speech,
          how(() => assert.equal(pactl('unload-module', sink.id).status, 0)));
        assert.ok(entry, `no history entry:\n${engine.log()}`);
        assert.equal(entry.status, 'failed', JSON.stringify(entry));
        assert.match(engine.log().slice(logged), /Микрофон недоступен: /);
        assert.ok(engine.states.includes('error'), engine.states.join(' '));
        assert.ok(!engine.states.includes('done'), engine.states.join(' '));
        assert.equal(now.text, '', 'nothing is typed');
        assert.deepEqual(now.forms, held);
      } finally {
        await reloadSink(sink.args);
      }
    });
}

// A shared WASAPI stream runs at its mixer's rate only: the engine records the chosen WASAPI
// microphone at the rate of the virtual microphone's sink (48 kHz in the test command, a
// desktop mixer's), and what it keeps (at 16 kHz) is the speech played, at its pitch and
// length. A fresh engine: its first dictation, on a device chosen in the settings, with the
// cleaning on as a user has it: the window holds the history's cleaned text, and the history
// what whisper.cpp alone heard in the recording.
test('a WASAPI microphone of a 48 kHz mixer: the recording is the speech', { timeout: 240000 }, async () => {
  if (engine) {
    assert.equal(await engine.stop(), 0, engine.log());
    engine = null;
  }
  const rate = Number(sinkModule().args.find((a) => a.startsWith('rate=')).slice('rate='.length));
  const wine = process.env.QUILLORY_WINE ?? '/usr/lib/wine/wine64';
  const listed = spawnSync(wine, [process.env.QUILLORY_WIN_EXE, '--list-devices'], { encoding: 'utf8' });
  const wasapi = listed.stdout.match(/^[ ><*] +(\d+) Monitor of Null Output, Windows WASAPI \([1-9]\d* in/m);
  assert.ok(wasapi, listed.stdout);
  data = prepareEngine(`[storage]\nkeep_audio = true\n[audio]\ndevice = "${wasapi[1]}"\n${noPrompt}`,
    { logLevel: 'DEBUG', ...asIs });
  const own = await startEngine();
  try {
    await target.put([[CF_UNICODETEXT, unicodeText('до WASAPI')]]);
    const { entry, after: now } = await dictate(mic, own, target, data, speech);
    assert.ok(entry, `no history entry:\n${own.log()}`);
    assert.match(own.log(), new RegExp(`recorder: устройство ${wasapi[1]}, ${rate} Гц`), own.log());
    assert.equal(entry.status, 'inserted', JSON.stringify(entry));
    await heardInRecording(entry);
    assert.equal(now.text, insertedText(entry));
    const recorded = wavSamples(path.join(data, 'audio', `${entry.id}.wav`));
    assertHolds(recorded);
    const spoken = wavSamples(speech).length;
    assert.ok(recorded.length >= spoken && recorded.length < spoken + 3 * 16000,
      `${recorded.length} samples recorded for ${spoken} spoken`);
  } finally {
    assert.equal(await own.stop(), 0, own.log());
  }
});

// A fault after start-up that is no C++ exception: an access violation on a thread of the
// running engine. It ends in the crash report and the log, and the process ends with status 1
// instead of waiting in the system's crash dialog.
test('an access violation in the running engine leaves the crash report and ends it', { timeout: 120000 }, async () => {
  data = prepareEngine();
  const crashing = await startEngine();
  const injector = spawnSync(process.env.QUILLORY_WINE ?? '/usr/lib/wine/wine64',
    [path.join(path.dirname(process.env.QUILLORY_WIN_EXE), '..', 'tests', 'fault_inject.exe'), 'quillory.exe'],
    { encoding: 'utf8' });
  assert.equal(injector.status, 0, injector.stderr);
  const code = await Promise.race([crashing.exited, new Promise((r) => setTimeout(() => r('still running'), 30000))]);
  if (code === 'still running') await crashing.stop();
  assert.equal(code, 1, crashing.log());
  const report = fs.readFileSync(path.join(data, 'sidecar-crash.log'), 'utf8');
  assert.match(report, /\r\nэтап: {7}startup\r\n/, report);
  assert.match(report, /\r\nошибка: {5}EXCEPTION_ACCESS_VIOLATION: нарушение доступа к памяти: запись по адресу 0x[0-9a-f]{16} \(код 0xc0000005\)\r\n/, report);
  assert.match(report, /\r\nтрейсбэк:\r\nTraceback \(most recent call last\):\r\n/, report);
  assert.match(crashing.log(), /Сайдкар упал\r?\nTraceback/, crashing.log());
});
