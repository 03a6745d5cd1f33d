// format.js: pure text helpers of the pages (numbers, Russian plurals, key names, dates).
// No DOM; every function is tested under node --test.

export const NARROW_NBSP = '\u202F';

/** Groups of three digits from the right separated by U+202F; the number rounded first. */
export function groupDigits(n) {
  const value = Math.round(Number(n) || 0);
  const digits = String(Math.abs(value));
  const grouped = digits.replace(/\B(?=(\d{3})+(?!\d))/g, NARROW_NBSP);
  return value < 0 ? `-${grouped}` : grouped;
}

/**
 * The Russian form of a noun for the count n: `one` for 1, 21, 101…, `few` for 2–4, 22–24…,
 * `many` for 0, 5–20, 25…; a fractional count takes `few`, the genitive singular ("0,5 минуты").
 */
export function pluralRu(n, one, few, many) {
  const x = Math.abs(Number(n) || 0);
  if (!Number.isInteger(x)) return few;
  const r = x % 100;
  const d = r % 10;
  if (r >= 11 && r <= 14) return many;
  if (d === 1) return one;
  if (d >= 2 && d <= 4) return few;
  return many;
}

/** The count with a decimal comma and its noun: countRu(2, 'файл', 'файла', 'файлов') -> "2 файла". */
export function countRu(n, one, few, many) {
  return `${decimalComma(n)} ${pluralRu(n, one, few, many)}`;
}

const PLURALS = {
  dictations: ['диктовка', 'диктовки', 'диктовок'],
  days: ['день', 'дня', 'дней'],
  times: ['раз', 'раза', 'раз'],
  segments: ['сегмент', 'сегмента', 'сегментов'],
  terms: ['термин', 'термина', 'терминов'],
  files: ['файл', 'файла', 'файлов'],
  words: ['слово', 'слова', 'слов'],
};

/** The Russian word of `family` (a key of PLURALS: "dictations", "days", "terms"…) for the number n. */
export function plural(n, family) {
  return pluralRu(n, ...PLURALS[family]);
}

/** A number as text with a decimal comma: 1.2 -> "1,2". */
export function decimalComma(x) {
  return String(x).replace('.', ',');
}

// Grammatical number and gender of the head nouns that provisioning labels use.
const HEAD_NOUNS = { модель: 'f', модели: 'pl', движок: 'm', 'gpu-движок': 'm', пак: 'm' };

/**
 * Words agreeing with a label ("модель распознавания", "GPU-движок", "модели … спикеров"):
 * {ready: "готова", failed: "не догрузилась"}; a label without a known noun reads as masculine.
 */
export function agreeing(label) {
  const words = String(label ?? '').toLowerCase().split(/\s+/);
  const kind = words.map((w) => HEAD_NOUNS[w]).find(Boolean) ?? 'm';
  return {
    m: { ready: 'готов', failed: 'не догрузился' },
    f: { ready: 'готова', failed: 'не догрузилась' },
    pl: { ready: 'готовы', failed: 'не догрузились' },
  }[kind];
}

/** Saved time: rounded minutes below 60 as "N мин", else "H ч" and, when not 0, " M м". */
export function savedTime(minutes) {
  const total = Math.round(Number(minutes) || 0);
  if (total < 60) return `${total} мин`;
  const hours = Math.floor(total / 60);
  const rest = total % 60;
  return rest ? `${hours} ч ${rest} м` : `${hours} ч`;
}

/** Bytes as rounded megabytes: 25_000_000 -> "25 МБ". */
export function megabytes(bytes) {
  return `${Math.round((Number(bytes) || 0) / 1000000)} МБ`;
}

const KEY_WORDS = { alt: 'Alt', shift: 'Shift', ctrl: 'Ctrl', control: 'Ctrl', cmd: 'Cmd', esc: 'Esc', win: 'Win' };

