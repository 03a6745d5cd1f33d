// tab_basic.js: the tabs "Основное" and "Диктовка" (the microphone and its meter, the
// recognition choices and the hotkey capture).
import { h } from '../shared/dom.js';
import { HOTKEYS_UNAVAILABLE } from '../shared/format.js';
import { applyTheme } from '../shared/theme.js';
import { card, confirmDialog, row, select, seg, switchRow, valueRow } from './blocks.js';
import { createCapture, displayHotkey } from './hotkey.js';

const THEMES = [['system', 'Системная'], ['dark', 'Тёмная'], ['light', 'Светлая']];
const THEME_WORDS = { system: 'системная', dark: 'тёмная', light: 'светлая' };
export const ASR_MODELS = ['large-v3-turbo', 'large-v3', 'medium', 'small', 'base'];
const LANGUAGES = [['ru', 'Русский'], ['en', 'English'], ['auto', 'Авто']];

/** The typing speed field's value as written, or null for anything outside 5..400. */
export function typingWpm(text) {
  const s = String(text ?? '').trim();
  if (!/^[+-]?\d/.test(s)) return null;
  const n = Number.parseInt(s, 10);
  return Number.isInteger(n) && n >= 5 && n <= 400 ? n : null;
}

export function buildGeneral(page) {
  const g = page.snapshot.general ?? {};
  const theme = g.theme || 'system';
  const wpm = h('input', { class: 'gl-in wpm', id: 'typing-wpm', type: 'number', min: '5', max: '400', step: '1' });
  wpm.value = String(g.typing_wpm ?? 40);
  wpm.addEventListener('change', () => {
    const n = typingWpm(wpm.value);
    if (n === null) {
      page.toast('введите 5–400');
      return;
    }
    page.setConfig('ui', 'typing_wpm', n);
  });
  const autostartKnown = g.autostart !== null && g.autostart !== undefined;
  return [
    card(row('Тема', 'оформление всех окон приложения', seg(THEMES, theme, (value) => {
      applyTheme(value);
      page.command('set_theme', { value }, `тема: ${THEME_WORDS[value]}`);
    }, { id: 'theme-seg' }))),
    card(row('Скорость печати (эталон)',
      'слов/мин — с чем дашборд сравнивает скорость вашей диктовки. Среднее значение ≈ 40 (печать пользователя приложение не измеряет).',
      wpm)),
    card(switchRow('Звуки', 'сигнал при готово/ошибке', Boolean(g.sounds), (v) => page.setConfig('feedback', 'sounds', v))),
    card(switchRow('Файл-лог', 'журнал для диагностики (без текста диктовок)', Boolean(g.log_to_file),
      (v) => page.setConfig('logging', 'to_file', v))),
    card(autostartKnown
      ? switchRow('Автозапуск', 'запускать при входе в Windows', Boolean(g.autostart),
        (v) => page.command('set_autostart', { value: v }, `автозапуск ${v ? 'включён' : 'выключен'}`))
      : switchRow('Автозапуск', 'доступно только в Windows', false, () => {}, { disabled: true })),
  ];
}

