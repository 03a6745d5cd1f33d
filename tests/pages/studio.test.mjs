// The studio page in Chromium against a scripted engine with the fake shell: sources by path,
// dialog and drop; progress and the batch suffix; the finished result; exports; the editor
// keeping unsaved edits across pushes and after a rejected save.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { NO_REPLY, assertConsoleErrors, browserSuite, newPage, pageUrl, pushAndWait, screenshot, startScriptedEngine, until } from './support/harness.mjs';
import {
  baseName, batchSuffix, cleanPath, doneLine, failureText, protocolSections, renamedTable, speakerCount, stamp,
} from '../../pages/studio/studio_rules.js';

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
  preview: [{ start: 0, end: 4.2, text: 'Добрый день, начнём.', speaker: 0, speaker_name: 'Анна' }, { start: 4.5, end: 9, text: 'Да, <b>конечно</b>.', speaker: 1, speaker_name: '' }],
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
    async done(expected = []) {
      assert.deepEqual(page.violations, []);
      assertConsoleErrors(page, expected);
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

test('pure rules: the renamed name table, the done line, the protocol sections, failure texts', () => {
  assert.deepEqual(renamedTable([0, 1, 2], { 0: 'Анна', 1: ' Борис ' }, 2, ' Вика '), { 0: 'Анна', 1: 'Борис', 2: 'Вика' });
  assert.deepEqual(renamedTable([0, 1], { 0: 'Анна', 1: 'Борис', 5: 'старый' }, 0, ''), { 1: 'Борис' });
  assert.equal(doneLine({ segments: 12 }), 'Готово: 12 сегментов · ');
  assert.equal(doneLine({ segments: 22, elapsed: 0.5 }), 'Готово: 22 сегмента ·  · 0,5 с обработки');
  assert.equal(doneLine({ duration: 59.6 }), 'Готово: ? сегментов · 60 с аудио');
  assert.equal(doneLine({ segments: 1, elapsed: 2 }), 'Готово: 1 сегмент ·  · 2,0 с обработки');
  assert.deepEqual(protocolSections({ summary: ' ', key_points: ['', 'Тезис'], action_items: null }), [{ title: 'Тезисы', items: ['Тезис'] }]);
  assert.deepEqual(protocolSections({}), []);
  assert.equal(failureText(new Error('ipc timeout: cmd:studio_edit')), 'нет связи с ядром');
  assert.equal(failureText(new Error('')), 'нет связи с ядром');
  assert.equal(failureText(new Error('invalid speaker: "x"')), 'invalid speaker: "x"');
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
    assert.equal(await s.text('#st-prog-pct'), '37,5%');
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
    assert.equal(await s.text('#st-result-summary'), 'Готово: 3 сегмента · 4510 с аудио · 61,3 с обработки');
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

  test('"Сохранено:" names the file last written, whatever its format; a refused export keeps it', async () => {
    const s = await studio({
      shell: { saveAnswer: '/home/u/Документы/*' },
      extra: { 'cmd:studio_export': (m) => (m.format === 'pdf' ? { ok: false, error: 'нет шрифта для PDF' } : { ok: true, out: m.out, fmt: m.format }) },
    });
    await pushAndWait(s.page, s.engine, DONE);
    await until(() => s.page.locator('#st-result').isVisible(), { what: 'the result' });
    const rows = [
      ['vtt', 'Сохранено: /home/u/Документы/interview.vtt'],
      ['txt', 'Сохранено: /home/u/Документы/interview.txt'],
      ['docx', 'Сохранено: /home/u/Документы/interview.docx'],
      ['pdf', 'Сохранено: /home/u/Документы/interview.docx'],
    ];
    for (const [format, line] of rows) {
      const before = s.sent('cmd:studio_export').length;
      await s.page.locator(`.st-tool[data-format="${format}"]`).click();
      await until(() => s.sent('cmd:studio_export').length === before + 1, { what: `the ${format} export` });
      await until(async () => (await s.text('#st-saved-path')) === line, { what: `the line after ${format}` });
    }
    await until(async () => (await s.toast()) === 'нет шрифта для PDF', { what: 'the refusal' });
    assert.equal(await s.text('#st-saved-path'), 'Сохранено: /home/u/Документы/interview.docx');
    await screenshot(s.page, 'studio-saved-after-exports');
    await s.done();
  });

  test('a cancelled save dialog sends nothing', async () => {
    const s = await studio({ shell: { saveAnswer: null } });
    await pushAndWait(s.page, s.engine, DONE);
    await s.page.locator('.st-tool[data-format="pdf"]').click();
    await until(async () => (await s.page.evaluate(() => window.__shellCalls.some((c) => c[0] === 'dialogSave'))), { what: 'the dialog' });
    // A request sent after the dialog's answer: an export, had one gone, reached the engine before it.
    const results = s.sent('get:studio_result').length;
    await s.page.locator('#st-edit-btn').click();
    await until(() => s.sent('get:studio_result').length === results + 1, { what: 'the request after the dialog' });
    assert.equal(s.sent('cmd:studio_export').length, 0);
    await s.done();
  });

  test('the editor: a row speaker choice opens on use; saving sends every row and the names, and stays open', async () => {
    const model = editableResult({ 0: 'Анна' });
    const s = await studio({ extra: model.answers });
    await pushAndWait(s.page, s.engine, DONE);
    await s.page.locator('#st-edit-btn').click();
    await until(() => s.page.locator('#st-editor').isVisible(), { what: 'the editor' });
    assert.equal(await s.page.locator('#st-preview').isVisible(), false);
    assert.equal(await s.page.locator('#st-edit-btn').getAttribute('class'), 'st-tool is-on');
    assert.deepEqual(await s.page.locator('.st-edit-pick').allTextContents(), ['Анна', 'Спикер 2', 'Анна', 'Спикер 3']);
    assert.deepEqual(await s.page.locator('.st-spk-name').evaluateAll((fs) => fs.map((f) => [f.value, f.placeholder])),
      [['Анна', 'Спикер 1'], ['Спикер 2', 'Спикер 2'], ['Спикер 3', 'Спикер 3']]);
    await s.page.locator('.st-edit-pick').nth(1).click();
    const pick = s.page.locator('select.st-edit-spk');
    assert.equal(await pick.evaluate((p) => p === document.activeElement), true);
    assert.deepEqual(await pick.locator('option').allTextContents(), ['—', 'Анна', 'Спикер 2', 'Спикер 3']);
    assert.equal(await pick.inputValue(), '1');
    await pick.selectOption('');
    await s.page.locator('.st-spk-name').nth(1).fill(' Борис ');
    await s.page.locator('.st-edit-text').nth(3).fill('Согласен,\nпродолжим.');
    // Typed "-->" and "->" stay three and two characters on screen: no contextual arrows.
    await s.page.locator('.st-edit-text').nth(2).fill('до --> после, a -> b');
    const fonts = await s.page.locator('.st-edit-text, .st-spk-name, #st-path').evaluateAll((els) => els.map((el) => {
      const cs = getComputedStyle(el);
      return [cs.fontVariantLigatures, cs.fontFeatureSettings];
    }));
    assert.ok(fonts.length >= 6);
    for (const [ligatures, features] of fonts) {
      assert.equal(ligatures, 'none');
      assert.match(features, /"calt" 0/);
    }
    await s.page.locator('.st-edit-text').nth(2).scrollIntoViewIfNeeded();
    await screenshot(s.page, 'studio-editor-arrows-as-typed');
    await s.page.locator('.st-edit-text').nth(2).fill('Итоги.');
    await s.page.locator('#st-edit-save').click();
    await until(async () => (await s.toast()) === 'правки сохранены', { what: 'the save' });
    assert.deepEqual(s.sent('cmd:studio_edit')[0].edits, {
      segments: [
        { i: 0, text: 'Добрый день, начнём.', speaker: 0 }, { i: 1, text: 'Да, <b>конечно</b>.', speaker: null },
        { i: 2, text: 'Итоги.', speaker: 0 }, { i: 3, text: 'Согласен,\nпродолжим.', speaker: 2 },
      ],
      speaker_names: { 0: 'Анна', 1: 'Борис', 2: 'Спикер 3' },
    });
    assert.equal(await s.page.locator('#st-editor').isVisible(), true);
    // Two lines of text: the area grew with them.
    const [one, two] = await s.page.locator('.st-edit-text').evaluateAll((ts) => [ts[0].offsetHeight, ts[3].offsetHeight]);
    assert.ok(two > one, `${two} > ${one}`);
    await screenshot(s.page, 'studio-editor-saved-dark');
    await s.page.locator('#st-edit-cancel').click();
    assert.equal(await s.page.locator('#st-preview').isVisible(), true);
    assert.equal(await s.page.locator('.st-seg__text').nth(3).textContent(), 'Согласен,\nпродолжим.');
    assert.equal(await s.page.locator('.st-seg').nth(1).locator('.st-seg__spk').count(), 0);
    await s.done();
  });

  test('a rename or a merge from the bar reaches the open editor and keeps what the user typed', async () => {
    const model = editableResult({ 0: 'Анна' });
    const s = await studio({ extra: model.answers });
    await pushAndWait(s.page, s.engine, DONE);
    await s.page.locator('#st-edit-btn').click();
    await until(() => s.page.locator('#st-editor').isVisible(), { what: 'the editor' });
    await s.page.locator('.st-edit-text').nth(1).fill('Да, конечно!');
    await s.page.locator('.st-edit-pick').nth(2).click();
    await s.page.locator('select.st-edit-spk').selectOption('1');
    await s.page.locator('.st-spk-name').nth(2).fill('Вика');
    // Speaker 1 renamed in the bar: its field follows, the typed one stays.
    await s.page.locator('.st-chip__name').nth(1).click();
    await s.page.locator('.st-rename').fill('Борис');
    await s.page.locator('.st-rename').press('Enter');
    await until(async () => (await s.toast()) === 'имя применено ко всей расшифровке', { what: 'the rename' });
    assert.deepEqual(await s.page.locator('.st-spk-name').evaluateAll((fs) => fs.map((f) => f.value)), ['Анна', 'Борис', 'Вика']);
    // Speaker 0 merged into 2: rows still on 0 follow, the row the user moved stays.
    await s.page.locator('.st-chip__merge').first().click();
    await s.page.locator('.st-chip--merge select').selectOption('2');
    await s.page.getByText('Объединить', { exact: true }).click();
    await until(async () => (await s.page.locator('.st-spk-name').count()) === 2, { what: 'the merged name field gone' });
    assert.deepEqual(await s.page.locator('.st-edit-pick').allTextContents(), ['Спикер 3', 'Борис', 'Борис', 'Спикер 3']);
    assert.equal(await s.page.locator('.st-edit-text').nth(1).inputValue(), 'Да, конечно!');
    await s.page.locator('#st-edit-save').click();
    await until(() => s.sent('cmd:studio_edit').length === 3, { what: 'the save' });
    const saved = s.sent('cmd:studio_edit')[2].edits;
    assert.deepEqual(saved.segments.map((e) => e.speaker), [2, 1, 1, 2]);
    assert.deepEqual(saved.speaker_names, { 1: 'Борис', 2: 'Вика' });
    await s.done();
  });

  test('a long transcript: rows are built as they near view, and a save sends every segment', async () => {
    const segments = Array.from({ length: 130 }, (_, i) => ({ i, start: i * 2, end: i * 2 + 2, text: `Фраза ${i}`, speaker: i % 2 }));
    const model = editableResult();
    model.res.segments = segments;
    model.res.speakers = [0, 1];
    const s = await studio({ extra: model.answers });
    await pushAndWait(s.page, s.engine, DONE);
    await s.page.locator('#st-edit-btn').click();
    await until(() => s.page.locator('#st-editor').isVisible(), { what: 'the editor' });
    assert.equal(await s.page.locator('.st-edit-row').count(), 50);
    await s.page.locator('.st-edit-text').nth(49).fill('Фраза 49, правленая');
    // A merge while most rows are not built yet: the unbuilt ones take it too.
    await s.page.locator('.st-chip__merge').nth(1).click();
    await s.page.getByText('Объединить', { exact: true }).click();
    await until(() => s.sent('cmd:studio_edit').length === 1, { what: 'the merge' });
    await until(async () => (await s.page.locator('.st-spk-name').count()) === 1, { what: 'one name field' });
    await s.page.locator('#st-edit-save').click();
    await until(() => s.sent('cmd:studio_edit').length === 2, { what: 'the save' });
    const sent = s.sent('cmd:studio_edit')[1].edits.segments;
    assert.equal(sent.length, 130);
    assert.deepEqual(sent[49], { i: 49, text: 'Фраза 49, правленая', speaker: 0 });
    assert.deepEqual(sent[129], { i: 129, text: 'Фраза 129', speaker: 0 });
    assert.deepEqual([...new Set(sent.map((e) => e.speaker))], [0]);
    await until(async () => {
      await s.page.locator('#st-editor-list').evaluate((l) => (l.scrollTop += 400));
      return (await s.page.locator('.st-edit-row').count()) === 130;
    }, { what: 'every row built while scrolling', timeoutMs: 10000 });
    assert.equal(await s.page.locator('.st-edit-text').last().inputValue(), 'Фраза 129');
    assert.equal(await s.page.locator('.st-edit-pick').last().textContent(), 'Анна');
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

/** A result the scripted engine edits as the engine would: names replaced whole, merges applied. */
function editableResult(speakerNames = { 0: 'Анна', 2: 'Виктор' }) {
  const res = structuredClone({ ...RESULT, speakers: [0, 1, 2], speaker_names: speakerNames });
  res.segments.push({ i: 3, start: 4520, end: 4530, text: 'Согласен.', speaker: 2 });
  return {
    res,
    answers: {
      'get:studio_result': () => structuredClone(res),
      'cmd:studio_edit': ({ edits }) => {
        for (const { from, into } of edits.merge ?? []) {
          for (const sg of res.segments) if (sg.speaker === from) sg.speaker = into;
          delete res.speaker_names[from];
          res.speakers = [...new Set(res.segments.map((sg) => sg.speaker))].sort();
        }
        if (edits.speaker_names) res.speaker_names = { ...edits.speaker_names };
        for (const e of edits.segments ?? []) Object.assign(res.segments[e.i], e);
        return { ok: true, segments: res.segments.length };
      },
    },
  };
}

describe('speakers', () => {
  test('the bar: a chip per speaker with its colour, merge buttons only with two or more; none hides it', async () => {
    const model = editableResult();
    const s = await studio({ extra: model.answers });
    await pushAndWait(s.page, s.engine, DONE);
    await until(() => s.page.locator('#st-speakers').isVisible(), { what: 'the speaker bar' });
    assert.deepEqual(await s.page.locator('.st-chip__name').allTextContents(), ['Анна', 'Спикер 2', 'Виктор']);
    assert.deepEqual(await s.page.locator('.st-spk-dot').evaluateAll((ds) => ds.map((d) => d.className)),
      ['st-spk-dot st-spk-dot--0', 'st-spk-dot st-spk-dot--1', 'st-spk-dot st-spk-dot--2']);
    assert.equal(await s.page.locator('.st-chip__merge').count(), 3);
    assert.equal(await s.text('.st-speakers__note'), 'клик по имени — во всей расшифровке · ⤳ — объединить');
    await screenshot(s.page, 'studio-speakers-dark');
    for (const [speakers, diarized, chips, merges] of [[[1], true, 1, 0], [[0, 1], false, 0, 0], [[], true, 0, 0]]) {
      s.engine.answers['get:studio_result'] = { ...RESULT, speakers, diarized };
      await pushAndWait(s.page, s.engine, DONE);
      await until(async () => (await s.page.locator('.st-chip').count()) === chips, { what: `${chips} chips` });
      assert.equal(await s.page.locator('.st-chip__merge').count(), merges);
      assert.equal(await s.page.locator('#st-speakers').isVisible(), chips > 0);
    }
    await s.done();
  });

  test('renaming from a chip or a preview row sends the whole name table; empty removes; Escape sends nothing', async () => {
    const model = editableResult();
    const s = await studio({ extra: model.answers });
    await pushAndWait(s.page, s.engine, DONE);
    const chip = s.page.locator('.st-chip__name').first();
    await until(() => chip.isVisible(), { what: 'the chips' });
    await chip.click();
    const field = s.page.locator('.st-rename');
    assert.equal(await field.inputValue(), 'Анна');
    await screenshot(s.page, 'studio-rename-dark');
    await field.fill('Анна <i>Петровна</i>');
    await field.press('Enter');
    await until(async () => (await s.toast()) === 'имя применено ко всей расшифровке', { what: 'the rename' });
    assert.deepEqual(s.sent('cmd:studio_edit').map((r) => r.edits), [{ speaker_names: { 0: 'Анна <i>Петровна</i>', 2: 'Виктор' } }]);
    assert.equal(await s.page.locator('.st-chip__name').first().textContent(), 'Анна <i>Петровна</i>');
    assert.equal(await s.page.locator('.st-seg__spk').first().textContent(), 'Анна <i>Петровна</i>');
    // Speaker 2 (unnamed) from its preview row: the placeholder is its label.
    await s.page.locator('.st-seg__spk').nth(1).click();
    assert.equal(await field.getAttribute('placeholder'), 'Спикер 2');
    assert.equal(await field.inputValue(), '');
    await field.fill('Борис');
    await field.press('Enter');
    await until(() => s.sent('cmd:studio_edit').length === 2, { what: 'the second rename' });
    assert.deepEqual(s.sent('cmd:studio_edit')[1].edits.speaker_names, { 0: 'Анна <i>Петровна</i>', 1: 'Борис', 2: 'Виктор' });
    // The next rename starts once this one's redraw has closed the field (a loaded machine
    // otherwise opens the next field in the bar that redraw is about to replace).
    await until(async () => (await field.count()) === 0, { what: 'the redraw after the second rename' });
    // An empty name removes the custom one; focus leaving the field commits, once.
    await s.page.locator('.st-chip__name').nth(2).press('Enter');
    await field.fill('  ');
    await s.page.locator('#st-result-summary').click();
    await until(async () => (await s.page.locator('.st-chip__name').nth(2).textContent()) === 'Спикер 3', { what: 'the default label' });
    assert.deepEqual(s.sent('cmd:studio_edit')[2].edits.speaker_names, { 0: 'Анна <i>Петровна</i>', 1: 'Борис' });
    await until(async () => (await field.count()) === 0, { what: 'the redraw after the third rename' });
    await s.page.locator('.st-chip__name').nth(1).click();
    await field.fill('Не то');
    await field.press('Escape');
    assert.equal(await s.page.locator('.st-chip__name').nth(1).textContent(), 'Борис');
    // The next rename is the next edit sent: the cancelled one sent nothing before it.
    await until(async () => (await field.count()) === 0, { what: 'the field closed by Escape' });
    await s.page.locator('.st-chip__name').nth(1).click();
    await field.fill('Вера');
    await field.press('Enter');
    await until(() => s.sent('cmd:studio_edit').length >= 4, { what: 'the rename after the cancelled one' });
    assert.equal(s.sent('cmd:studio_edit').length, 4);
    assert.deepEqual(s.sent('cmd:studio_edit')[3].edits.speaker_names, { 0: 'Анна <i>Петровна</i>', 1: 'Вера' });
    await s.done();
  });

  test('a refused rename keeps the typed name and shows the engine text', async () => {
    const s = await studio({ extra: { 'cmd:studio_edit': { ok: false, error: 'нет результата для правки' } } });
    await pushAndWait(s.page, s.engine, DONE);
    await until(() => s.page.locator('.st-chip__name').first().isVisible(), { what: 'the chips' });
    await s.page.locator('.st-chip__name').first().click();
    await s.page.locator('.st-rename').fill('Мария');
    await s.page.locator('.st-rename').press('Enter');
    await until(async () => (await s.toast()) === 'нет результата для правки', { what: 'the refusal' });
    assert.equal(await s.page.locator('.st-rename').inputValue(), 'Мария');
    s.engine.answers['cmd:studio_edit'] = { ok: false };
    await s.page.locator('.st-rename').press('Enter');
    await until(async () => (await s.toast()) === 'не удалось', { what: 'the fallback' });
    s.engine.answers['cmd:studio_edit'] = () => {
      throw new Error('неверный номер спикера: "x"');
    };
    await s.page.locator('.st-rename').press('Enter');
    await until(async () => (await s.toast()) === 'неверный номер спикера: "x"', { what: 'the error reply' });
    assert.equal(await s.page.locator('.st-rename').inputValue(), 'Мария');
    await s.done();
  });

  test('merging: the form lists the others; the toast names the first by number, the second by label', async () => {
    const model = editableResult();
    const s = await studio({ extra: model.answers });
    await pushAndWait(s.page, s.engine, DONE);
    await until(() => s.page.locator('.st-chip__merge').first().isVisible(), { what: 'the merge buttons' });
    await s.page.locator('.st-chip__merge').first().click();
    const form = s.page.locator('.st-chip--merge');
    assert.equal(await form.locator('span').first().textContent(), 'Анна →');
    assert.deepEqual(await form.locator('option').allTextContents(), ['Спикер 2', 'Виктор']);
    await screenshot(s.page, 'studio-merge-dark');
    await form.getByText('Отмена').click();
    await until(async () => (await s.page.locator('.st-chip--merge').count()) === 0, { what: 'the chips back' });
    await s.page.locator('.st-chip__merge').nth(1).click();
    await form.locator('select').press('Escape');
    await until(async () => (await s.page.locator('.st-chip--merge').count()) === 0, { what: 'the chips back after Escape' });
    assert.equal(s.sent('cmd:studio_edit').length, 0);
    await s.page.locator('.st-chip__merge').first().click();
    await form.locator('select').selectOption('2');
    await form.getByText('Объединить').click();
    await until(async () => (await s.toast()) === 'Спикер 1 объединён со «Виктор»', { what: 'the merge' });
    assert.deepEqual(s.sent('cmd:studio_edit')[0].edits, { merge: [{ from: 0, into: 2 }] });
    assert.deepEqual(await s.page.locator('.st-chip__name').allTextContents(), ['Спикер 2', 'Виктор']);
    assert.equal(await s.page.locator('.st-seg__spk').first().textContent(), 'Виктор');
    await s.done();
  });
});

describe('the queue', () => {
  test('status marks and notes; a done row selects its result, a failed one cannot be chosen', async () => {
    const items = [
      { name: 'a.mp3', status: 'done', is_url: false, out: '/m/a.srt', segments: 12, error: '', result_index: 0 },
      { name: 'b.mp4', status: 'error', is_url: false, out: '', segments: null, error: 'файл не найден: /m/b.mp4', result_index: -1 },
      { name: 'https://example.test/c', status: 'transcribing', is_url: true, out: '', segments: null, error: '', result_index: -1 },
      { name: 'd.wav', status: 'queued', is_url: false, out: '', segments: null, error: '', result_index: -1 },
      { name: 'e.wav', status: 'cancelled', is_url: false, out: '', segments: null, error: '', result_index: -1 },
      { name: 'f.wav', status: 'done', is_url: false, out: '/m/f.srt', segments: null, error: '', result_index: 1 },
    ];
    const s = await studio({ extra: {
      'get:studio_queue': { available: true, items, active: 1 },
      'cmd:studio_select': ({ index }) => ({ ok: true, index, name: 'interview.mp3' }),
    } });
    await until(() => s.page.locator('#st-queue').isVisible(), { what: 'the queue' });
    const rows = s.page.locator('.st-q');
    assert.deepEqual(await s.page.locator('.st-q__mark').allTextContents(), ['✓', '⚠', '▸', '·', '✕', '✓']);
    assert.deepEqual(await s.page.locator('.st-q__note').allTextContents(), ['12 сегм.', 'файл не найден: /m/b.mp4', 'идёт…', 'в очереди', 'отменено', '? сегм.']);
    assert.deepEqual(await rows.evaluateAll((rs) => rs.map((r) => [r.classList.contains('is-choosable'), r.classList.contains('is-active')])),
      [[true, false], [false, false], [false, false], [false, false], [false, false], [true, true]]);
    await rows.nth(1).click();
    await rows.first().focus();
    await rows.first().press('Enter');
    await until(async () => (await s.text('#st-result-summary')) === 'Выбрано: interview.mp3 · 3 сегмента', { what: 'the selection' });
    assert.deepEqual(s.sent('cmd:studio_select').map((r) => r.index), [0]);
    assert.equal(await s.toast(), 'выбрано: interview.mp3');
    assert.equal(await s.page.locator('.st-seg__time').nth(2).textContent(), '75:03');
    await s.done();
  });
});

test('switching to another finished file shows that file\'s saved path', async () => {
  const items = [
    { name: 'a.mp3', status: 'done', is_url: false, out: '/m/a.srt', segments: 2, error: '', result_index: 0 },
    { name: 'b.wav', status: 'done', is_url: false, out: '/m/b.srt', segments: 3, error: '', result_index: 1 },
  ];
  let active = 0;
  const s = await studio({ extra: {
    'get:studio_queue': () => ({ available: true, items, active }),
    'cmd:studio_select': ({ index }) => {
      active = index;
      return { ok: true, index, name: items[index].name };
    },
    'get:studio_result': { ...RESULT, name: 'b.wav' },
  } });
  await pushAndWait(s.page, s.engine, { ...DONE, name: 'a.mp3', out: '/m/a.srt', duration: 20.9, queue: { total: 2, index: 1, done: 1 } });
  await until(async () => (await s.text('#st-saved-path')) === 'Сохранено: /m/a.srt', { what: 'the first result' });
  await until(() => s.page.locator('.st-q').count().then((n) => n === 2), { what: 'the queue' });
  await s.page.locator('.st-q').nth(1).click();
  await until(async () => (await s.text('#st-result-summary')) === 'Выбрано: b.wav · 3 сегмента', { what: 'the selection' });
  assert.equal(await s.text('#st-saved-path'), 'Сохранено: /m/b.srt');
  await screenshot(s.page, 'studio-switched-file');
  // A result without a written file shows no path at all.
  items[0].out = '';
  await s.page.locator('.st-q').nth(0).click();
  await until(() => s.sent('cmd:studio_select').length === 2, { what: 'the second selection' });
  await until(() => s.page.locator('#st-saved-path').isHidden(), { what: 'the path hidden' });
  await s.done();
});

const PROTOCOL = {
  type: 'studio_summary', state: 'done', pct: 100, name: 'interview.mp3', ok: true, error: '', chunks: 2,
  summary: 'Обсудили <script>план</script> на квартал.', key_points: ['Бюджет утверждён', 'Срок — март'], action_items: ['Анна: разослать отчёт'],
};

describe('the protocol', () => {
  test('asked, followed by its pushes, shown as text and saved through the dialog', async () => {
    const s = await studio({ shell: { saveAnswer: '/home/u/interview.protocol.md' }, extra: {
      'cmd:studio_summarize': { ok: true, started: true },
      'cmd:studio_export_summary': (m) => ({ ok: true, out: m.out, fmt: m.format }),
    } });
    await pushAndWait(s.page, s.engine, DONE);
    assert.equal(await s.page.locator('#st-summary').isVisible(), false);
    await s.page.locator('#st-sum-btn').click();
    await until(() => s.sent('cmd:studio_summarize').length === 1, { what: 'the request' });
    assert.equal(await s.page.locator('#st-sum-btn').isDisabled(), true);
    assert.equal(await s.text('#st-sum-prog-pct'), '0%');
    await pushAndWait(s.page, s.engine, { type: 'studio_summary', state: 'summarizing', pct: 40, name: 'interview.mp3' });
    assert.equal(await s.text('#st-sum-prog'), 'Готовлю протокол… (локально, может занять время) 40%');
    assert.equal(await s.page.locator('#st-sum-actions').isVisible(), false);
    await pushAndWait(s.page, s.engine, PROTOCOL);
    assert.equal(await s.page.locator('#st-sum-btn').isDisabled(), false);
    assert.equal(await s.page.locator('#st-sum-btn').getAttribute('class'), 'st-tool is-on');
    assert.equal(await s.page.locator('#st-sum-prog').isVisible(), false);
    assert.deepEqual(await s.page.locator('.st-sum-part__title').allTextContents(), ['Кратко', 'Тезисы', 'Задачи']);
    assert.equal(await s.text('.st-sum-part__text'), 'Обсудили <script>план</script> на квартал.');
    assert.deepEqual(await s.page.locator('.st-sum-part li').allTextContents(), ['Бюджет утверждён', 'Срок — март', 'Анна: разослать отчёт']);
    await s.page.locator('#st-summary').scrollIntoViewIfNeeded();
    await screenshot(s.page, 'studio-protocol-dark');
    await s.page.locator('[data-sum-format="md"]').click();
    await until(() => s.sent('cmd:studio_export_summary').length === 1, { what: 'the export' });
    const e = s.sent('cmd:studio_export_summary')[0];
    assert.deepEqual([e.format, e.out], ['md', '/home/u/interview.protocol.md']);
    const calls = await s.page.evaluate(() => window.__shellCalls.filter((c) => c[0] === 'dialogSave'));
    assert.equal(calls[0][1].defaultPath, 'interview.protocol.md');
    assert.deepEqual(calls[0][1].filters, [{ name: 'MD', extensions: ['md'] }]);
    await until(async () => (await s.toast()) === 'сохранено: /home/u/interview.protocol.md', { what: 'the toast' });
    // A new result hides the protocol again.
    await pushAndWait(s.page, s.engine, DONE);
    await until(async () => !(await s.page.locator('#st-summary').isVisible()), { what: 'the protocol hidden' });
    assert.equal(await s.page.locator('#st-sum-btn').getAttribute('class'), 'st-tool');
    await s.done();
  });

  test('a refused start, a failed protocol and an empty one; exports outside the shell go beside the source', async () => {
    const s = await studio({ shell: null, extra: {
      'cmd:studio_summarize': { ok: false, error: 'AI-протокол недоступен (LLM не настроен)' },
      'cmd:studio_export_summary': { ok: false, error: 'протокол ещё не готов — сначала постройте его' },
    } });
    await pushAndWait(s.page, s.engine, DONE);
    await s.page.locator('#st-sum-btn').click();
    await until(async () => (await s.text('#st-sum-body')) === '⚠ AI-протокол недоступен (LLM не настроен)', { what: 'the refusal' });
    assert.equal(await s.page.locator('#st-sum-btn').isDisabled(), false);
    assert.equal(await s.page.locator('#st-sum-actions').isVisible(), false);
    await pushAndWait(s.page, s.engine, { type: 'studio_summary', state: 'error', pct: 0, name: 'interview.mp3' });
    assert.equal(await s.text('#st-sum-body'), '⚠ не удалось построить протокол');
    await pushAndWait(s.page, s.engine, { type: 'studio_summary', state: 'idle' });
    assert.equal(await s.text('#st-sum-body'), '⚠ не удалось построить протокол');
    await pushAndWait(s.page, s.engine, { ...PROTOCOL, summary: '', key_points: [], action_items: undefined });
    assert.equal(await s.text('#st-sum-body'), 'пусто');
    await s.page.locator('[data-sum-format="txt"]').click();
    await until(async () => (await s.toast()) === 'протокол ещё не готов — сначала постройте его', { what: 'the export refusal' });
    const e = s.sent('cmd:studio_export_summary')[0];
    assert.deepEqual([e.format, e.out], ['txt', '']);
    await s.done();
  });
});

describe('screenshots', () => {
  test('segment and file counts in their plural forms; seconds with a decimal comma', async () => {
    const words = { 1: 'сегмент', 2: 'сегмента', 5: 'сегментов', 11: 'сегментов', 21: 'сегмент' };
    const files = { 2: 'файла', 5: 'файлов', 11: 'файлов', 21: 'файл' };
    const s = await studio();
    for (const n of [1, 2, 5, 11, 21]) {
      await pushAndWait(s.page, s.engine, { ...DONE, segments: n, duration: 0.5, elapsed: 0.5 });
      await until(async () => (await s.text('#st-result-summary')) === `Готово: ${n} ${words[n]} · 1 с аудио · 0,5 с обработки`, { what: `the summary for ${n}` });
      await screenshot(s.page, `studio-segments-${n}`);
    }
    await s.done();
    for (const n of [2, 5, 11, 21]) {
      const q = await studio({ extra: { 'cmd:studio_transcribe_batch': () => NO_REPLY } });
      const paths = Array.from({ length: n }, (_, i) => `/m/${i}.mp3`);
      await q.page.evaluate((p) => window.__drop({ type: 'drop', paths: p }), paths);
      await until(async () => (await q.text('#st-prog-label')) === `Очередь: ${n} ${files[n]}…`, { what: `the queue label for ${n}` });
      await screenshot(q.page, `studio-queue-${n}`);
      await q.page.context().close();
      await q.engine.close();
    }
  });
  for (const scheme of ['dark', 'light']) {
    test(`a finished transcript, ${scheme}`, async () => {
      const s = await studio({ colorScheme: scheme, extra: { 'get:studio_queue': { items: [
        { name: 'interview.mp3', status: 'done', is_url: false, out: '/home/u/interview.srt', segments: 3, error: '', result_index: 0 },
        { name: 'lecture.mp4', status: 'error', is_url: false, out: '', segments: null, error: 'формат не поддерживается', result_index: -1 },
      ], active: 0 } } });
      await pushAndWait(s.page, s.engine, { ...DONE, queue: { total: 2, index: 2, done: 2 } });
      await until(() => s.page.locator('#st-queue').isVisible(), { what: 'the queue' });
      await until(() => s.page.locator('#st-speakers').isVisible(), { what: 'the speakers' });
      await screenshot(s.page, `studio-done-${scheme}`);
      await pushAndWait(s.page, s.engine, PROTOCOL);
      await s.page.locator('#st-summary').scrollIntoViewIfNeeded();
      await screenshot(s.page, `studio-done-protocol-${scheme}`);
      await s.done();
    });
  }
});
