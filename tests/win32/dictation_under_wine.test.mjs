// The main job end to end under Wine: the Windows engine with the generated whisper model, a
// focused Edit window of the project's own target program, CapsLock held through SendInput
// while Russian speech plays into the virtual microphone, and released. The window then holds
// exactly the text of the history entry, the kept recording holds the whole speech, and the
// clipboard exactly what it held before (text, an image, HTML with its text, nothing). Esc
// during the hold cancels: the job ends "cancelled", nothing goes in, the clipboard is
// untouched. The microphone plays silence from before the first check, so a recording that
// lost its start would lose speech (see support/dictation.mjs).
// Run by scripts/test.d/55-wine-engine.sh (QUILLORY_WIN_EXE, WINEPREFIX, USER,
// QUILLORY_TEST_MODELS, XDG_RUNTIME_DIR, QUILLORY_PULSE_SPEECH, a display).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { CF_DIB, CF_UNICODETEXT, bestMatch, dictate, insertedText, microphoneFeed, prepareEngine, startEngine,
  startTarget, unicodeText, voicedEnds, wavSamples } from './support/dictation.mjs';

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

let mic, engine, target, data;
before(async () => {
  mic = await microphoneFeed();
  data = prepareEngine('[storage]\nkeep_audio = true\n');
  target = await startTarget();
  engine = await startEngine();
});
after(async () => {
  await target?.stop();
  if (engine) assert.equal(await engine.stop(), 0, engine.log());
  mic?.stop();
});

const cases = [
  ['Cyrillic text', [[CF_UNICODETEXT, unicodeText('Прежний текст пользователя, ёж 😀')]]],
  ['an image', [[CF_DIB, tinyDib()]]],
  ['HTML with its text', [['html', cfHtml('<b>жирный</b> текст')], [CF_UNICODETEXT, unicodeText('жирный текст')]]],
  ['an empty clipboard', []],
];

for (const [name, forms] of cases) {
  test(`a dictation goes into the window and the clipboard keeps ${name}`, { timeout: 120000 }, async () => {
    await target.put(forms);
    const held = (await target.dump()).forms;
    const { entry, after: now } = await dictate(mic, engine, target, data, speech);
    assert.ok(entry, `no history entry:\n${engine.log()}`);
    assert.equal(entry.status, 'inserted', JSON.stringify(entry));
    assert.ok(insertedText(entry).length > 0, JSON.stringify(entry));
    assert.equal(now.text, insertedText(entry));
    // The window as the user sees it, kept beside the Windows build for a look.
    const shots = path.join(path.dirname(process.env.QUILLORY_WIN_EXE), '..', 'wine-artifacts');
    fs.mkdirSync(shots, { recursive: true });
    spawnSync('import', ['-window', 'root', path.join(shots, `dictation-${cases.findIndex((c) => c[0] === name)}.png`)]);
    assert.deepEqual(now.forms, held, 'the clipboard holds what it held before');
    assert.ok(engine.states.includes('listen') && engine.states.includes('done'), engine.states.join(' '));
    // The kept recording holds the speech from its first voiced quarter second to its last.
    const played = wavSamples(speech), recorded = wavSamples(path.join(data, 'audio', `${entry.id}.wav`));
    for (const start of voicedEnds(played)) {
      assert.ok(bestMatch(played, recorded, start) > 0.9, `the speech at ${start / 16} ms is not in the recording`);
    }
  });
}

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

// Last: it takes the virtual microphone away (and puts it back for whatever runs after).
test('a microphone removed during the hold: its error, a failed history entry, nothing typed',
  { timeout: 120000 }, async () => {
    await target.put([[CF_UNICODETEXT, unicodeText('до отключения')]]);
    const held = (await target.dump()).forms;
    const pactl = (...args) => spawnSync('pactl', args, { encoding: 'utf8' });
    const sink = pactl('list', 'short', 'modules').stdout.split('\n').find((l) => l.includes('sink_name=speaker'));
    assert.ok(sink, 'the virtual microphone\'s sink module');
    const [id, , argument] = sink.split('\t');
    try {
      const { entry, after: now } = await dictate(mic, engine, target, data, speech,
        { unplug: () => assert.equal(pactl('unload-module', id).status, 0) });
      assert.ok(entry, `no history entry:\n${engine.log()}`);
      assert.equal(entry.status, 'failed', JSON.stringify(entry));
      assert.match(engine.log(), /Микрофон недоступен: /);
      assert.ok(engine.states.includes('error'), engine.states.join(' '));
      assert.ok(!engine.states.includes('done'), engine.states.join(' '));
      assert.equal(now.text, '', 'nothing is typed');
      assert.deepEqual(now.forms, held);
    } finally {
      pactl('load-module', 'module-null-sink', ...argument.trim().split(/\s+/));
      pactl('set-default-source', 'speaker.monitor');
    }
  });
