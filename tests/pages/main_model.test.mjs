// The main page's texts from the engine's records, as tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  activityView, complaintToast, downloadView, engineDownReport, engineDownSub, entryMenu, entryText, feedbackOutcome,
  glossaryTeaser, hotkeyRows, installProgress, milestoneText, speedCard, statusDetails, statusLine, streakCard,
  wordsLabel,
} from '../../pages/main/model.js';

const N = '\u202F';

test('status line: recognition down wins over the pause', () => {
  const cases = [
    [{ asr_ready: false, paused: true }, 'down', 'Распознавание недоступно — модель не загрузилась', true],
    [{ asr_ready: true, paused: true }, 'paused', 'Пауза · хоткей выключен', false],
    [{ paused: false }, 'ready', 'Готов · локально', false],
    // Dictation needs the hotkeys: without them the line never reads ready.
    [{ asr_ready: true, hotkeys_available: false }, 'no-hotkeys', 'Глобальные горячие клавиши на этой системе недоступны', false],
    [{ asr_ready: false, hotkeys_available: false }, 'down', 'Распознавание недоступно — модель не загрузилась', true],
    [{ paused: true, hotkeys_available: false }, 'paused', 'Пауза · хоткей выключен', false],
    [{ hotkeys_available: true }, 'ready', 'Готов · локально', false],
    [{}, 'ready', 'Готов · локально', false],
  ];
  for (const [quick, kind, text, retry] of cases) {
    const line = statusLine(quick);
    assert.deepEqual([line.kind, line.text, line.retry], [kind, text, retry], JSON.stringify(quick));
  }
  assert.equal(statusLine({ asr_ready: false }).glow, false);
});

test('status details: today with its plural, latency with a decimal comma', () => {
  const cases = [
    [{ today: 21, avg_latency_s: 1.2 }, '· сегодня 21 диктовка · средняя задержка 1,2 с'],
    [{ today: 12, avg_latency_s: 0 }, '· сегодня 12 диктовок'],
    [{ today: 3 }, '· сегодня 3 диктовки'],
    [{}, '· сегодня 0 диктовок'],
  ];
  for (const [stats, want] of cases) assert.equal(statusDetails(stats), want);
});

test('speed card', () => {
  const cases = [
    [undefined, '—', 'появится после первых диктовок'],
    [{ voice_wpm: null, typing_wpm: 40 }, '—', 'появится после первых диктовок'],
    [{ voice_wpm: 142.6, typing_wpm: 40, multiplier: 3.6, time_saved_min: 135 }, '143', '×3,6 быстрее печати · сэкономлено 2 ч 15 м'],
    [{ voice_wpm: 40, typing_wpm: 40, multiplier: 1, time_saved_min: 0.5 }, '40', 'печать ~40 сл/мин'],
    [{ voice_wpm: 50, typing_wpm: 45, multiplier: 1.1, time_saved_min: 1 }, '50', '×1,1 быстрее печати'],
    [{ voice_wpm: 90, typing_wpm: 40, multiplier: 2.2, time_saved_min: 59.6 }, '90', '×2,2 быстрее печати · сэкономлено 1 ч'],
    [{ voice_wpm: 90, typing_wpm: 40, multiplier: 2.2, time_saved_min: 12 }, '90', '×2,2 быстрее печати · сэкономлено 12 мин'],
  ];
  for (const [speed, num, sub] of cases) assert.deepEqual(speedCard(speed), { num, sub }, JSON.stringify(speed));
});

test('streak card and activity figures', () => {
  assert.deepEqual(streakCard({ current_streak: 4, longest_streak: 9, active_days: 1 }, { streak: 2 }), { num: '4', label: 'дня подряд', sub: 'рекорд 9 · 1 день активности' });
  assert.deepEqual(streakCard({ longest_streak: 9, active_days: 22 }, { streak: 2 }), { num: '2', label: 'дня подряд', sub: 'рекорд 9 · 22 дня активности' });
  assert.deepEqual(streakCard({ active_days: 11 }, {}), { num: '0', label: 'дней подряд', sub: 'рекорд 0 · 11 дней активности' });
  // The cards' labels read on from their numbers.
  assert.deepEqual(
    [1, 5, 21, 1234567].map((n) => [streakCard({ current_streak: n }).label, wordsLabel(n)]),
    [['день подряд', 'слово надиктовано всего'], ['дней подряд', 'слов надиктовано всего'],
      ['день подряд', 'слово надиктовано всего'], ['дней подряд', 'слов надиктовано всего']],
  );
  const days = [{ date: '2025-01-06', count: 0, level: 0 }, { date: '2025-04-06', count: 2, level: 1 }];
  assert.deepEqual(activityView({ total_dictations: 1234, longest_streak: 3, active_days: 5, heatmap: { days } }), {
    empty: false, total: `1${N}234`, longest: '3', activeDays: '5', range: '2025-01-06 … 2025-04-06',
  });
  assert.equal(activityView({}).empty, true);
  assert.equal(activityView({ total_dictations: 0 }).range, '');
});

