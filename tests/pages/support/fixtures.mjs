// fixtures.mjs: engine records for the scripted engine (shaped as the real engine sends them),
// and a history file generator for the real engine, dated relative to today.
import { localDate } from '../../../pages/shared/format.js';

export function heatmapDays(today = new Date()) {
  // 13 weeks starting on a Monday, ending in the current week.
  const end = new Date(today.getFullYear(), today.getMonth(), today.getDate());
  const monday = new Date(end);
  monday.setDate(end.getDate() - ((end.getDay() + 6) % 7) - 12 * 7);
  const days = [];
  for (let d = new Date(monday); days.length < 91; d.setDate(d.getDate() + 1)) {
    const i = days.length;
    const count = d > end ? 0 : (i * 7) % 5 === 0 ? 0 : (i * 3) % 9;
    days.push({ date: localDate(d), count, level: Math.min(4, Math.ceil(count / 2)) });
  }
  return days;
}

export function overview(overrides = {}) {
  const base = {
    version: '0.5.0',
    status: { ready: true, privacy: 'local' },
    stats: { today: 3, streak: 5, avg_latency_s: 1.2 },
    insights: {
      total_words: 1234567,
      total_dictations: 412,
      active_days: 22,
      current_streak: 5,
      longest_streak: 11,
      heatmap: { weeks: 13, max: 8, days: heatmapDays() },
    },
    speed: { voice_wpm: 142.4, typing_wpm: 40, multiplier: 3.6, time_saved_min: 135 },
    recent: [],
    quick: { cleaning_mode: 'baseline', strict_local: false, paused: false, asr_ready: true },
    glossary: { terms: ['Kubernetes', 'PostgreSQL', 'Quillory'], more: 7, enabled: true, hits: 21 },
    eval: { enabled: false },
    milestone: null,
  };
  return deepMerge(base, overrides);
}

export function settings(dictation = {}) {
  return {
    general: { sounds: true, log_to_file: true, autostart: null, theme: 'system', typing_wpm: 40 },
    dictation: {
      model: 'large-v3-turbo',
      language: 'ru',
      hotkey: 'caps lock',
      cancel: 'esc',
      paste_last: 'alt+shift+z',
      paste_raw: 'alt+shift+x',
      command_modifier: 'ctrl',
      handsfree: true,
      send_enter: false,
      ...dictation,
    },
  };
}

function deepMerge(base, over) {
  const out = { ...base };
  for (const [k, v] of Object.entries(over)) {
    out[k] = v && typeof v === 'object' && !Array.isArray(v) && base[k] && typeof base[k] === 'object' ? deepMerge(base[k], v) : v;
  }
  return out;
}

/** Feed entries as `get:history` gives them: newest first. */
export function feedEntries(today = new Date()) {
  const day = (n) => localDate(new Date(today.getFullYear(), today.getMonth(), today.getDate() - n));
  return [
    { id: 'a1b2c3d4e5f6', date: day(0), time: '14:32', app: 'Telegram — Рабочий чат', status: 'done', mode: 'baseline', raw_text: 'ну короче созвон в пять', cleaned_text: 'Созвон в пять.', words: 3, has_audio: true },
    { id: 'b2c3d4e5f6a1', date: day(0), time: '11:05', app: 'Visual Studio Code', status: 'error', mode: 'raw', raw_text: 'Запусти тесты', cleaned_text: 'Запусти тесты', words: 2, has_audio: false },
    { id: 'c3d4e5f6a1b2', date: day(1), time: '18:47', app: '', status: 'cancel', mode: 'baseline', raw_text: '', cleaned_text: '', words: 0, has_audio: false },
    { id: 'd4e5f6a1b2c3', date: day(9), time: '09:12', app: 'Почта — черновик письма с очень длинным заголовком окна', status: 'inserted?', mode: 'normal', raw_text: 'добрый день коллеги направляю отчёт', cleaned_text: 'Добрый день, коллеги! Направляю отчёт <b>за квартал</b> & план.', words: 8, has_audio: true },
  ];
}

/** History lines for the real engine: `perDay` dictations on each of the given days back. */
export function historyLines(daysBack, today = new Date()) {
  const lines = [];
  let n = 0;
  for (const back of [...daysBack].sort((a, b) => b - a)) {
    const date = new Date(today.getFullYear(), today.getMonth(), today.getDate() - back);
    const count = 1 + (back % 3);
    for (let i = 0; i < count; i++) {
      n += 1;
      const ts = new Date(date.getFullYear(), date.getMonth(), date.getDate(), 9 + i, 5 * n % 60, 7);
      const words = ['созвон', 'в', 'пять', 'отчёт', 'готов', 'отправляю', 'коллегам', 'завтра'].slice(0, 2 + (n % 6));
      const raw = words.join(' ');
      lines.push({
        raw_text: raw,
        cleaned_text: n % 4 === 0 ? null : `${raw[0].toUpperCase()}${raw.slice(1)}.`,
        mode: 'baseline',
        target_window_title: n % 2 ? 'Telegram' : 'Блокнот — заметки',
        status: n % 7 === 0 ? 'failed' : 'inserted',
        latency_ms: { asr: 300 + n, clean: 20, insert: 80, total: 700 + 37 * n },
        speech_ms: 1500 + 100 * (n % 5),
        ts: isoLocal(ts),
        id: n.toString(16).padStart(12, '0'),
        audio_file: '',
      });
    }
  }
  return lines;
}

function isoLocal(d) {
  const pad = (v) => String(v).padStart(2, '0');
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  const abs = Math.abs(off);
  return `${localDate(d)}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}