export function buildDictation(page) {
  const d = page.snapshot.dictation ?? {};
  const mic = card([
    h('div', { class: 'srow__name', text: 'Микрофон' }),
    h('div', { id: 'mic-slot', class: 'mic-slot' }),
    h('div', { class: 'srow__sub', text: 'Если приложение не слышит голос — выберите здесь нужное устройство ввода.' }),
    h('div', { class: 'mic-level', id: 'mic-level' }, h('div', { class: 'mic-level__fill', id: 'mic-level-fill' })),
    h('div', { class: 'srow__sub', text: 'Скажите что-нибудь — полоска реагирует на звук (проверка микрофона).' }),
    h('div', { class: 'mic-level__hint', id: 'mic-level-hint', hidden: true }),
  ]);
  const capture = createCapture({
    current: d.hotkey ?? '',
    dictation: d,
    loadPresets: async () => {
      try {
        const reply = await page.client.get('transforms');
        return Array.isArray(reply?.items) ? reply.items : [];
      } catch {
        return [];
      }
    },
    save: (candidate) => page.command('set_config', { section: 'hotkeys', key: 'push_to_talk', value: candidate },
      'хоткей сохранён — вступит в силу после перезапуска Quillory'),
    attach: (detach) => page.attachCapture(detach),
  });
  return [
    mic,
    card(modelRow(page, d)),
    card(row('Язык', null, select(LANGUAGES, d.language, (v) => page.setConfig('asr', 'language', v), { id: 'asr-language', label: 'Язык', unknown: (l) => `${l} (неизвестный язык)` }))),
    card(switchRow('Hands-free', 'двойной CapsLock — диктовка без удержания', Boolean(d.handsfree),
      (v) => page.setConfig('hotkeys', 'handsfree', v))),
    card(switchRow('Авто-отправка', 'нажимать Enter после диктовки — удобно в мессенджерах, мешает в редакторах', Boolean(d.send_enter),
      (v) => page.setConfig('insert', 'send_enter', v))),
    card([d.hotkeys_available === false
      ? h('div', { class: 'srow__sub hk__off', id: 'hk-off', text: `${HOTKEYS_UNAVAILABLE}: сочетания сохраняются, но здесь не сработают.` })
      : null,
    capture, h('div', { class: 'hk__rows' },
      valueRow('Вставить последнюю', displayHotkey(d.paste_last), { id: 'paste-last' }),
      valueRow('Вставить сырой вариант', displayHotkey(d.paste_raw), { id: 'paste-raw' }))], { id: 'hotkey-card' }),
  ];
}

/**
 * The recognition model's row. A model the user gave as a file or folder shows by that name;
 * where the engine says a named model cannot be had, the row says so, and picking one asks
 * first, since it would replace a set-up that works with one that cannot load.
 */
function modelRow(page, d) {
  const current = d.model;
  const name = d.model_name || current;
  const unavailable = d.model_unavailable || '';
  const own = (m) => (name !== m ? `${name} (своя модель)` : `${m} (неизвестная модель)`);
  const el = select(ASR_MODELS.map((m) => [m, m]), current, async (v) => {
    if (unavailable) {
      const ok = await confirmDialog(`Модель «${v}» эта сборка не загрузит: ${unavailable}.`, {
        detail: `Сейчас выбрана «${name}». С «${v}» распознавание не заработает, пока этой модели нет.`,
        ok: 'Выбрать всё равно',
        cancel: `Оставить «${name}»`,
        danger: true,
      });
      if (!ok) {
        el.value = current;
        return;
      }
    }
    page.setConfig('asr', 'model', v);
  }, { id: 'asr-model', label: 'Модель ASR', unknown: own });
  el.title = current;
  const sub = unavailable ? `Модели из списка недоступны: ${unavailable}.` : null;
  return row('Модель ASR', sub, el);
}

/** Fills the microphone slot from `get:audio_devices`. */
export async function fillMicrophones(page) {
  const slot = document.getElementById('mic-slot');
  if (!slot) return;
  slot.replaceChildren(h('div', { class: 'srow__sub', text: 'Загрузка списка микрофонов…' }));
  let reply;
  try {
    reply = await page.client.get('audio_devices');
  } catch {
    slot.replaceChildren(h('div', { class: 'srow__sub', text: 'Не удалось получить список устройств.' }));
    return;
  }
  const devices = Array.isArray(reply?.devices) ? reply.devices : [];
  const marked = devices.find((d) => d && d.default);
  const options = [['', marked ? `По умолчанию (${marked.name})` : 'По умолчанию'],
    ...devices.map((d) => [String(d.index), String(d.name ?? '')])];
  const current = reply?.current === null || reply?.current === undefined ? '' : String(reply.current);
  slot.replaceChildren(row('Устройство', null, select(options, current,
    (value) => page.command('set_audio_device', { value }, 'микрофон изменён'), { id: 'mic-device', label: 'Устройство' })));
  page.showMicHint({ devices, os: reply?.os });
}