test('hotkey sheet rows', () => {
  const full = { hotkey: 'ctrl+shift+space', cancel: 'esc', paste_last: 'alt+shift+z', paste_raw: '', command_modifier: 'alt' };
  assert.deepEqual(hotkeyRows(full), [
    { caps: ['Ctrl+Shift+Space'], text: 'зажмите и говорите' },
    { caps: ['Ctrl+Shift+Space', 'Ctrl+Shift+Space'], text: 'двойное нажатие — режим без удержания' },
    { caps: ['Alt+Ctrl+Shift+Space'], text: 'Command Mode — команда над выделением' },
    { caps: ['Esc'], text: 'отменить текущую запись' },
    { caps: ['Alt+Shift+Z'], text: 'вставить последнюю диктовку' },
  ]);
  // Without a push-to-talk key the first two rows go; the Command Mode cap is still built.
  assert.deepEqual(hotkeyRows({ hotkey: '', command_modifier: 'ctrl', paste_raw: 'alt+shift+x' }), [
    { caps: ['Ctrl+'], text: 'Command Mode — команда над выделением' },
    { caps: ['Alt+Shift+X'], text: 'вставить сырой вариант (откат AI-чистки)' },
  ]);
  assert.deepEqual(hotkeyRows({ hotkey: 'Caps Lock' })[0].caps, ['CapsLock']);
  assert.deepEqual(hotkeyRows({}), []);
  // Keys the engine cannot catch are not listed.
  assert.deepEqual(hotkeyRows({ ...full, hotkeys_available: false }), [{ caps: [], text: 'Глобальные горячие клавиши на этой системе недоступны.' }]);
  assert.equal(hotkeyRows({ ...full, hotkeys_available: true }).length, 5);
});

test('glossary teaser and milestones', () => {
  assert.deepEqual(glossaryTeaser({}), { chips: [{ text: 'пусто', dim: true }], hits: null });
  assert.deepEqual(glossaryTeaser({ terms: ['a', '<b>'], more: 0, hits: 1 }), {
    chips: [{ text: 'a', dim: false }, { text: '<b>', dim: false }], hits: 'спас термины 1 раз',
  });
  assert.deepEqual(glossaryTeaser({ terms: ['a', 'b', 'c'], more: 7, hits: 1002 }).hits, `спас термины 1${N}002 раза`);
  assert.equal(glossaryTeaser({ terms: ['a', 'b', 'c'], more: 7 }).chips[3].text, '+7');
  const m = { key: 'streak_7', title: 'Неделя подряд', detail: '7 дней с диктовкой' };
  assert.equal(milestoneText(m, null), '🎉 Неделя подряд — 7 дней с диктовкой');
  assert.equal(milestoneText(m, 'streak_7'), null);
  assert.equal(milestoneText({ key: 'count_10', title: 'Десять', detail: '' }, 'streak_7'), '🎉 Десять');
  assert.equal(milestoneText({ key: '', title: 'x' }, null), null);
  assert.equal(milestoneText(null, null), null);
});

test('history entries: text and menu items', () => {
  assert.equal(entryText({ cleaned_text: '  Привет.  ', raw_text: 'привет' }), 'Привет.');
  assert.equal(entryText({ cleaned_text: '', raw_text: ' сырой ' }), 'сырой');
  assert.equal(entryText({ cleaned_text: null, raw_text: '' }), '');
  const actions = (e) => entryMenu(e).map((i) => i.action);
  assert.deepEqual(actions({ raw_text: 'a', cleaned_text: 'A.', has_audio: true }),
    ['copy', 'copy_raw', 'retry_cleanup', 'download_audio', 'retry_transcript', 'report', 'delete']);
  assert.deepEqual(actions({ raw_text: 'same', cleaned_text: 'same', has_audio: false }), ['copy', 'retry_cleanup', 'report', 'delete']);
  assert.deepEqual(actions({ raw_text: 'a', cleaned_text: '' }), ['copy', 'retry_cleanup', 'report', 'delete']);
});

