// editor.js: the studio's segment editor: speaker name fields, one row per segment (time,
// speaker choice, text), and the edits collected for saving.
import { byId, h, replaceChildren } from '../shared/dom.js';
import { speakerLabel, stamp } from './studio_rules.js';

const list = () => byId('st-editor-list');
let speakers = [];
let names = {};
let dirty = false;

export const isDirty = () => dirty;
export const markClean = () => (dirty = false);

/** After a save: what the editor shows is now the engine's. */
export function markSaved() {
  dirty = false;
  for (const row of list().querySelectorAll('.st-edit-row')) if (row.dataset.speaker !== undefined) row.dataset.orig = row.dataset.speaker;
  for (const f of byId('st-editor-spk').querySelectorAll('input')) f.dataset.orig = f.value;
}

function pickLabel(value) {
  return value === '' ? '—' : speakerLabel(Number(value), names);
}

/** A speaker's name field; `orig` remembers what it was filled with, to tell the user's edits. */
function nameField(n) {
  const label = speakerLabel(n, names);
  const f = h('input', { class: 'st-spk-name', type: 'text', placeholder: `Спикер ${n + 1}`, dataset: { speaker: String(n), orig: label } });
  f.value = label;
  return f;
}

const speakerValue = (sg) => (sg?.speaker === null || sg?.speaker === undefined ? '' : String(sg.speaker));

// Rows are built in blocks as they near the visible part of the list: a block not built yet is
// one placeholder of about its height, and its segments stay data until then.
const BLOCK = 50;
const ROW_HEIGHT = 40;
let blocks = []; // {segs, rows (built) | null, holder (placeholder) | null}
let proto = null;
let watcher = null;

function buildRow(sg, index) {
  const row = proto.cloneNode(true);
  row.dataset.i = String(sg.i ?? index);
  row.firstChild.textContent = stamp(sg.start);
  row.lastChild.value = sg.text ?? '';
  if (speakers.length) {
    const value = speakerValue(sg);
    row.dataset.speaker = value;
    row.dataset.orig = value;
    row.children[1].textContent = pickLabel(value);
  }
  return row;
}

function buildBlock(block, start) {
  const t0 = performance.now();
  block.rows = block.segs.map((sg, k) => buildRow(sg, start + k));
  if (block.holder) {
    watcher.unobserve(block.holder);
    block.holder.replaceWith(...block.rows);
    block.holder = null;
  }
  performance.measure('studio editor block', { start: t0 });
  return block.rows;
}

/**
 * Fills the editor from a `get:studio_result` answer. Long transcripts are the common case: a
 * row is a clone of one built row, rows are built a block at a time as they come near view,
 * and the speaker choice starts as a light button that becomes a real choice list when used
 * (a list per row would triple the time to draw them).
 */
export function fillEditor(res) {
  speakers = res.diarized ? (res.speakers ?? []) : [];
  names = res.speaker_names ?? {};
  dirty = false;
  replaceChildren(byId('st-editor-spk'), speakers.length ? [h('span', { class: 'st-muted', text: 'Спикеры:' }), speakers.map(nameField)] : []);
  watcher?.disconnect();
  blocks = [];
  const segs = res.segments ?? [];
  if (!segs.length) {
    replaceChildren(list(), h('div', { class: 'st-muted', text: 'нет сегментов' }));
    return;
  }
  proto = h('div', { class: 'st-edit-row' }, h('span', { class: 'st-seg__time' }),
    speakers.length ? h('button', { class: 'st-edit-spk st-edit-pick', type: 'button', 'aria-haspopup': 'listbox', title: 'Спикер сегмента' }) : null,
    h('textarea', { class: 'st-edit-text', rows: '1' }));
  watcher = new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      const n = Number(e.target.dataset.block);
      if (blocks[n]?.holder === e.target) buildBlock(blocks[n], n * BLOCK);
    }
  }, { root: list(), rootMargin: '800px 0px' });
  const frag = document.createDocumentFragment();
  for (let start = 0; start < segs.length; start += BLOCK) {
    const block = { segs: segs.slice(start, start + BLOCK), rows: null, holder: null };
    const n = blocks.push(block) - 1;
    if (n === 0) {
      frag.append(...buildBlock(block, 0));
    } else {
      block.holder = h('div', { class: 'st-edit-later', dataset: { block: String(n) }, style: `height:${block.segs.length * ROW_HEIGHT}px` });
      frag.append(block.holder);
    }
  }
  replaceChildren(list(), frag);
  for (const b of blocks) if (b.holder) watcher.observe(b.holder);
}

