// The studio page in Chromium against a scripted engine with the fake shell: sources by path,
// dialog and drop; progress and the batch suffix; the finished result; exports; the editor
// keeping unsaved edits across pushes and after a rejected save.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, newPage, pageUrl, pushAndWait, screenshot, startScriptedEngine, until } from './support/harness.mjs';
import { baseName, batchSuffix, cleanPath, speakerCount, stamp } from '../../pages/studio/studio_rules.js';

const env = browserSuite();

const RESULT = {
  available: true, name: 'interview.mp3', diarized: true, speakers: [0, 1], speaker_names: { 0: 'Анна' },
  segments: [
    { i: 0, start: 0, end: 4.2, text: 'Добрый день, начнём.', speaker: 0 },
    { i: 1, start: 4.5, end: 9, text: 'Да, <b>конечно</b>.', speaker: 1 },
    { i: 2, start: 4503.9, end: 4510, text: 'Итоги.', speaker: 0 },
  ],
};
const DONE = {
  type: 'studio', state: 'done', name: 'interview.mp3', segments: 3, duration: 4510.2, elapsed: 61.27, out: '/home/u/interview.srt',
  preview: [{ time: '00:00', text: 'Добрый день, начнём.', speaker: 0, speaker_name: 'Анна' }, { time: '00:04', text: 'Да, <b>конечно</b>.', speaker: 1 }],
  queue: { total: 1, index: 1, done: 1 },
};

function answers() {
  return {
    'get:theme': { value: 'system' },
    'get:studio_status': { available: true, state: 'idle' },
    'get:studio_queue': { items: [], active: -1 },
    'cmd:studio_transcribe': { ok: true },
    'cmd:studio_transcribe_batch': { ok: true },
    'get:studio_result': RESULT,
    'cmd:studio_export': (m) => ({ ok: true, out: m.out || '/home/u/interview.srt' }),
    'cmd:studio_edit': { ok: true },
    'cmd:studio_cancel': { ok: true },
  };
}

async function studio({ extra = {}, shell = {}, colorScheme = 'dark' } = {}) {
  const engine = await startScriptedEngine({ answers: { ...answers(), ...extra } });
  const page = await newPage(env.browser, { shell, colorScheme, origin: env.pages.origin, viewport: { width: 900, height: 700 } });
  await page.goto(pageUrl(env.pages.origin, 'studio', { ws: `127.0.0.1:${engine.port}` }));
  await until(() => engine.count('get:studio_queue') >= 1, { what: 'the ready refresh' });
  return {
    engine, page,
    text: (sel) => page.locator(sel).textContent(),
    sent: (key) => engine.requests.filter((r) => r.key === key),
    toast: () => page.locator('#toast').textContent(),
    async done() {
      assert.deepEqual(page.violations, []);
      await page.context().close();
      await engine.close();
    },
  };
}

test('pure rules: paths, stamps, batch suffix, speaker counts, base names', () => {
  assert.equal(cleanPath('  "C:\\Записи\\встреча 1.mp3"  '), 'C:\\Записи\\встреча 1.mp3');
  assert.equal(cleanPath('"'), '"');
  assert.equal(stamp(4503.9), '75:03');
  assert.equal(stamp(-3), '00:00');
  assert.equal(stamp(4500), '75:00');
  assert.equal(batchSuffix({ total: 3, index: 2 }), ' · файл 2 из 3');
  assert.equal(batchSuffix({ total: 1, index: 1 }), '');
  for (const [on, text, want] of [[false, '3', 0], [true, '3', 3], [true, '03', 3], [true, '3.9', 3], [true, '0', 0], [true, 'abc', 0], [true, '', 0], [true, '25', 25]]) {
    assert.equal(speakerCount(on, text), want, `${on} ${text}`);
  }
  assert.equal(baseName('interview.final.mp3'), 'interview.final');
  assert.equal(baseName(''), 'transcript');
});

describe('sources and progress', () => {
  test('a quoted pasted path is sent unquoted with the options; blanks are refused', async () => {
    const s = await studio();
    await s.page.locator('#st-path').fill('   ');
    await s.page.locator('#st-run').click();
    await until(async () => (await s.toast()) === 'укажите путь к файлу', { what: 'the refusal' });
    await s.page.locator('#st-diar').check();
    await s.page.locator('#st-num-spk').fill('03');
    await s.page.locator('#st-path').fill('"/home/u/Записи/встреча 1.mp3"');
    await s.page.locator('#st-path').press('Enter');
    await until(() => s.sent('cmd:studio_transcribe').length === 1, { what: 'the start' });
    const r = s.sent('cmd:studio_transcribe')[0];
    assert.deepEqual([r.fields.path, r.format, r.vad, r.diarize, r.num_speakers], ['/home/u/Записи/встреча 1.mp3', 'srt', false, true, 3]);
    assert.equal(await s.text('#st-run'), 'Идёт транскрипция…');
    await s.done();
  });

  test('one file from the dialog fills the field; two dropped start a batch; the batch suffix', async () => {
    const s = await studio({ shell: { openAnswer: ['/m/a.mp3'] } });
    await s.page.locator('#st-browse').click();
    await until(async () => (await s.page.locator('#st-path').inputValue()) === '/m/a.mp3', { what: 'the field' });
    assert.equal(s.sent('cmd:studio_transcribe').length, 0);
    await s.page.evaluate(() => window.__drop({ type: 'drop', paths: ['/m/a.mp3', '/m/b.mp4', '/m/c.wav'] }));
    await until(() => s.sent('cmd:studio_transcribe_batch').length === 1, { what: 'the batch' });
    assert.deepEqual(s.sent('cmd:studio_transcribe_batch')[0].paths, ['/m/a.mp3', '/m/b.mp4', '/m/c.wav']);
    await pushAndWait(s.page, s.engine, { type: 'studio', state: 'transcribing', pct: 37.5, name: 'b.mp4', queue: { total: 3, index: 2, done: 1 } });
    assert.equal(await s.text('#st-prog-label'), 'Транскрипция: b.mp4 · файл 2 из 3');
    assert.equal(await s.text('#st-prog-pct'), '37.5%');
    await pushAndWait(s.page, s.engine, { type: 'studio', state: 'idle' });
    assert.equal(await s.text('#st-prog-label'), 'Транскрипция: b.mp4 · файл 2 из 3');
    await s.done();
  });
});

