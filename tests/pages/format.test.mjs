// The pages' pure text helpers, as tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  agreeing, countRu, dayHeading, decimalComma, groupDigits, keyName, localDate, megabytes, micMessage, plural, pluralRu, savedTime,
} from '../../pages/shared/format.js';
import { engineUrl, retryDelayMs } from '../../pages/shared/engine_client.js';
import { normalizeTheme, resolveTheme } from '../../pages/shared/theme.js';

const N = '\u202F';

test('digit groups are separated by a narrow no-break space', () => {
  const cases = [
    [0, '0'], [7, '7'], [999, '999'], [1000, `1${N}000`], [12345, `12${N}345`],
    [1234567, `1${N}234${N}567`], [-1234, `-1${N}234`], [999.6, `1${N}000`], [undefined, '0'],
  ];
  for (const [n, want] of cases) assert.equal(groupDigits(n), want, String(n));
});

test('Russian plurals by the last two digits', () => {
  const cases = [
    [1, 'диктовка', 'день', 'раз'], [2, 'диктовки', 'дня', 'раза'], [4, 'диктовки', 'дня', 'раза'],
    [5, 'диктовок', 'дней', 'раз'], [11, 'диктовок', 'дней', 'раз'], [12, 'диктовок', 'дней', 'раз'],
    [14, 'диктовок', 'дней', 'раз'], [19, 'диктовок', 'дней', 'раз'], [21, 'диктовка', 'день', 'раз'],
    [22, 'диктовки', 'дня', 'раза'], [3, 'диктовки', 'дня', 'раза'], [100, 'диктовок', 'дней', 'раз'],
    [111, 'диктовок', 'дней', 'раз'], [101, 'диктовка', 'день', 'раз'], [0, 'диктовок', 'дней', 'раз'],
    [-1, 'диктовка', 'день', 'раз'],
  ];
  for (const [n, dictations, days, times] of cases) {
    assert.deepEqual([plural(n, 'dictations'), plural(n, 'days'), plural(n, 'times')], [dictations, days, times], String(n));
  }
});

test('pluralRu over the Russian rule: 11–14 take the many form, fractions the genitive singular', () => {
  const forms = ['минута', 'минуты', 'минут'];
  const cases = [
    [0, 'минут'], [1, 'минута'], [2, 'минуты'], [5, 'минут'], [11, 'минут'], [12, 'минут'], [14, 'минут'],
    [21, 'минута'], [22, 'минуты'], [25, 'минут'], [101, 'минута'], [111, 'минут'], [0.5, 'минуты'], [1.5, 'минуты'],
    [-21, 'минута'], ['3', 'минуты'], [undefined, 'минут'],
  ];
  for (const [n, want] of cases) assert.equal(pluralRu(n, ...forms), want, String(n));
  const counted = [
    [1, 'segments', '1 сегмент'], [2, 'segments', '2 сегмента'], [5, 'segments', '5 сегментов'],
    [11, 'terms', '11 терминов'], [21, 'terms', '21 термин'], [22, 'files', '22 файла'], [112, 'files', '112 файлов'],
  ];
  for (const [n, family, want] of counted) assert.equal(`${n} ${plural(n, family)}`, want, `${n} ${family}`);
  assert.equal(countRu(0.5, ...forms), '0,5 минуты');
  assert.equal(countRu(21, 'файл', 'файла', 'файлов'), '21 файл');
});

test('words joined to a provisioning label agree with its head noun', () => {
  const cases = [
    ['модель распознавания', 'готова', 'не догрузилась'], ['языковая модель', 'готова', 'не догрузилась'],
    ['Модель', 'готова', 'не догрузилась'], ['модели распознавания спикеров', 'готовы', 'не догрузились'],
    ['GPU-движок', 'готов', 'не догрузился'], ['', 'готов', 'не догрузился'], [undefined, 'готов', 'не догрузился'],
  ];
  for (const [label, ready, failed] of cases) assert.deepEqual(agreeing(label), { ready, failed }, String(label));
});

test('decimal comma, saved time and megabytes', () => {
  assert.equal(decimalComma(1.2), '1,2');
  assert.equal(decimalComma(3), '3');
  assert.equal(decimalComma('0.50'), '0,50');
  const saved = [[0.5, '1 мин'], [12.4, '12 мин'], [59.4, '59 мин'], [59.6, '1 ч'], [60, '1 ч'], [135, '2 ч 15 м'], [600, '10 ч']];
  for (const [min, want] of saved) assert.equal(savedTime(min), want, String(min));
  assert.equal(megabytes(25_000_000), '25 МБ');
  assert.equal(megabytes(499_999), '0 МБ');
});