/**
 * Takes a rename or a merge made outside the editor into it without losing what the user
 * typed: names and speaker choices the user has not changed follow `res`, the rest stay.
 */
export function refreshSpeakers(res) {
  if (!speakers.length) return;
  speakers = res.diarized ? (res.speakers ?? []) : [];
  names = res.speaker_names ?? {};
  const box = byId('st-editor-spk');
  const fields = new Map([...box.querySelectorAll('input')].map((f) => [f.dataset.speaker, f]));
  replaceChildren(box, speakers.length ? [h('span', { class: 'st-muted', text: 'Спикеры:' }), speakers.map((n) => {
    const f = fields.get(String(n));
    if (!f) return nameField(n);
    const label = speakerLabel(n, names);
    if (f.value === f.dataset.orig) f.value = label;
    f.dataset.orig = label;
    return f;
  })] : []);
  const segs = new Map((res.segments ?? []).map((sg, k) => [String(sg.i ?? k), sg]));
  blocks.forEach((b, n) => {
    if (!b.rows) b.segs = b.segs.map((sg, k) => segs.get(String(sg.i ?? n * BLOCK + k)) ?? sg);
  });
  for (const row of list().querySelectorAll('.st-edit-row')) {
    if (row.dataset.speaker === undefined) continue;
    if (row.dataset.speaker === row.dataset.orig && segs.has(row.dataset.i)) {
      row.dataset.speaker = speakerValue(segs.get(row.dataset.i));
      row.dataset.orig = row.dataset.speaker;
    }
    row.children[1].replaceWith(h('button', {
      class: 'st-edit-spk st-edit-pick', type: 'button', 'aria-haspopup': 'listbox', title: 'Спикер сегмента', text: pickLabel(row.dataset.speaker),
    }));
  }
}

/** Turns a row's speaker button into the choice list, open. */
function openPick(button) {
  const row = button.closest('.st-edit-row');
  const pick = h('select', { class: 'st-edit-spk', 'aria-label': 'Спикер сегмента' }, h('option', { value: '', text: '—' }),
    speakers.map((n) => h('option', { value: String(n), text: speakerLabel(n, names) })));
  pick.value = row.dataset.speaker ?? '';
  button.replaceWith(pick);
  pick.focus();
  try {
    pick.showPicker();
  } catch { /* focused; the keyboard opens it */ }
}

/** The edits of the open editor: {segments, speaker_names}. */
export function collectEdits() {
  const segments = blocks.flatMap((b, n) => (b.rows ? b.rows.map((row) => {
    const entry = { i: Number(row.dataset.i), text: row.querySelector('textarea').value };
    if (row.dataset.speaker !== undefined) entry.speaker = row.dataset.speaker === '' ? null : Number(row.dataset.speaker);
    return entry;
  }) : b.segs.map((sg, k) => {
    const entry = { i: Number(sg.i ?? n * BLOCK + k), text: sg.text ?? '' };
    if (speakers.length) entry.speaker = sg.speaker === undefined ? null : sg.speaker;
    return entry;
  })));
  const speaker_names = {};
  for (const f of byId('st-editor-spk').querySelectorAll('input')) if (f.value.trim()) speaker_names[f.dataset.speaker] = f.value.trim();
  return { segments, speaker_names };
}

export function wireEditor() {
  const editor = byId('st-editor');
  editor.addEventListener('input', () => (dirty = true));
  editor.addEventListener('change', (e) => {
    dirty = true;
    const pick = e.target;
    if (pick instanceof HTMLSelectElement && pick.classList.contains('st-edit-spk')) pick.closest('.st-edit-row').dataset.speaker = pick.value;
  });
  list().addEventListener('click', (e) => {
    const button = e.target instanceof Element ? e.target.closest('.st-edit-pick') : null;
    if (button) openPick(button);
  });
  list().addEventListener('keydown', (e) => {
    if (!(e.target instanceof Element) || !e.target.classList.contains('st-edit-pick')) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      openPick(e.target);
    }
  });
}
