// model.js: the main page's texts computed from the engine's records. Pure functions (no DOM,
// no engine), so every rule is tested under node --test; the page's modules only draw them.
import { HOTKEYS_UNAVAILABLE, agreeing, decimalComma, groupDigits, keyName, megabytes, plural, savedTime } from '../shared/format.js';

// The maker's web site and help page that the antivirus advice names (settings of the build).
export const MAKER_SITE = 'https://quillory.ru';
export const MAKER_HELP = 'https://quillory.ru/help';
export const ENGINE_FILE = 'sidecar\\quillory.exe';

// ---- Dashboard ----

/** The status line from `quick`: {kind, color, glow, text, retry}. */
export function statusLine(quick = {}) {
  if (quick.asr_ready === false) {
    return { kind: 'down', color: '#F2545B', glow: false, text: 'Распознавание недоступно — модель не загрузилась', retry: true };
  }
  if (quick.paused === true) return { kind: 'paused', color: '#F5B14C', glow: true, text: 'Пауза · хоткей выключен', retry: false };
  if (quick.hotkeys_available === false) {
    return { kind: 'no-hotkeys', color: '#F5B14C', glow: false, text: HOTKEYS_UNAVAILABLE, retry: false };
  }
  return { kind: 'ready', color: '#2FCB7E', glow: true, text: 'Готов · локально', retry: false };
}

/** The status details: "· сегодня 3 диктовки · средняя задержка 1,2 с". */
export function statusDetails(stats = {}) {
  const today = Number(stats.today) || 0;
  const parts = [`сегодня ${today} ${plural(today, 'dictations')}`];
  const latency = Number(stats.avg_latency_s) || 0;
  if (latency > 0) parts.push(`средняя задержка ${decimalComma(latency)} с`);
  return `· ${parts.join(' · ')}`;
}

/** The speed card: {num, sub}. */
export function speedCard(speed) {
  if (!speed || speed.voice_wpm === null || speed.voice_wpm === undefined) {
    return { num: '—', sub: 'появится после первых диктовок' };
  }
  const parts = [];
  if (Number(speed.multiplier) > 1) parts.push(`×${decimalComma(speed.multiplier)} быстрее печати`);
  else parts.push(`печать ~${speed.typing_wpm} сл/мин`);
  if (Number(speed.time_saved_min) > 1) parts.push(`сэкономлено ${savedTime(speed.time_saved_min)}`);
  return { num: String(Math.round(Number(speed.voice_wpm))), sub: parts.join(' · ') };
}

/** The streak card: {num, label, sub}; the label reads on from the number ("1 день подряд"). */
export function streakCard(insights = {}, stats = {}) {
  const streak = insights.current_streak ?? stats.streak ?? 0;
  const longest = insights.longest_streak ?? 0;
  const days = insights.active_days ?? 0;
  return {
    num: String(streak),
    label: `${plural(streak, 'days')} подряд`,
    sub: `рекорд ${longest} · ${days} ${plural(days, 'days')} активности`,
  };
}

/** The words card's label, reading on from the number: "слово надиктовано всего" after 1. */
export function wordsLabel(total) {
  return `${plural(total, 'words')} надиктовано всего`;
}

/** The activity section's figures and date range. */
export function activityView(insights = {}) {
  const days = insights.heatmap?.days ?? [];
  const range = days.length ? `${days[0].date} … ${days[days.length - 1].date}` : '';
  return {
    empty: !(Number(insights.total_dictations) > 0),
    total: groupDigits(insights.total_dictations ?? 0),
    longest: String(insights.longest_streak ?? 0),
    activeDays: String(insights.active_days ?? 0),
    range,
  };
}

/** A heatmap cell's tooltip: "2025-03-05: 3 диктовки". */
export function heatCellTitle(day) {
  const count = Number(day.count) || 0;
  return `${day.date}: ${count} ${plural(count, 'dictations')}`;
}

/** The hotkey sheet's rows ({caps: [texts], text}) from the settings' `dictation` record. */
export function hotkeyRows(dictation = {}) {
  // Keys that cannot be caught are not listed as if they worked.
  if (dictation.hotkeys_available === false) return [{ caps: [], text: `${HOTKEYS_UNAVAILABLE}.` }];
  const ptt = keyName(dictation.hotkey);
  const rows = [];
  if (ptt) {
    rows.push({ caps: [ptt], text: 'зажмите и говорите' });
    rows.push({ caps: [ptt, ptt], text: 'двойное нажатие — режим без удержания' });
  }
  if (keyName(dictation.command_modifier)) {
    rows.push({ caps: [`${keyName(dictation.command_modifier)}+${ptt}`], text: 'Command Mode — команда над выделением' });
  }
  if (keyName(dictation.cancel)) rows.push({ caps: [keyName(dictation.cancel)], text: 'отменить текущую запись' });
  if (keyName(dictation.paste_last)) rows.push({ caps: [keyName(dictation.paste_last)], text: 'вставить последнюю диктовку' });
  if (keyName(dictation.paste_raw)) rows.push({ caps: [keyName(dictation.paste_raw)], text: 'вставить сырой вариант (откат AI-чистки)' });
  return rows;
}

