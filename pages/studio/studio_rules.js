// studio_rules.js: the studio page's pure rules.

import { decimalComma, plural } from '../shared/format.js';

/** A pasted path without blanks around it and without the quotes a file manager adds. */
export function cleanPath(text) {
  let s = String(text ?? '').trim();
  if (s.length >= 2 && s.startsWith('"') && s.endsWith('"')) s = s.slice(1, -1).trim();
  return s;
}

/** Seconds as minutes:seconds, minutes not carried into hours. */
export function stamp(seconds) {
  const t = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${String(Math.floor(t / 60)).padStart(2, '0')}:${String(t % 60).padStart(2, '0')}`;
}

export function batchSuffix(queue) {
  return queue && Number(queue.total) > 1 ? ` · файл ${queue.index} из ${queue.total}` : '';
}

/** The speaker count sent: 0 unless diarizing; else the leading whole number when above 0. */
export function speakerCount(diarize, text) {
  if (!diarize) return 0;
  const m = /^\s*(\d+)/.exec(String(text ?? ''));
  const n = m ? Number.parseInt(m[1], 10) : 0;
  return n > 0 ? n : 0;
}

export function speakerLabel(n, names = {}) {
  const name = names?.[String(n)] ?? names?.[n];
  return typeof name === 'string' && name.trim() ? name : `Спикер ${Number(n) + 1}`;
}

export function baseName(name) {
  const s = String(name ?? '');
  const dot = s.lastIndexOf('.');
  const stem = dot > 0 ? s.slice(0, dot) : s;
  return stem || 'transcript';
}

/**
 * The whole name table sent when one speaker is renamed: `speaker` gets `text`, every other
 * speaker keeps its custom name, and empty names are left out (an empty text removes one).
 */
export function renamedTable(speakers, names, speaker, text) {
  const table = {};
  for (const n of speakers) {
    const name = String(Number(n) === Number(speaker) ? text : names?.[String(n)] ?? '').trim();
    if (name) table[String(n)] = name;
  }
  return table;
}

/** A speaker's custom name, or "" when unnamed. */
export function customName(n, names = {}) {
  const name = names?.[String(n)];
  return typeof name === 'string' ? name.trim() : '';
}

/** The summary line of a done state. */
export function doneLine(s) {
  const n = s.segments ?? '?';
  let line = `Готово: ${n} ${n === '?' ? 'сегментов' : plural(n, 'segments')} · `;
  if (s.duration !== undefined && s.duration !== null) line += `${Math.round(Number(s.duration))} с аудио`;
  if (s.elapsed !== undefined && s.elapsed !== null) line += ` · ${decimalComma(Number(s.elapsed).toFixed(1))} с обработки`;
  return line;
}

/** The protocol's sections that have content: [{title, paragraph} | {title, items}]. */
export function protocolSections(p) {
  const list = (v) => (Array.isArray(v) ? v.map((x) => String(x ?? '')).filter((x) => x.trim()) : []);
  const summary = String(p?.summary ?? '').trim();
  const points = list(p?.key_points);
  const tasks = list(p?.action_items);
  const out = [];
  if (summary) out.push({ title: 'Кратко', paragraph: summary });
  if (points.length) out.push({ title: 'Тезисы', items: points });
  if (tasks.length) out.push({ title: 'Задачи', items: tasks });
  return out;
}

/**
 * What a failed request tells the user: an error reply carries the engine's own text; the
 * client's failures (time-out, no connection) mean the engine is out of reach.
 */
export function failureText(err) {
  const text = err instanceof Error ? err.message : String(err ?? '');
  return text && !/^ipc /.test(text) ? text : 'нет связи с ядром';
}
