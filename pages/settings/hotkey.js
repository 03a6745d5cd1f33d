// hotkey.js: the push-to-talk hotkey text, its display form, the conflict check against the
// other configured hotkeys and presets, and the capture widget of the dictation tab.
import { h, replaceChildren } from '../shared/dom.js';
import { keyName } from '../shared/format.js';

export const KEY_LIMIT = 3;

/** The only keys that may form a hotkey, by physical key code, and their names. */
export const KEY_NAMES = (() => {
  const t = {
    CapsLock: 'caps lock', ScrollLock: 'scroll lock', NumLock: 'num lock',
    Pause: 'pause', PrintScreen: 'print screen', Insert: 'insert', Delete: 'delete',
    Home: 'home', End: 'end', PageUp: 'page up', PageDown: 'page down',
    ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right',
    ControlLeft: 'left ctrl', ControlRight: 'right ctrl',
    AltLeft: 'left alt', AltRight: 'right alt',
    ShiftLeft: 'left shift', ShiftRight: 'right shift',
    MetaLeft: 'left windows', MetaRight: 'right windows',
  };
  for (let i = 1; i <= 24; i++) t[`F${i}`] = `f${i}`;
  return Object.freeze(t);
})();

/** Pointer button number -> mouse hotkey text (left and right are refused). */
export const MOUSE_BUTTONS = Object.freeze({ 1: 'mouse:middle', 3: 'mouse:x', 4: 'mouse:x2' });

export const MSG_BAD_KEY =
  'эта клавиша не подходит — выберите функциональную (F1–F24) или спец-клавишу (Caps Lock, Insert, стрелки и т.п.), не букву/цифру: она нужна для обычного набора текста';
export const MSG_BAD_BUTTON =
  'эта кнопка мыши не подходит — доступны средняя и боковые (X1/X2), не левая/правая: они нужны для обычных кликов';
export const MSG_KEY_LIMIT = `не больше ${KEY_LIMIT} клавиш в сочетании`;
export const MOUSE_WARNING =
  'Кнопки мыши не подавляются системно: если в приложении под курсором на эту кнопку уже что-то забинжено (например, «Назад» в браузере), оно сработает одновременно с диктовкой.';

export function isMouse(text) {
  return String(text ?? '').startsWith('mouse:');
}

/** The pages' one display form of a hotkey text (keyName); "" -> "—". */
export function displayHotkey(text) {
  return keyName(text) || '—';
}

// "win" and "windows" name one key (presets are written either way).
const SAME_KEY = { windows: 'win' };

/** The keys of a hotkey text with sides dropped: "left ctrl+Alt" -> {"ctrl", "alt"}. */
export function keySet(text) {
  const keys = new Set();
  for (const raw of String(text ?? '').toLowerCase().split('+')) {
    const part = raw.trim().replace(/^(left|right) /, '').trim();
    if (part) keys.add(SAME_KEY[part] ?? part);
  }
  return keys;
}

function collides(candidateKeys, hotkey) {
  if (!hotkey) return false;
  for (const k of keySet(hotkey)) if (candidateKeys.has(k)) return true;
  return false;
}

/**
 * The description of the first configured hotkey that shares a key with `candidate`, or null.
 * `dictation` is the snapshot's dictation section, `presets` the transforms' items.
 */
export function findConflict(candidate, dictation = {}, presets = []) {
  if (isMouse(candidate)) return null;
  const keys = keySet(candidate);
  const d = dictation ?? {};
  if (collides(keys, d.cancel)) return '«Отмена диктовки»';
  if (collides(keys, d.command_modifier)) return 'модификатором Command Mode';
  if (collides(keys, d.paste_last)) return `«Вставить последнюю» (${d.paste_last})`;
  if (collides(keys, d.paste_raw)) return `«Вставить сырой вариант» (${d.paste_raw})`;
  for (const p of presets ?? []) {
    if (p && collides(keys, p.hotkey)) return `пресетом «${p.name ?? ''}» (${p.hotkey})`;
  }
  return null;
}

/**
 * The capture's state machine without the DOM: key and mouse events in, state out.
 * `conflict(candidate)` gives a description or null.
 */
export class CaptureState {
  constructor(conflict) {
    this.conflict = conflict;
    this.mode = 'view';
    this.reset();
  }

  reset() {
    this.candidate = null;
    this.message = '';
    this.held = new Set();
    this.pressed = [];
  }

  begin() {
    this.mode = 'capture';
    this.reset();
  }

  cancel() {
    this.mode = 'view';
    this.reset();
  }

  /** A key down (code, repeat); gives 'cancel' for Escape, else nothing. */
  keyDown(code, repeat = false) {
    if (repeat) return null;
    if (code === 'Escape') {
      this.cancel();
      return 'cancel';
    }
    const name = KEY_NAMES[code];
    if (!name) {
      this.message = MSG_BAD_KEY;
      return null;
    }
    this.mode = 'capture';
    if (!this.pressed.includes(name)) {
      if (this.pressed.length >= KEY_LIMIT) {
        this.message = MSG_KEY_LIMIT;
        return null;
      }
      this.pressed.push(name);
    }
    this.held.add(name);
    this.message = '';
    return null;
  }