test('a complaint is thanked for only when it was sent', () => {
  const cases = [
    [{ ok: true, sent: true }, 'жалоба отправлена — спасибо'],
    [{ ok: true, sent: false, saved: 'C:\\Orvel\\feedback-1.json', copied: true, error: 'HTTP 503' },
      'жалоба не отправлена — сохранена: C:\\Orvel\\feedback-1.json · текст скопирован в буфер обмена'],
    [{ ok: true, sent: false, saved: '/d/feedback-1.json', copied: false }, 'жалоба не отправлена — сохранена: /d/feedback-1.json'],
    [{ ok: true, sent: false, saved: '', copied: true }, 'жалоба не отправлена — текст скопирован в буфер обмена'],
    [{ ok: false, sent: false, saved: '', copied: false, error: 'no-url' }, 'no-url'],
    [{ ok: false, error: 'запись не найдена' }, 'запись не найдена'],
    [{ ok: false }, 'не отправлено'],
    [null, 'не отправлено'],
  ];
  for (const [data, want] of cases) assert.equal(complaintToast(data), want, JSON.stringify(data));
});

test('feedback outcome: where it was kept, and that the clipboard now holds it', () => {
  const cases = [
    [{ ok: true, sent: true }, 'Спасибо! Отзыв отправлен.', false],
    [{ ok: true, sent: false, saved: '/d/feedback-x.json', copied: true }, 'Нет сети — отзыв сохранён: /d/feedback-x.json · текст скопирован в буфер обмена', false],
    [{ ok: true, sent: false, saved: '/d/feedback-x.json', copied: false }, 'Нет сети — отзыв сохранён: /d/feedback-x.json', false],
    [{ ok: true, sent: false, saved: null, copied: true }, 'Нет сети — отзыв не сохранён, текст скопирован в буфер обмена', false],
    [{ ok: false, sent: false, saved: null, copied: false, error: 'x' }, 'не удалось отправить отзыв', true],
  ];
  for (const [data, text, keep] of cases) assert.deepEqual(feedbackOutcome(data), { text, keep }, JSON.stringify(data));
});

test('download banner', () => {
  const cases = [
    [null, { hidden: true }],
    [{ state: 'idle', pct: 0 }, { hidden: true }],
    [{ pct: 3 }, { hidden: true }],
    [{ state: 'checking', pct: 0 }, { label: 'Проверяю GPU-движок…', figure: '', barPct: 0, done: false, error: false }],
    [{ state: 'downloading', pct: 49.6, received: 25e6, total: 50e6, label: 'модель распознавания' },
      { label: 'Загружаю модель распознавания…', figure: '50%', barPct: 50 }],
    [{ state: 'downloading', pct: 0, received: 25e6, total: 0 }, { label: 'Загружаю GPU-движок…', figure: '25 МБ' }],
    [{ state: 'downloading', total: 0, received: 0 }, { figure: '' }],
    [{ state: 'done', pct: 100, needs_restart: true }, { label: 'GPU-движок загружен — перезапустите Quillory, чтобы включить GPU.', figure: '100%', barPct: 100, done: true }],
    [{ state: 'done', pct: 100, label: 'модель' }, { label: 'Модель готова.' }],
    [{ state: 'error', pct: 0, error: 'нет места на диске' }, { label: 'нет места на диске', error: true, retry: true, figure: '' }],
    [{ state: 'error', pct: 0, error: '', label: 'языковая модель' }, { label: 'Языковая модель не догрузилась — проверьте интернет.' }],
    [{ state: 'done', pct: 100 }, { label: 'GPU-движок готов.' }],
    [{ state: 'error', pct: 0, label: 'модели распознавания спикеров' }, { label: 'Модели распознавания спикеров не догрузились — проверьте интернет.' }],
    [{ state: 'paused' }, { label: '', retry: false }],
    [{ state: 'checking', pct: 0, label: 'модель распознавания' }, { label: 'Проверяю модель распознавания…', retry: false }],
    [{ state: 'error', error: 'Модели распознавания нет.', asr_failed: true, attempt: 1 }, { label: 'Модели распознавания нет.', retry: true }],
    [{ state: 'error', error: 'Модели распознавания нет.', asr_failed: true, attempt: 3 }, { label: 'Модели распознавания нет. (попытка 3)' }],
    [{ state: 'error', error: 'x', attempt: '2' }, { label: 'x (попытка 2)' }],
    [{ state: 'error', error: 'x', attempt: 0.5 }, { label: 'x' }],
  ];
  for (const [status, want] of cases) {
    const view = downloadView(status);
    for (const [k, v] of Object.entries(want)) assert.equal(view[k], v, `${JSON.stringify(status)}: ${k}`);
  }
  assert.equal(installProgress(25e6, 50e6), 'загрузка 50%');
  assert.equal(installProgress(60e6, 50e6), 'загрузка 100%');
  assert.equal(installProgress(25e6, 0), 'загрузка 25 МБ');
});