/** What every page says where the engine reports that its global hotkeys cannot work. */
export const HOTKEYS_UNAVAILABLE = 'Глобальные горячие клавиши на этой системе недоступны';

// Where each system lets the user check a microphone; an unknown system reads as Windows,
// the one the engine's older replies came from.
const MIC_ADVICE = {
  windows: {
    none: 'проверьте подключение и доступ к микрофону в параметрах Windows.',
    closed: 'проверьте доступ к микрофону в параметрах Windows и не занят ли он другим приложением.',
  },
  linux: {
    none: 'проверьте, что микрофон подключён и виден звуковой системе (PulseAudio или PipeWire, например в pavucontrol).',
    closed: 'проверьте, что он не выключен в звуковой системе (PulseAudio или PipeWire) и не занят другим приложением.',
  },
  macos: {
    none: 'проверьте подключение в Системных настройках → Звук → Вход.',
    closed: 'разрешите Quillory доступ в Системных настройках → Конфиденциальность и безопасность → Микрофон.',
  },
};

/**
 * The one microphone message of a page, or null: none once the monitor opened one; "not
 * found" when the engine lists no device; "could not open" when it lists some (or has not
 * answered yet) and the monitor opened none. `os` is the engine's "windows" | "linux" | "macos".
 */
export function micMessage({ devices, opened, os }) {
  const advice = MIC_ADVICE[os] ?? MIC_ADVICE.windows;
  if (opened === true) return null;
  if (Array.isArray(devices) && devices.length === 0) return `Микрофоны не найдены — ${advice.none}`;
  if (opened === false) return `Не удалось открыть ни один микрофон — ${advice.closed}`;
  return null;
}

/** The mouse push-to-talk texts by their names for people. */
export const MOUSE_NAMES = Object.freeze({
  'mouse:middle': 'Средняя кнопка мыши',
  'mouse:x': 'Кнопка мыши «Назад» (X1)',
  'mouse:x2': 'Кнопка мыши «Вперёд» (X2)',
});

/**
 * A hotkey text for people, the one form every page shows: "ctrl+shift+space" ->
 * "Ctrl+Shift+Space", "left ctrl" -> "Left Ctrl", "caps lock" -> "CapsLock"; a mouse text by its
 * name (an unknown one unchanged).
 */
export function keyName(text) {
  const t = String(text ?? '').trim();
  if (!t) return '';
  if (t.startsWith('mouse:')) return MOUSE_NAMES[t] ?? t;
  const word = (w) => KEY_WORDS[w.toLowerCase()] ?? w[0].toUpperCase() + w.slice(1);
  return t
    .split('+')
    .map((part) => {
      const p = part.trim();
      if (/^caps ?lock$/i.test(p)) return 'CapsLock';
      return p.split(/\s+/).filter(Boolean).map(word).join(' ');
    })
    .join('+');
}

/** "YYYY-MM-DD" of a Date in the computer's local calendar. */
export function localDate(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

const MONTHS_GENITIVE = [
  'января', 'февраля', 'марта', 'апреля', 'мая', 'июня',
  'июля', 'августа', 'сентября', 'октября', 'ноября', 'декабря',
];

/**
 * The day heading of a history date ("YYYY-MM-DD"), `now` giving today in the local calendar:
 * "Без даты", "Сегодня", "Вчера", or "5 марта 2025"; a date that does not split into three
 * non-zero numbers is shown as it is.
 */
export function dayHeading(date, now = new Date()) {
  const text = String(date ?? '');
  if (!text) return 'Без даты';
  if (text === localDate(now)) return 'Сегодня';
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (text === localDate(yesterday)) return 'Вчера';
  const parts = text.split('-');
  const [y, m, d] = parts.map((p) => (/^\d+$/.test(p) ? Number(p) : 0));
  if (parts.length !== 3 || !y || !m || !d || m > 12) return text;
  return `${d} ${MONTHS_GENITIVE[m - 1]} ${y}`;
}
