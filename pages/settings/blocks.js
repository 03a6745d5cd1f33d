// blocks.js: the settings tabs' building blocks: cards, rows, switches, segmented choices,
// selects, inputs, and the confirm and prompt dialogs.
import { h } from '../shared/dom.js';

export function card(children, { accent = false, id } = {}) {
  return h('section', { class: ['scard', accent && 'scard--accent'], id }, children);
}

/** A row: name, optional sub-line, control at the right. */
export function row(name, sub, control, { id } = {}) {
  return h('div', { class: 'srow', id },
    h('div', { class: 'srow__text' },
      h('div', { class: 'srow__name', text: name }),
      sub ? h('div', { class: 'srow__sub', text: sub }) : null),
    control);
}

/** A read-only value row ("—" for an empty value). */
export function valueRow(name, value, { id } = {}) {
  const text = value === null || value === undefined || value === '' ? '—' : String(value);
  return row(name, null, h('div', { class: 'srow__val', id, text }));
}

function keyActivate(el, fn) {
  el.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    fn();
  });
}

/** A switch rendered `on`; a click calls toggle(!on). */
export function switchEl(label, on, toggle, { disabled = false, id } = {}) {
  const el = h('div', {
    class: ['switch', on && 'is-on', disabled && 'is-disabled'],
    role: 'switch', 'aria-checked': on ? 'true' : 'false', 'aria-label': label,
    'aria-disabled': disabled ? 'true' : null, tabindex: disabled ? null : '0', id,
  }, h('span', { class: 'switch__knob' }));
  if (!disabled) {
    el.addEventListener('click', () => toggle(!on));
    keyActivate(el, () => toggle(!on));
  }
  return el;
}

export function switchRow(name, sub, on, toggle, options = {}) {
  return row(name, sub, switchEl(name, on, toggle, options));
}

/** A segmented choice of [value, label] pairs. */
export function seg(options, current, pick, { id } = {}) {
  return h('div', { class: 'seg', role: 'radiogroup', id },
    options.map(([value, label]) => {
      const active = value === current;
      const opt = h('div', {
        class: ['seg__opt', active && 'is-active'], role: 'radio', 'aria-checked': active ? 'true' : 'false',
        tabindex: '0', dataset: { value }, text: label,
      });
      opt.addEventListener('click', () => pick(value));
      keyActivate(opt, () => pick(value));
      return opt;
    }));
}

/**
 * A select of [value, label] pairs; the one equal to `current` is selected. A current value
 * outside the options is shown by a disabled entry `unknown(current)` when that is given, so it
 * is never mistaken for the first option.
 */
export function select(options, current, pick, { id, label, unknown } = {}) {
  const el = h('select', { class: 'sel', id, 'aria-label': label });
  let any = false;
  const known = options.some(([value]) => value === current);
  if (!known && unknown && current !== undefined && current !== null && current !== '') {
    const o = h('option', { value: String(current), disabled: true, class: 'sel__unknown', text: unknown(current) });
    o.selected = true;
    el.append(o);
    any = true;
  }
  for (const [value, text] of options) {
    const o = h('option', { value, text });
    if (value === current) {
      o.selected = true;
      any = true;
    }
    el.append(o);
  }
  if (!any && options.length) el.selectedIndex = 0;
  el.addEventListener('change', () => pick(el.value));
  return el;
}

/** A one-line field at least as wide as its placeholder (its line wraps rather than cutting it). */
export function textInput(placeholder, { id, value = '' } = {}) {
  const el = h('input', { class: 'gl-in', type: 'text', placeholder, id, style: { '--ph': `${[...placeholder].length}ch` } });
  el.value = value;
  return el;
}

export function textArea(placeholder, { id, rows = 4 } = {}) {
  return h('textarea', { class: 'gl-ta', placeholder, id, rows: String(rows) });
}

export function btn(text, onClick, { ghost = true, danger = false, id, disabled = false } = {}) {
  return h('button', {
    class: ['btn', ghost && 'btn-ghost', danger && 'btn--danger'], type: 'button', id, disabled, text,
    on: { click: onClick },
  });
}

/**
 * The in-page dialog. kind "confirm" resolves true/false; kind "prompt" resolves the input's
 * text (untrimmed) or null.
 */
function dialog(kind, message, { initial = '', detail = '', ok = 'Ок', cancel = 'Отмена', danger = false } = {}) {
  return new Promise((resolve) => {
    const returnFocus = document.activeElement;
    const input = kind === 'prompt' ? h('input', { class: 'ql-modal__input', type: 'text' }) : null;
    if (input) input.value = initial;
    const cancelBtn = h('button', { class: 'ql-modal__btn', type: 'button', text: cancel });
    const okBtn = h('button', { class: ['ql-modal__btn', 'ql-modal__btn--primary', danger && 'ql-modal__btn--danger'], type: 'button', text: ok });
    const el = h('div', { class: 'ql-modal is-open settings-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': message },
      h('div', { class: 'ql-modal__backdrop' }),
      h('div', { class: 'ql-modal__card' },
        h('div', { class: 'ql-modal__title', text: message }),
        detail ? h('div', { class: 'ql-modal__sub', text: detail }) : null,
        input,
        h('div', { class: 'ql-modal__actions' }, cancelBtn, okBtn)));
    const focusables = [input, cancelBtn, okBtn].filter(Boolean);
    const close = (value) => {
      document.removeEventListener('keydown', onKey, true);
      el.remove();
      if (returnFocus && typeof returnFocus.focus === 'function' && document.contains(returnFocus)) returnFocus.focus();
      resolve(value);
    };
    const confirmValue = () => (kind === 'prompt' ? input.value : true);
    const cancelValue = kind === 'prompt' ? null : false;
    function onKey(e) {
      if (e.key === 'Escape') {
        e.stopPropagation();
        e.preventDefault();
        close(cancelValue);
      } else if (e.key === 'Enter' && (kind === 'confirm' || document.activeElement === input)) {
        e.preventDefault();
        e.stopPropagation();
        close(confirmValue());
      } else if (e.key === 'Tab') {
        e.preventDefault();
        const i = focusables.indexOf(document.activeElement);
        const next = e.shiftKey ? (i <= 0 ? focusables.length - 1 : i - 1) : (i + 1) % focusables.length;
        focusables[next].focus();
      }
    }
    el.querySelector('.ql-modal__backdrop').addEventListener('click', () => close(cancelValue));
    cancelBtn.addEventListener('click', () => close(cancelValue));
    okBtn.addEventListener('click', () => close(confirmValue()));
    document.addEventListener('keydown', onKey, true);
    document.body.append(el);
    if (input) {
      input.focus();
      input.select();
    } else {
      okBtn.focus();
    }
  });
}

export const confirmDialog = (message, options) => dialog('confirm', message, options);
export const promptDialog = (message, initial = '', options = {}) => dialog('prompt', message, { ...options, initial });
