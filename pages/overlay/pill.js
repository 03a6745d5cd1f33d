// pill.js: the overlay's dictation pill and the controller that draws it.
//
// `PillController` draws whatever the latest state says and holds the final states for fixed
// times (`done` 900 ms, `cancel` 700 ms, `error` 3600 ms): an `idle` during a hold is deferred
// to its end, any other state replaces the held pill at once. Every state change builds a new
// pill (so its entry animation plays); a level change only resizes the bars of the wave.
import { h } from '../shared/dom.js';

export const PILL_STATES = Object.freeze({
  listen: { accent: '#1FD8B4', glyph: 'wave', privacy: 'local', label: 'Слушаю' },
  recognize: { accent: '#46E6C6', glyph: 'shimmer', privacy: 'local', label: 'Распознаю' },
  clean: { accent: '#F5B14C', glyph: 'spark', privacy: 'local', label: 'Чищу' },
  insert: { accent: '#1FD8B4', glyph: 'insert', privacy: 'local', label: 'Вставляю' },
  done: { accent: '#2FCB7E', glyph: 'check', privacy: 'local', label: 'Готово' },
  error: { accent: '#F2545B', glyph: 'cross', privacy: 'local', label: 'Ошибка' },
  cancel: { accent: '#6E7891', glyph: 'fade', privacy: 'local', label: 'Отменено' },
  cmdLocal: { accent: '#2FCB7E', glyph: 'wave', privacy: 'local', label: 'Команда · локально' },
  cmdCloud: { accent: '#4C7DFF', glyph: 'wave', privacy: 'cloud', label: 'Команда · ОБЛАКО' },
});

export const HOLD_MS = Object.freeze({ done: 900, cancel: 700, error: 3600 });

const PRIVACY = Object.freeze({
  local: { color: '#2FCB7E', word: 'локально' },
  cloud: { color: '#4C7DFF', word: 'облако' },
});

/** Bar height factor by distance from the centre bar (0 to 6). */
export const WAVE_PROFILE = Object.freeze([1, 0.9, 0.74, 0.58, 0.44, 0.32, 0.24]);
const WAVE_BARS = 13;
const WAVE_CENTRE = 6;


/** The level factor of the wave: 1 without a level, else 0.55 + 0.9 × level. */
export function levelFactor(level) {
  return level === null || level === undefined ? 1 : 0.55 + 0.9 * level;
}

// Each bar's height is max(4px, 16px × its profile value × the wave's factor), computed by
// the style sheet from --p (per bar) and --f (per wave): a level change is one style write.
function buildWave(level) {
  const bars = [];
  for (let i = 0; i < WAVE_BARS; i++) {
    const d = Math.abs(i - WAVE_CENTRE);
    bars.push(
      h('i', {
        class: 'pill__bar',
        style: {
          '--p': String(WAVE_PROFILE[d]),
          'animation-duration': `${620 + 120 * (d % 4)}ms`,
          'animation-delay': `${55 * d}ms`,
        },
      }),
    );
  }
  return h('span', { class: 'pill__wave', style: { '--f': String(levelFactor(level)) } }, bars);
}

function buildGlyph(glyph, level) {
  switch (glyph) {
    case 'wave':
      return buildWave(level);
    case 'shimmer':
      return h('span', { class: 'pill__shimmer' }, h('i', { class: 'pill__shimmer-bar' }));
    case 'spark':
      return h('span', { class: 'pill__spark' });
    case 'insert':
      return h('span', { class: 'pill__insert' }, h('i', { class: 'pill__insert-tri' }), h('i', { class: 'pill__insert-bar' }));
    case 'check':
      return h('span', { class: 'pill__check' }, h('i'));
    case 'cross':
      return h('span', { class: 'pill__cross' }, h('i'), h('i'));
    case 'fade':
      return h('span', { class: 'pill__dots' }, h('i'), h('i'), h('i'));
    default:
      return null;
  }
}