test('engine-down report', () => {
  const status = {
    spawned: true, alive: false, exit_code: 1, sidecar_log: 'строка 1\nTraceback: boom\n\n', crash_log: '  ',
    data_dir: 'C:\\Users\\u\\AppData\\Roaming\\Orvel', sidecar_present: true, spawn_error: null, av_suspected: false,
  };
  assert.equal(engineDownReport({ shell: true, version: '0.5.0', userAgent: 'UA/1', status }), [
    'Quillory — ядро не запустилось', 'версия: 0.5.0', 'ОС: UA/1', 'процесс ядра: запускался и завершился', 'код выхода: 1',
    'каталог данных: C:\\Users\\u\\AppData\\Roaming\\Orvel', '', '— sidecar.log (хвост) —', 'строка 1\nTraceback: boom',
  ].join('\n'));

  const av = engineDownReport({
    shell: true, version: undefined, userAgent: '',
    status: { spawned: false, alive: null, exit_code: null, sidecar_log: '', crash_log: '', data_dir: '', sidecar_present: false, spawn_error: 'Операция не завершена (os error 225)', av_suspected: true },
  }).split('\n');
  assert.deepEqual(av.slice(0, 7), [
    'Quillory — ядро не запустилось', 'ОС: —', 'процесс ядра: не запускался', 'каталог данных: —',
    'файл ядра на диске: ОТСУТСТВУЕТ (sidecar\\quillory.exe)', 'ошибка запуска ядра: Операция не завершена (os error 225)', '',
  ]);
  assert.equal(av[7], '⚠️ ПОХОЖЕ, АНТИВИРУС УДАЛИЛ ИЛИ ЗАБЛОКИРОВАЛ ЯДРО Quillory.');
  assert.equal(av.length, 13, 'no line about empty engine logs with the antivirus advice');

  const quiet = engineDownReport({ shell: true, version: '0.5.0', userAgent: 'UA', status: { spawned: true, alive: true, crash_log: 'паника', sidecar_log: '' } });
  assert.match(quiet, /процесс ядра: запущен, но не отвечает\nкаталог данных: —\n\n— sidecar-crash.log —\nпаника$/);
  const empty = engineDownReport({ shell: true, version: '0.5.0', userAgent: 'UA', status: { spawned: true } });
  assert.match(empty, /процесс ядра: запускался\n.*\n\n\(логи ядра пусты — приложите файлы из папки данных вручную\)$/);
  assert.match(engineDownReport({ shell: true, version: '1', userAgent: 'UA', statusError: new Error('нет команды') }), /\ncore_status недоступен: нет команды$/);
  const outside = engineDownReport({ shell: false, userAgent: 'UA' }).split('\n');
  assert.equal(outside[1], 'версия: —');
  assert.match(outside[3], /^\(.*детали ядра доступны только в приложении\)$/);

  assert.match(engineDownSub({ av_suspected: true, alive: true }), /^Похоже, антивирус/);
  assert.match(engineDownSub({ alive: true }), /^Ядро запущено, но не отвечает/);
  assert.equal(engineDownSub({ alive: null }), null);
  assert.equal(engineDownSub(null), null);
});
