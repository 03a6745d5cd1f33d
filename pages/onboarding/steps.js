// steps.js: the onboarding's pure rules: the runtime progress label, the smoothed level, the
// hotkey check's states and the dictated-term list.

import { agreeing } from '../shared/format.js';

export const DICTATION_STATES = new Set(['listen', 'recognize', 'clean', 'insert', 'done']);

export function runtimeLabel(status) {
  if (!status) return '';
  const s = status.label || 'GPU-движок';
  const cap = s.charAt(0).toUpperCase() + s.slice(1);
  const pct = Math.round(Number(status.pct) || 0);
  switch (status.state) {
    case 'checking': return `Проверяю ${s}…`;
    case 'downloading': return `Загружаю ${s}… ${pct}%`;
    case 'done': return `${cap} ${agreeing(s).ready}.`;
    case 'error': return `${cap} ${agreeing(s).failed} — нужен интернет (можно продолжить).`;
    default: return '';
  }
}

/** Instant rise, slow fall. */
export function smoothLevel(previous, level) {
  const v = Math.min(1, Math.max(0, Number(level) || 0));
  return v > previous ? v : 0.82 * previous + 0.18 * v;
}

/** The dictated terms with (variant, canonical) put first, one entry per lower-cased variant. */
export function addTerm(terms, variant, canonical) {
  const v = variant.toLowerCase();
  return [{ variant: v, canonical }, ...terms.filter((t) => t.variant !== v)];
}
