// tab_data.js: the tabs "Данные и приватность" (what leaves the computer, contribution, storage,
// clearing and erasing) and "О программе" (version, models and the diagnostic report).
import { h } from '../shared/dom.js';
import { btn, card, confirmDialog, row, switchRow, valueRow } from './blocks.js';

const CHIP_LIMIT = 60;
const pairChips = (pairs) => h('div', { class: 'chips' },
  pairs.slice(0, CHIP_LIMIT).map((p) => h('span', { class: 'chip', text: `${p.variant} → ${p.canonical}` })));

async function showPreview(page, area) {
  area.hidden = false;
  area.replaceChildren(h('div', { class: 'muted', text: 'загрузка…' }));
  let reply;
  try {
    reply = await page.client.get('contribution_preview');
  } catch {
    area.replaceChildren(h('div', { class: 'muted', text: 'нет связи с ядром' }));
    return;
  }
  const pairs = Array.isArray(reply?.pairs) ? reply.pairs : [];
  area.replaceChildren();
  if (reply?.sent_count) area.append(h('div', { class: 'muted', text: `Уже отправлено ранее: ${reply.sent_count}.` }));
  if (!pairs.length) {
    area.append(h('div', { class: 'muted', text: 'Пока нечего отправлять — добавьте свои термины во вкладке «Глоссарий».' }));
    return;
  }
  area.append(h('div', { class: 'muted', text: `Будет отправлено пар: ${pairs.length}. Только текст терминов — без речи, диктовок и истории.` }), pairChips(pairs));
  if (pairs.length > CHIP_LIMIT) area.append(h('div', { class: 'muted', text: `…и ещё ${pairs.length - CHIP_LIMIT}` }));
}

async function showJournal(page, area) {
  let reply;
  try {
    reply = await page.client.get('contribution_journal');
  } catch {
    return;
  }
  const items = Array.isArray(reply?.items) ? reply.items : [];
  if (!items.length) {
    area.replaceChildren();
    return;
  }
  area.replaceChildren(h('div', { class: 'muted', text: `Журнал отправок (${reply.count || items.length}):` }), pairChips(items));
}

async function flush(page, preview, journal) {
  let reply;
  try {
    reply = await page.client.cmd('contribute_flush');
  } catch {
    page.toast('нет связи с ядром');
    return;
  }
  if (!reply?.ok) page.toast(reply?.reason === 'disabled' ? 'включите тумблер выше' : 'не удалось отправить');
  else page.toast(reply.sent > 0 ? `отправлено пар: ${reply.sent}` : 'новых терминов нет — всё уже отправлено');
  await showPreview(page, preview);
  await showJournal(page, journal);
}

function bullet(kind, text) {
  return h('li', { class: `bullet bullet--${kind}`, text });
}

export function buildData(page) {
  const s = page.snapshot;
  const privacy = s.privacy ?? {};
  const history = s.history ?? {};
  const preview = h('div', { class: 'ctb-area', id: 'ctb-preview', hidden: true });
  const journal = h('div', { class: 'ctb-area', id: 'ctb-journal' });
  return [
    card(switchRow('Strict Local', 'Полностью запретить облако. Распознавание и чистка — только на вашем устройстве.', Boolean(privacy.strict_local),
      (v) => page.command('set_strict_local', { value: v }, `strict local ${v ? 'вкл' : 'выкл'}`)), { accent: true }),
    card([h('div', { class: 'scard__title', text: 'Что уходит из приложения?' }), h('ul', { class: 'bullets' },
      bullet('local', 'Аудио и распознавание — на устройстве, не отправляются.'),
      bullet('local', 'История и ваш словарь хранятся локально.'),
      bullet('cloud', 'В сеть — Command Mode и вклад в общий словарь, и только если вы их включите.'))]),
    card(switchRow('Command Mode', privacy.has_cloud_key ? 'голосовые команды над выделением (может идти в облако)' : 'ключ облака не задан — команды локально',
      Boolean(privacy.command_enabled), (v) => page.setConfig('command', 'enabled', v))),
    card([
      switchRow('Помогать улучшать общий словарь', 'Отправлять только обезличенные пары терминов (вариант → как писать). Никогда — речь, диктовки или историю. По умолчанию выключено, можно выключить в любой момент.',
        Boolean(s.contribute?.enabled), (v) => page.setConfig('contribute', 'enabled', v)),
      h('div', { class: 'form-line wrap' },
        btn('Показать, что уйдёт', () => showPreview(page, preview), { id: 'ctb-show' }),
        btn('Отправить сейчас', () => flush(page, preview, journal), { id: 'ctb-flush' }),
        btn('Журнал отправок', () => showJournal(page, journal), { id: 'ctb-journal-btn' })),
      preview, journal,
    ]),
    card(switchRow('Анонимная статистика использования', 'Помогает понять, какие функции нужны. Уходят только обезличенные счётчики (запуски, активность, какие функции включены) на наш сервер — никогда речь, текст или история. Выключено по умолчанию.',
      Boolean(s.analytics?.enabled), (v) => page.setConfig('analytics', 'enabled', v))),
    card([h('div', { class: 'scard__title', text: 'Хранение' }), valueRow('Записей в истории', history.count, { id: 'history-count' }),
      valueRow('Файл истории', history.path, { id: 'history-path' })]),
    card(switchRow('Хранить аудио диктовок', 'сохранять запись голоса локально — чтобы в «Истории» можно было скачать аудио или пере-распознать. Файлы остаются только на этом компьютере. По умолчанию выкл.',
      Boolean(history.keep_audio), (v) => page.setConfig('storage', 'keep_audio', v))),
    card(row('Очистить историю диктовок', 'удалит записи истории, словарь не тронет', btn('Очистить', async () => {
      if (await confirmDialog('Очистить всю историю диктовок?', { detail: 'Действие необратимо.', ok: 'Очистить', danger: true })) {
        page.command('clear_history', {}, 'история очищена');
      }
    }, { danger: true, id: 'clear-history' }))),
    card(row('Стереть мои данные', 'история + ваши и выученные термины + кандидаты. Встроенный словарь и наборы останутся.', btn('Стереть всё', async () => {
      if (await confirmDialog('Стереть историю диктовок и ваш словарь (свои и выученные термины, кандидаты)?',
        { detail: 'Встроенный словарь и стартовые наборы останутся. Действие необратимо.', ok: 'Стереть', danger: true })) {
        page.command('wipe_data', {}, wipeText);
      }
    }, { danger: true, id: 'wipe-data' }))),
  ];
}