test('key names for people', () => {
  const cases = [
    ['', ''], ['   ', ''], [undefined, ''], ['caps lock', 'CapsLock'], ['Caps Lock', 'CapsLock'], ['CAPSLOCK', 'CapsLock'],
    ['ctrl+shift+space', 'Ctrl+Shift+Space'], ['control + alt + x', 'Ctrl+Alt+X'], ['esc', 'Esc'], ['WIN+h', 'Win+H'],
    ['cmd+f9', 'Cmd+F9'], ['left ctrl', 'Left Ctrl'], ['alt+shift+z', 'Alt+Shift+Z'], ['page  down+f2', 'Page Down+F2'],
    ['mouse:middle', 'Средняя кнопка мыши'], ['mouse:x3', 'mouse:x3'],
  ];
  for (const [text, want] of cases) assert.equal(keyName(text), want, String(text));
});

test('day headings in the local calendar', () => {
  const now = new Date(2025, 2, 1, 0, 30); // 1 March 2025, just after midnight
  const cases = [
    ['', 'Без даты'], [undefined, 'Без даты'], ['2025-03-01', 'Сегодня'], ['2025-02-28', 'Вчера'],
    ['2025-02-27', '27 февраля 2025'], ['2024-12-05', '5 декабря 2024'], ['2025-01-01', '1 января 2025'],
    ['2025-00-10', '2025-00-10'], ['2025-3', '2025-3'], ['вчера', 'вчера'], ['2025-13-01', '2025-13-01'],
    ['2025-03-01-x', '2025-03-01-x'],
  ];
  for (const [date, want] of cases) assert.equal(dayHeading(date, now), want, String(date));
  // Yesterday across a year boundary.
  assert.equal(dayHeading('2024-12-31', new Date(2025, 0, 1, 12)), 'Вчера');
  assert.equal(localDate(new Date(2025, 0, 9, 23, 59)), '2025-01-09');
});

test('engine address and back-off steps', () => {
  const p = (q) => new URLSearchParams(q);
  assert.equal(engineUrl('main', p('')), 'ws://127.0.0.1:8765/main');
  assert.equal(engineUrl('studio', p('ws=127.0.0.1:4321&token=')), 'ws://127.0.0.1:4321/studio');
  assert.equal(engineUrl('main', p('ws=127.0.0.1:1&token=a%2Fб c')), `ws://127.0.0.1:1/main?token=${encodeURIComponent('a/б c')}`);
  assert.deepEqual([1, 2, 3, 4, 5, 6, 7, 99].map(retryDelayMs), [250, 500, 750, 1000, 1250, 1500, 1500, 1500]);
});

test('theme values normalise to light, dark or system', () => {
  const cases = [['light', 'light'], ['dark', 'dark'], ['system', 'system'], ['Dark', 'system'], [undefined, 'system'], ['', 'system']];
  for (const [v, want] of cases) assert.equal(normalizeTheme(v), want, String(v));
  const media = (light) => () => ({ matches: light });
  assert.equal(resolveTheme('system', media(true)), 'light');
  assert.equal(resolveTheme('system', media(false)), 'dark');
  assert.equal(resolveTheme('light', media(false)), 'light');
  assert.equal(resolveTheme('system', () => { throw new Error('no media queries'); }), 'dark');
});

test('one microphone message, with the advice of the engine\'s system', () => {
  const mic = [{ index: 0, name: 'USB' }];
  const rows = [
    [{ devices: [], opened: false, os: 'linux' }, 'Микрофоны не найдены — проверьте, что микрофон подключён и виден звуковой системе (PulseAudio или PipeWire, например в pavucontrol).'],
    [{ devices: [], opened: undefined, os: 'linux' }, 'Микрофоны не найдены — проверьте, что микрофон подключён и виден звуковой системе (PulseAudio или PipeWire, например в pavucontrol).'],
    [{ devices: mic, opened: false, os: 'linux' }, 'Не удалось открыть ни один микрофон — проверьте, что он не выключен в звуковой системе (PulseAudio или PipeWire) и не занят другим приложением.'],
    [{ devices: undefined, opened: false, os: 'linux' }, 'Не удалось открыть ни один микрофон — проверьте, что он не выключен в звуковой системе (PulseAudio или PipeWire) и не занят другим приложением.'],
    [{ devices: [], opened: false, os: 'windows' }, 'Микрофоны не найдены — проверьте подключение и доступ к микрофону в параметрах Windows.'],
    [{ devices: mic, opened: false, os: 'windows' }, 'Не удалось открыть ни один микрофон — проверьте доступ к микрофону в параметрах Windows и не занят ли он другим приложением.'],
    [{ devices: mic, opened: false, os: undefined }, 'Не удалось открыть ни один микрофон — проверьте доступ к микрофону в параметрах Windows и не занят ли он другим приложением.'],
    [{ devices: [], opened: false, os: 'macos' }, 'Микрофоны не найдены — проверьте подключение в Системных настройках → Звук → Вход.'],
    [{ devices: [], opened: true, os: 'linux' }, null],
    [{ devices: mic, opened: undefined, os: 'linux' }, null],
    [{ devices: mic, opened: true, os: 'windows' }, null],
  ];
  for (const [known, text] of rows) assert.equal(micMessage(known), text, JSON.stringify(known));
});
