// studio_rules.js: the studio page's pure rules.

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