/** What the wipe really erased: a second wipe answers zeros, which is said as such. */
export function wipeText(data) {
  const counts = data && typeof data === 'object'
    ? Object.entries(data).filter(([, v]) => typeof v === 'number')
    : [];
  if (counts.length && counts.every(([, v]) => v === 0)) return 'стирать нечего — данных уже нет';
  return 'данные стёрты';
}

/** Saves the report; the toast says where it went. */
export async function saveDiagnostics(page) {
  let reply;
  try {
    reply = await page.client.cmd('save_diagnostics', {}, { timeout: 20000 });
  } catch {
    page.toast('не удалось собрать отчёт');
    return;
  }
  let text = reply?.copied ? 'Скопировано в буфер — вставьте нам (Ctrl+V).' : 'Отчёт собран.';
  if (reply?.dir) text += ` Файл в папке «Загрузки»: ${reply.dir}`;
  page.toast(text, { durationMs: 9000 });
}

/** The recognition model by its file or folder name, and whether it is loaded. */
export function aboutModel(a) {
  const name = a.model_name || a.model;
  if (!name) return '';
  return a.asr_ready === false ? `${name} — не загружена` : name;
}

/** The cloud model, and why it is not in use when it is not. */
export function aboutCloud(a, privacy) {
  if (!a.cloud_model) return '';
  if (privacy.strict_local === true) return `${a.cloud_model} — выключено (Strict Local)`;
  if (privacy.has_cloud_key === false) return `${a.cloud_model} — нет ключа`;
  return a.cloud_model;
}

export function buildAbout(page) {
  const a = page.snapshot.about ?? {};
  const out = h('pre', { class: 'diag-out', id: 'diag-out', hidden: true });
  const show = async () => {
    try {
      const r = await page.client.get('diagnostics');
      out.textContent = r?.report || '—';
    } catch {
      out.textContent = 'нет связи с ядром…';
    }
    out.hidden = !out.hidden;
  };
  return [
    h('div', { class: 'about-hero' }, h('span', { class: 'about-hero__q', text: 'Q' }), h('span', { class: 'about-hero__name', text: 'Quillory' })),
    h('p', { class: 'muted para', text: 'Локальная голосовая диктовка для Windows. Речь не уходит с устройства.' }),
    card([valueRow('Версия', a.version, { id: 'about-version' }), valueRow('ASR-модель', aboutModel(a), { id: 'about-model' }),
      valueRow('LLM (локально)', a.llm_model), valueRow('Облако', aboutCloud(a, page.snapshot.privacy ?? {}), { id: 'about-cloud' })]),
    card([
      h('div', { class: 'scard__title', text: 'Диагностический отчёт' }),
      h('div', { class: 'srow__sub', text: 'Версия, железо, статусы компонентов и последние ошибки. Текста диктовок в отчёте нет — можно отправить разработчику.' }),
      h('div', { class: 'form-line' }, btn('Сохранить и скопировать', () => saveDiagnostics(page), { ghost: false, id: 'diag-save' }), btn('Показать', show, { id: 'diag-show' })),
      out,
    ]),
  ];
}