/** The glossary teaser: {chips: [{text, dim}], hits: text or null}. */
export function glossaryTeaser(glossary = {}) {
  const chips = (glossary.terms ?? []).map((t) => ({ text: String(t), dim: false }));
  if (Number(glossary.more) > 0) chips.push({ text: `+${glossary.more}`, dim: false });
  if (!chips.length) chips.push({ text: 'пусто', dim: true });
  const hits = Number(glossary.hits) || 0;
  return { chips, hits: hits > 0 ? `спас термины ${groupDigits(hits)} ${plural(hits, 'times')}` : null };
}

/** The milestone toast's text, or null when there is nothing new to announce. */
export function milestoneText(milestone, lastKey) {
  if (!milestone || !milestone.key || milestone.key === lastKey) return null;
  return `🎉 ${milestone.title ?? ''}${milestone.detail ? ` — ${milestone.detail}` : ''}`;
}

// ---- History feed ----

export const STATUS_WORDS = {
  done: { word: 'готово', color: 'var(--local)' },
  error: { word: 'ошибка', color: 'var(--danger)' },
  cancel: { word: 'отменено', color: 'var(--text-lo)' },
};

export function statusWord(status) {
  return STATUS_WORDS[status] ?? STATUS_WORDS.done;
}

/** The row's text: cleaned, else raw, trimmed; "" when both are empty. */
export function entryText(entry) {
  return String(entry.cleaned_text || entry.raw_text || '').trim();
}

/** The menu's items ({action, text, danger}) for one entry, in order. */
export function entryMenu(entry) {
  const items = [{ action: 'copy', text: 'Скопировать' }];
  if (entry.cleaned_text && entry.cleaned_text !== entry.raw_text) {
    items.push({ action: 'copy_raw', text: 'Скопировать оригинал (undo AI edit)' });
  }
  items.push({ action: 'retry_cleanup', text: 'Повторить чистку' });
  if (entry.has_audio === true) {
    items.push({ action: 'download_audio', text: 'Скачать аудио' });
    items.push({ action: 'retry_transcript', text: 'Пере-распознать' });
  }
  items.push({ action: 'report', text: 'Пожаловаться' });
  items.push({ action: 'delete', text: 'Удалить', danger: true });
  return items;
}

/** The empty feed's text for a search text. */
export function emptyFeedText(query) {
  return query
    ? `Ничего не найдено по «${query}».`
    : 'Здесь пока пусто — зажмите CapsLock и продиктуйте первую фразу.';
}

const COPIED_NOTE = ' · текст скопирован в буфер обмена';

/**
 * The toast of a complaint reply. Only a complaint that reached the maker is thanked for; one
 * that was kept locally says so, and says that the engine put its text on the clipboard.
 */
export function complaintToast(data) {
  if (!data || data.ok !== true) return data?.error || 'не отправлено';
  if (data.sent !== false) return 'жалоба отправлена — спасибо';
  if (data.saved) return `жалоба не отправлена — сохранена: ${data.saved}${data.copied ? COPIED_NOTE : ''}`;
  if (data.copied) return 'жалоба не отправлена — текст скопирован в буфер обмена';
  return 'жалоба не отправлена';
}

/** The toast of an action reply ({ok, error}) other than the complaint. */
export function actionToast(action, data) {
  const texts = {
    delete: ['запись удалена', 'не удалось удалить'],
    retry_cleanup: ['перечищаю…', 'недоступно'],
    retry_transcript: ['пере-распознаю…', 'недоступно'],
    download_audio: ['аудио сохранено в «Загрузки»', 'не удалось'],
  }[action];
  if (action === 'report') return complaintToast(data);
  return data?.ok === true ? texts[0] : data?.error || texts[1];
}

// ---- Feedback ----

/**
 * The outcome of a `send_feedback` reply: {text, keep}. `keep` leaves the dialog open with its
 * text, for a reply that says nothing was sent, saved or copied.
 */
export function feedbackOutcome(data) {
  if (data?.sent === true) return { text: 'Спасибо! Отзыв отправлен.', keep: false };
  if (data?.saved) return { text: `Нет сети — отзыв сохранён: ${data.saved}${data.copied ? COPIED_NOTE : ''}`, keep: false };
  if (data?.copied) return { text: 'Нет сети — отзыв не сохранён, текст скопирован в буфер обмена', keep: false };
  if (data?.ok === true) return { text: 'Отзыв сохранён локально.', keep: false };
  return { text: 'не удалось отправить отзыв', keep: true };
}

// ---- Banners ----

/** The update banner's notes line: "— notes" or "". */
export function updateNotes(notes) {
  return notes ? `— ${notes}` : '';
}

/** The installer's progress line, from the bytes so far and the total (0: unknown). */
export function installProgress(received, total) {
  if (total > 0) return `загрузка ${Math.min(100, Math.round((received * 100) / total))}%`;
  return `загрузка ${megabytes(received)}`;
}

function capitalised(text) {
  return text ? text[0].toUpperCase() + text.slice(1) : text;
}

