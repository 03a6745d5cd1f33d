// The push-to-talk hotkey helpers: display form, key sets, the conflict check and the capture
// state machine, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CaptureState, MSG_BAD_BUTTON, MSG_BAD_KEY, MSG_KEY_LIMIT, displayHotkey, findConflict, keySet,
} from '../../pages/settings/hotkey.js';
import { typingWpm } from '../../pages/settings/tab_basic.js';

test('display form of hotkey texts: the main page\'s form', () => {
  const cases = [
    ['', '—'],
    ['caps lock', 'CapsLock'],
    ['left ctrl+left alt', 'Left Ctrl+Left Alt'],
    ['alt+shift+z', 'Alt+Shift+Z'],
    ['right windows+f9', 'Right Windows+F9'],
    ['mouse:middle', 'Средняя кнопка мыши'],
    ['mouse:x', 'Кнопка мыши «Назад» (X1)'],
    ['mouse:x2', 'Кнопка мыши «Вперёд» (X2)'],
    ['mouse:x3', 'mouse:x3'],
  ];
  for (const [text, want] of cases) assert.equal(displayHotkey(text), want, text);
});

test('key sets drop sides and take "win" and "windows" as one key', () => {
  assert.deepEqual([...keySet('Left Ctrl + right ALT+')], ['ctrl', 'alt']);
  assert.deepEqual([...keySet('left windows')], ['win']);
  assert.deepEqual([...keySet('win+alt+1')], ['win', 'alt', '1']);
});

test('conflict check: order of the configured hotkeys, presets, mouse never', () => {
  const dict = { cancel: 'esc', command_modifier: '', paste_last: 'alt+shift+z', paste_raw: 'alt+shift+x' };
  const presets = [{ name: 'Перевод', hotkey: 'win+alt+1' }, { name: 'Пусто', hotkey: '' }];
  const cases = [
    ['right shift', dict, [], '«Вставить последнюю» (alt+shift+z)'],
    ['left alt', { ...dict, command_modifier: 'alt' }, [], 'модификатором Command Mode'],
    ['left ctrl', dict, [], null],
    ['escape', { ...dict, cancel: 'escape' }, [], '«Отмена диктовки»'],
    ['left windows', dict, presets, 'пресетом «Перевод» (win+alt+1)'],
    ['right windows+f9', { ...dict, paste_last: '', paste_raw: '' }, presets, 'пресетом «Перевод» (win+alt+1)'],
    ['left alt', { ...dict, paste_last: '', paste_raw: '' }, presets, 'пресетом «Перевод» (win+alt+1)'],
    ['left alt', dict, presets, '«Вставить последнюю» (alt+shift+z)'],
    ['f9', dict, presets, null],
    ['mouse:middle', { cancel: 'mouse:middle' }, [], null],
  ];
  for (const [candidate, d, p, want] of cases) assert.equal(findConflict(candidate, d, p), want, candidate);
});

test('capture: combination in press order, repeats, the key limit, unsuitable keys and buttons, Escape', () => {
  const s = new CaptureState(() => null);
  s.begin();
  s.keyDown('ControlLeft');
  s.keyDown('ControlLeft', true);
  s.keyDown('AltLeft');
  assert.equal(s.hint().startsWith('Зажато: Left Ctrl+Left Alt — держите'), true);
  s.keyUp('ControlLeft');
  assert.equal(s.mode, 'capture');
  s.keyUp('AltLeft');
  assert.equal(s.mode, 'confirm');
  assert.equal(s.candidate, 'left ctrl+left alt');

  s.begin();
  s.keyDown('F1');
  s.keyDown('F2');
  s.keyUp('F2');
  s.keyDown('F2'); // again before the others are released: not twice
  s.keyDown('F3');
  s.keyDown('F4');
  assert.equal(s.message, MSG_KEY_LIMIT);
  for (const k of ['F1', 'F2', 'F3', 'F4']) s.keyUp(k);
  assert.equal(s.candidate, 'f1+f2+f3');

  s.begin();
  s.keyDown('KeyA');
  assert.equal(s.message, MSG_BAD_KEY);
  assert.deepEqual(s.pressed, []);
  s.mouseDown(0);
  assert.equal(s.message, MSG_BAD_BUTTON);
  assert.equal(s.mode, 'capture');
  s.mouseDown(4);
  assert.equal(s.candidate, 'mouse:x2');
  assert.equal(s.keyDown('Escape'), 'cancel');
  assert.equal(s.mode, 'view');
  assert.equal(s.candidate, null);
});

test('capture: a conflicting candidate is refused and the mode kept', () => {
  const s = new CaptureState((c) => findConflict(c, { paste_last: 'alt+shift+z' }, []));
  s.begin();
  s.keyDown('ShiftRight');
  s.keyUp('ShiftRight');
  assert.equal(s.message, 'занята: «Вставить последнюю» (alt+shift+z)');
  assert.equal(s.candidate, null);
  assert.equal(s.mode, 'capture');
});

test('typing speed field: 5..400 as a base-10 integer, anything else refused', () => {
  const cases = [['4', null], ['401', null], ['', null], ['abc', null], ['5', 5], ['400', 400], ['12.7', 12], [' 40 ', 40]];
  for (const [text, want] of cases) assert.equal(typingWpm(text), want, text);
});