/** The pill element of a state in the table; `label` (non-empty) replaces the table's word. */
export function buildPill(state, variant, level, label) {
  const spec = PILL_STATES[state];
  const compact = variant === 'A2';
  const privacy = PRIVACY[spec.privacy];
  const dot = h('span', { class: 'pill__dot', style: { '--priv': privacy.color } });
  const classes = ['pill', 'pill-pop', compact ? 'pill--a2' : 'pill--a', `pill--${spec.privacy}`, `pill--${state}`];
  const pill = h('div', { class: classes, style: { '--accent': spec.accent }, role: 'status' });
  if (compact) {
    pill.append(h('span', { class: 'pill__priv' }, dot), buildGlyph(spec.glyph, level));
    return pill;
  }
  pill.append(
    h('span', { class: 'pill__priv' }, dot, h('span', { class: 'pill__priv-word', text: privacy.word })),
    h('span', { class: 'pill__sep' }),
    buildGlyph(spec.glyph, level),
    h('span', { class: 'pill__label', text: label ? label : spec.label }),
  );
  return pill;
}

export class PillController {
  constructor(root, { now = () => Date.now() } = {}) {
    this.root = root;
    this.state = 'idle';
    this.variant = 'A';
    this.level = null;
    this.label = null;
    this._hideTimer = null;
    this._holdUntil = 0;
    this._now = now;
    this._wave = null; // the wave on display, if any
    this._levelFrame = null; // the frame that writes the latest level, when one is pending
  }

  /** Takes any of `state`, `variant`, `level`, `label` (see the module's header). */
  set({ state, variant, level, label } = {}) {
    if (variant) this.variant = variant;
    if (level !== undefined && level !== null) this.level = level;
    if (state === undefined || state === null) {
      this._applyLevel();
      return;
    }
    this.label = label ?? null;
    const now = this._now();
    if (state === 'idle' && this._holdUntil && now < this._holdUntil) {
      clearTimeout(this._hideTimer);
      this._hideTimer = setTimeout(() => this._hide(), this._holdUntil - now);
      return;
    }
    clearTimeout(this._hideTimer);
    this._hideTimer = null;
    this.state = state;
    const hold = HOLD_MS[state];
    if (hold) {
      this._holdUntil = now + hold;
      this._hideTimer = setTimeout(() => this._hide(), hold);
    } else {
      this._holdUntil = 0;
    }
    this.render();
  }

  render() {
    this.root.replaceChildren();
    this._wave = null;
    if (!Object.hasOwn(PILL_STATES, this.state)) return;
    this.root.append(buildPill(this.state, this.variant, this.level, this.label));
    this._wave = this.root.querySelector('.pill__wave');
  }

  _hide() {
    clearTimeout(this._hideTimer);
    this._hideTimer = null;
    this._holdUntil = 0;
    this.state = 'idle';
    this.render();
  }

  _applyLevel() {
    // Level pushes come with every audio block, faster than frames: the wave's factor is
    // written once per frame, from the latest level.
    if (!this._wave || this._levelFrame !== null) return;
    this._levelFrame = requestAnimationFrame(() => {
      this._levelFrame = null;
      if (this._wave) this._wave.style.setProperty('--f', String(levelFactor(this.level)));
    });
  }
}

const DEMO_STEPS = ['listen', 'recognize', 'clean', 'insert', 'done'];
const DEMO_STEP_MS = 1150;
const DEMO_IDLE_AFTER_DONE_MS = 1400;
const DEMO_PAUSE_MS = 700;

/** The demo loop of the debug parameter `demo=1`; returns the function that stops it. */
export function runDemo(pill) {
  let timer = null;
  let stopped = false;
  const at = (ms, fn) => {
    timer = setTimeout(() => {
      if (!stopped) fn();
    }, ms);
  };
  const step = (i) => {
    pill.set({ state: DEMO_STEPS[i] });
    if (i + 1 < DEMO_STEPS.length) at(DEMO_STEP_MS, () => step(i + 1));
    else at(DEMO_IDLE_AFTER_DONE_MS, () => {
      pill.set({ state: 'idle' });
      at(DEMO_PAUSE_MS, () => step(0));
    });
  };
  step(0);
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}