/** " (попытка 2)" after a failure that repeats the one before; "" for the first. */
function attemptNote(attempt) {
  const n = Number(attempt);
  return Number.isInteger(n) && n > 1 ? ` (попытка ${n})` : '';
}

/**
 * The download banner for a runtime status: {hidden} or {hidden: false, done, error, label,
 * figure, barPct, retry}.
 */
export function downloadView(status) {
  if (!status || !status.state || status.state === 'idle') return { hidden: true };
  const name = status.label || 'GPU-движок';
  const Name = capitalised(name);
  const labels = {
    checking: `Проверяю ${name}…`,
    downloading: `Загружаю ${name}…`,
    done: status.needs_restart ? 'GPU-движок загружен — перезапустите Quillory, чтобы включить GPU.' : `${Name} ${agreeing(name).ready}.`,
    error: `${status.error || `${Name} ${agreeing(name).failed} — проверьте интернет.`}${attemptNote(status.attempt)}`,
  };
  const done = status.state === 'done';
  const error = status.state === 'error';
  let figure = '';
  if (done) figure = '100%';
  else if (status.state === 'downloading') {
    if (Number(status.total)) figure = `${Math.round(Number(status.pct) || 0)}%`;
    else if (Number(status.received)) figure = megabytes(status.received);
  }
  return {
    hidden: false,
    done,
    error,
    label: labels[status.state] ?? '',
    figure,
    barPct: done ? 100 : Math.round(Number(status.pct) || 0),
    retry: error,
  };
}

// ---- Engine-down report ----

export const ENGINE_DOWN_SUB =
  'Приложение не смогло связаться с распознающим ядром — диктовка пока не работает. Ниже техническая причина: скопируйте отчёт и пришлите разработчику, либо приложите логи из папки данных.';

/** The dialog's sub-text for a `core_status` record: the advice, or null to keep the text. */
export function engineDownSub(status) {
  if (!status) return null;
  if (status.av_suspected) {
    return `Похоже, антивирус (Kaspersky или Defender) удалил или заблокировал ядро Quillory — это ложное срабатывание. Восстановите файл Quillory из карантина антивируса и добавьте папку в исключения, либо переустановите Quillory. Подробнее — ${MAKER_HELP}.`;
  }
  if (status.alive === true) {
    return 'Ядро запущено, но не отвечает — вероятно, открыта вторая копия Quillory (порт занят). Выйдите из трея и запустите снова. Если не помогло — пришлите отчёт ниже.';
  }
  return null;
}

function processLine(status) {
  if (status.spawned !== true) return 'не запускался';
  if (status.alive === false) return 'запускался и завершился';
  if (status.alive === true) return 'запущен, но не отвечает';
  return 'запускался';
}

/**
 * The engine-down report. `shell`: whether the page runs inside the shell; `version`: the
 * application's version (undefined when reading it failed: the line is left out);
 * `status`: the `core_status` record, or `statusError` (an Error) when the command failed.
 */
export function engineDownReport({ shell, version, userAgent, status, statusError }) {
  const lines = ['Quillory — ядро не запустилось'];
  if (!shell) lines.push('версия: —');
  else if (version !== undefined) lines.push(`версия: ${version}`);
  lines.push(`ОС: ${userAgent || '—'}`);
  if (!shell) {
    lines.push('(страница открыта вне приложения — детали ядра доступны только в приложении)');
    return lines.join('\n');
  }
  if (!status) {
    lines.push(`core_status недоступен: ${statusError instanceof Error ? statusError.message : String(statusError)}`);
    return lines.join('\n');
  }
  lines.push(`процесс ядра: ${processLine(status)}`);
  if (status.exit_code !== null && status.exit_code !== undefined) lines.push(`код выхода: ${status.exit_code}`);
  lines.push(`каталог данных: ${status.data_dir || '—'}`);
  if (status.sidecar_present === false) lines.push(`файл ядра на диске: ОТСУТСТВУЕТ (${ENGINE_FILE})`);
  if (status.spawn_error) lines.push(`ошибка запуска ядра: ${status.spawn_error}`);
  if (status.av_suspected) {
    lines.push(
      '',
      '⚠️ ПОХОЖЕ, АНТИВИРУС УДАЛИЛ ИЛИ ЗАБЛОКИРОВАЛ ЯДРО Quillory.',
      `Файл ядра (${ENGINE_FILE}) не запускается. Частая причина — Kaspersky`,
      'или Windows Defender: это ЛОЖНОЕ срабатывание (ядро пока без цифровой подписи).',
      'Что делать: 1) откройте карантин антивируса и восстановите файл Quillory;',
      '2) добавьте папку Quillory в исключения; 3) если файл удалён — переустановите',
      `Quillory с ${MAKER_SITE}. Подробнее: ${MAKER_HELP}`,
    );
  }
  const crash = String(status.crash_log ?? '').trim();
  const log = String(status.sidecar_log ?? '').trim();
  if (crash) lines.push('', '— sidecar-crash.log —', crash);
  if (log) lines.push('', '— sidecar.log (хвост) —', log);
  if (!crash && !log && !status.av_suspected) lines.push('', '(логи ядра пусты — приложите файлы из папки данных вручную)');
  return lines.join('\n');
}