describe('result, exports and the editor', () => {
  test('the done summary and preview as text; export through the save dialog sends its path', async () => {
    const s = await studio({ shell: { saveAnswer: '/home/u/Документы/interview.srt' } });
    await pushAndWait(s.page, s.engine, DONE);
    await until(() => s.page.locator('#st-result').isVisible(), { what: 'the result' });
    assert.equal(await s.text('#st-result-summary'), 'Готово: 3 сегментов · 4510 с аудио · 61.3 с обработки');
    assert.equal(await s.text('#st-saved-path'), 'Сохранено: /home/u/interview.srt');
    assert.equal(await s.page.locator('.st-seg__text').nth(1).textContent(), 'Да, <b>конечно</b>.');
    assert.equal(await s.page.locator('.st-seg__spk').nth(1).textContent(), 'Спикер 2');
    await s.page.locator('.st-tool[data-format="srt"]').click();
    await until(() => s.sent('cmd:studio_export').length === 1, { what: 'the export' });
    const e = s.sent('cmd:studio_export')[0];
    assert.deepEqual([e.format, e.out], ['srt', '/home/u/Документы/interview.srt']);
    const calls = await s.page.evaluate(() => window.__shellCalls.filter((c) => c[0] === 'dialogSave'));
    assert.equal(calls[0][1].defaultPath, 'interview.srt');
    await until(async () => (await s.toast()) === 'сохранено: /home/u/Документы/interview.srt', { what: 'the toast' });
    await s.done();
  });

  test('a cancelled save dialog sends nothing', async () => {
    const s = await studio({ shell: { saveAnswer: null } });
    await pushAndWait(s.page, s.engine, DONE);
    await s.page.locator('.st-tool[data-format="pdf"]').click();
    await until(async () => (await s.page.evaluate(() => window.__shellCalls.some((c) => c[0] === 'dialogSave'))), { what: 'the dialog' });
    await s.page.waitForTimeout(100);
    assert.equal(s.sent('cmd:studio_export').length, 0);
    await s.done();
  });

  test('a rejected edit keeps the editor open with the edit; a done push asks before closing it', async () => {
    const s = await studio({ extra: { 'cmd:studio_edit': { ok: false, error: 'сегмент 7 не найден' } } });
    await pushAndWait(s.page, s.engine, DONE);
    await s.page.locator('#st-edit-btn').click();
    await until(() => s.page.locator('#st-editor').isVisible(), { what: 'the editor' });
    const first = s.page.locator('.st-edit-text').first();
    await first.fill('Добрый день, коллеги.');
    await s.page.locator('#st-edit-save').click();
    await until(async () => (await s.toast()) === 'сегмент 7 не найден', { what: 'the error' });
    assert.equal(await s.page.locator('#st-editor').isVisible(), true);
    assert.equal(await first.inputValue(), 'Добрый день, коллеги.');
    const sentEdit = s.sent('cmd:studio_edit')[0].edits;
    assert.deepEqual(sentEdit.segments[0], { i: 0, text: 'Добрый день, коллеги.', speaker: 0 });
    assert.deepEqual(sentEdit.speaker_names, { 0: 'Анна', 1: 'Спикер 2' });
    // A new done push (or the status replay) while edits are unsaved: the user is asked.
    await pushAndWait(s.page, s.engine, DONE);
    await until(() => s.page.locator('.ql-modal').isVisible(), { what: 'the question' });
    await s.page.locator('.ql-modal__btn').first().click(); // keep the edits
    assert.equal(await s.page.locator('#st-editor').isVisible(), true);
    assert.equal(await first.inputValue(), 'Добрый день, коллеги.');
    await screenshot(s.page, 'studio-editor-dark');
    await s.done();
  });
});

describe('screenshots', () => {
  for (const scheme of ['dark', 'light']) {
    test(`a finished transcript, ${scheme}`, async () => {
      const s = await studio({ colorScheme: scheme, extra: { 'get:studio_queue': { items: [
        { name: 'interview.mp3', state: 'done', segments: 3, result_index: 0 },
        { name: 'lecture.mp4', state: 'error', error: 'формат не поддерживается' },
      ], active: 0 } } });
      await pushAndWait(s.page, s.engine, { ...DONE, queue: { total: 2, index: 2, done: 2 } });
      await until(() => s.page.locator('#st-queue').isVisible(), { what: 'the queue' });
      await screenshot(s.page, `studio-done-${scheme}`, { fullPage: true });
      await s.done();
    });
  }
});