  keyUp(code) {
    const name = KEY_NAMES[code];
    if (!name) return;
    this.held.delete(name);
    if (this.mode !== 'capture' || this.held.size > 0 || this.pressed.length === 0) return;
    const candidate = this.pressed.join('+');
    this.held.clear();
    this.pressed = [];
    this.finish(candidate, '');
  }

  mouseDown(button) {
    this.held.clear();
    this.pressed = [];
    const text = MOUSE_BUTTONS[button];
    if (text) this.finish(text, '');
    else this.finish(null, MSG_BAD_BUTTON);
  }

  finish(candidate, message) {
    if (!candidate) {
      this.candidate = null;
      this.message = message;
      return;
    }
    const clash = this.conflict(candidate);
    if (clash) {
      this.candidate = null;
      this.message = `занята: ${clash}`;
      return;
    }
    this.candidate = candidate;
    this.message = '';
    this.mode = 'confirm';
  }

  /** The one sub-line under the row in capture and confirm modes. */
  hint() {
    if (this.mode === 'confirm') {
      return `Новый хоткей: ${displayHotkey(this.candidate)} — можно нажать другую клавишу/сочетание или кнопку, чтобы выбрать иначе`;
    }
    if (this.pressed.length > 0) {
      return `Зажато: ${displayHotkey(this.pressed.join('+'))} — держите ещё клавишу для сочетания (до ${KEY_LIMIT}) или отпустите, чтобы зафиксировать (Esc — отмена)`;
    }
    return 'Нажмите клавишу или доп. кнопку мыши (средняя/X1/X2) для push-to-talk диктовки — можно зажать сочетание из нескольких клавиш, например Shift+Alt (Esc — отмена)';
  }
}

/**
 * The capture widget: an element that re-renders itself. Options: current (the stored hotkey),
 * dictation (the snapshot's section), loadPresets() -> Promise<items>, save(candidate),
 * attach(detach) registers this capture as the page's one active capture.
 */
export function createCapture({ current, dictation, loadPresets, save, attach }) {
  const root = h('div', { class: 'hk' });
  let presets = null;
  const state = new CaptureState((c) => findConflict(c, dictation, presets ?? []));
  let listening = false;

  const inControls = (target) => target instanceof Element && target.closest('.hk-ctrl');
  const onKeyDown = (e) => {
    e.preventDefault();
    e.stopPropagation();
    if (state.keyDown(e.code, e.repeat) === 'cancel') detach();
    render();
  };
  const onKeyUp = (e) => {
    if (!KEY_NAMES[e.code]) return;
    e.preventDefault();
    e.stopPropagation();
    state.keyUp(e.code);
    render();
  };
  const onMouseDown = (e) => {
    if (inControls(e.target)) return;
    e.preventDefault();
    e.stopPropagation();
    state.mouseDown(e.button);
    render();
  };
  const onContextMenu = (e) => e.preventDefault();
  const listeners = [['keydown', onKeyDown], ['keyup', onKeyUp], ['mousedown', onMouseDown], ['contextmenu', onContextMenu]];

  function detach() {
    if (!listening) return;
    listening = false;
    for (const [type, fn] of listeners) document.removeEventListener(type, fn, true);
  }

  function start() {
    attach(() => {
      detach();
      state.cancel();
    });
    state.begin();
    if (!listening) {
      listening = true;
      for (const [type, fn] of listeners) document.addEventListener(type, fn, true);
    }
    if (presets === null) {
      presets = [];
      Promise.resolve(loadPresets()).then((items) => {
        presets = Array.isArray(items) ? items : [];
        // A key chosen before the presets arrived is checked against them now.
        if (state.mode === 'confirm' && state.candidate) {
          state.mode = 'capture';
          state.finish(state.candidate, '');
          render();
        }
      }, () => {});
    }
    render();
  }

  function render() {
    const row = (button) => h('div', { class: 'srow' },
      h('div', { class: 'srow__text' }, h('div', { class: 'srow__name', text: 'Хоткей диктовки' })),
      state.mode === 'view' ? h('div', { class: 'srow__val hk__value', text: displayHotkey(current) }) : null,
      button);
    if (state.mode === 'view') {
      replaceChildren(root, row(h('button', { class: 'btn btn-ghost', type: 'button', id: 'hk-change', text: 'Изменить', on: { click: start } })));
      return;
    }
    const cancel = h('button', {
      class: 'btn btn-ghost hk-ctrl', type: 'button', id: 'hk-cancel', text: 'Отмена',
      on: { click: () => { detach(); state.cancel(); render(); } },
    });
    replaceChildren(root,
      row(cancel),
      h('div', { class: 'srow__sub hk__hint', id: 'hk-hint', text: state.hint() }),
      state.mode === 'confirm' && isMouse(state.candidate) ? h('div', { class: 'srow__sub hk__warn', text: MOUSE_WARNING }) : null,
      state.message ? h('div', { class: 'hk__msg', id: 'hk-msg', text: state.message }) : null,
      state.mode === 'confirm'
        ? h('button', {
          class: 'btn hk-ctrl hk__save', type: 'button', id: 'hk-save', text: 'Сохранить',
          on: { click: () => { const c = state.candidate; detach(); save(c); } },
        })
        : null,
    );
  }

  render();
  return root;
}
