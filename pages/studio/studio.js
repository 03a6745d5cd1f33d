// studio.js: the studio page: sources (dialog, drop, typed or pasted path), the queue and
// progress, the finished result with its preview, and the exports; the speakers, the editor
// and the protocol have modules of their own.
import { byId, h, replaceChildren } from '../shared/dom.js';
import { countRu, decimalComma } from '../shared/format.js';
import { startPage } from '../shared/page.js';
import { bridge, inShell } from '../shared/shell.js';
import { createToast } from '../shared/toast.js';
import { confirmDialog } from '../settings/blocks.js';
import { collectEdits, fillEditor, isDirty, markClean, markSaved, refreshSpeakers, wireEditor } from './editor.js';
import { createProtocol } from './protocol.js';
import { createSpeakers } from './speakers.js';
import { baseName, batchSuffix, cleanPath, doneLine, failureText, speakerCount, speakerLabel, stamp } from './studio_rules.js';

const MEDIA = ['mp3', 'wav', 'm4a', 'flac', 'ogg', 'oga', 'opus', 'aac', 'wma', 'mp4', 'mkv', 'mov', 'webm', 'avi', 'm4v', 'wmv', 'flv', 'ts'];
const NO_LINK = 'нет связи с ядром';
const START_TIMEOUT = { timeout: 20000 };

const { client } = startPage('studio');
const toast = createToast(byId('toast'), { durationMs: 2200 });
const st = { base: 'transcript', saved: '', queueKey: '', editorOpen: false, queue: [] };
const el = (id) => byId(id);
const speakers = createSpeakers({ client, toast, reload: reloadResult });
const protocol = createProtocol({ client, toast });

/**
 * Sends `cmd:<name>` and toasts the outcome: `success(data)` when the engine says it worked,
 * else its error or `fallback`; a request that got no answer toasts the lost link.
 */
async function act(name, args, success, fallback = 'не удалось') {
  let r;
  try {
    r = await client.cmd(name, args);
  } catch (err) {
    toast(failureText(err));
    return null;
  }
  toast(r?.ok ? success(r) : r?.error || fallback);
  return r?.ok ? r : null;
}

function setBusy(busy) {
  el('st-run').disabled = busy;
  el('st-run').textContent = busy ? 'Идёт транскрипция…' : 'Транскрибировать';
}

function showProgress(pct, label) {
  el('st-progress').hidden = false;
  el('st-error').hidden = true;
  el('st-prog-label').textContent = label || 'Транскрипция…';
  el('st-prog-pct').textContent = `${decimalComma(pct)}%`;
  el('st-bar-fill').style.width = `${pct}%`;
}

function showError(text) {
  el('st-progress').hidden = true;
  el('st-error').hidden = false;
  el('st-error').textContent = `⚠ ${text || 'не удалось обработать файл'}`;
  setBusy(false);
}

function options() {
  const diarize = el('st-diar').checked;
  return { format: el('st-format').value, vad: el('st-vad').checked, diarize, num_speakers: speakerCount(diarize, el('st-num-spk').value) };
}

// ---- states ----

async function renderState(s) {
  if (!s || !s.state || s.state === 'idle') return;
  const key = `${s.state}:${s.queue?.index ?? 0}:${s.queue?.done ?? 0}`;
  if (key !== st.queueKey) {
    st.queueKey = key;
    refreshQueue();
  }
  const suffix = batchSuffix(s.queue);
  switch (s.state) {
    case 'downloading': {
      setBusy(true);
      const label = s.label === 'загрузка по ссылке' ? 'Загрузка по ссылке'
        : s.label === 'модели распознавания спикеров' ? 'Загрузка моделей распознавания спикеров' : 'Загрузка…';
      showProgress(s.pct ?? 0, label + suffix);
      break;
    }
    case 'transcribing':
      setBusy(true);
      showProgress(s.pct ?? 0, (s.name ? `Транскрипция: ${s.name}` : 'Транскрипция…') + suffix);
      break;
    case 'exporting':
      setBusy(true);
      showProgress(100, `Экспорт…${suffix}`);
      break;
    case 'done':
      setBusy(false);
      await showDone(s);
      break;
    case 'cancelled':
      el('st-progress').hidden = true;
      el('st-error').hidden = true;
      setBusy(false);
      toast('Отменено');
      break;
    case 'error':
      showError(s.error);
      break;
    default:
  }
}

/** Whether the editor may be replaced: unsaved edits are kept unless the user lets them go. */
async function mayReplaceEditor() {
  if (!st.editorOpen || !isDirty()) return true;
  return confirmDialog('Закрыть редактор? Несохранённые правки пропадут.', { ok: 'Закрыть', cancel: 'Оставить правки', danger: true });
}

/** The result card shown with its preview: the editor closed (unless the user keeps unsaved
 * edits), the protocol hidden. */
async function showResultCard() {
  el('st-progress').hidden = true;
  el('st-error').hidden = true;
  el('st-result').hidden = false;
  protocol.reset();
  if (await mayReplaceEditor()) closeEditor();
}

/** The "Сохранено:" line of the result shown; none hides it. */
function showSaved(path) {
  st.saved = path || '';
  el('st-saved-path').hidden = !st.saved;
  el('st-saved-path').textContent = st.saved ? `Сохранено: ${st.saved}` : '';
}

/** Why the speakers asked for are missing from the result shown (the engine's words); none
 * hides the line. */
function showSpeakersNote(note) {
  el('st-speakers-note').hidden = !note;
  el('st-speakers-note').textContent = note || '';
}

async function showDone(s) {
  st.base = baseName(s.name);
  el('st-result-summary').textContent = doneLine(s);
  showSaved(s.out);
  showSpeakersNote(s.speakers_note);
  drawPreview((s.preview ?? []).map((r) => ({ ...r, label: r.speaker_name || null })));
  const shown = showResultCard();
  try {
    const res = await client.get('studio_result');
    speakers.draw(res?.available ? res : null);
  } catch {
    speakers.draw(null);
  }
  await shown;
}

const hasSpeaker = (n) => n !== undefined && n !== null && n !== '';

function drawPreview(rows) {
  replaceChildren(el('st-preview'), rows.length ? rows.map((r) => h('div', { class: 'st-seg' },
    h('span', { class: 'st-seg__time', text: stamp(r.start) }),
    hasSpeaker(r.speaker) ? speakers.renamable(h('span', {
      class: 'st-seg__spk', title: 'Переименовать спикера — во всей расшифровке', text: r.label || `Спикер ${Number(r.speaker) + 1}`,
    }), Number(r.speaker)) : null,
    h('span', { class: 'st-seg__text', text: r.text ?? '' }))) : [h('div', { class: 'st-muted', text: 'нет сегментов' })]);
}

function previewFromResult(res) {
  const names = res.speaker_names ?? {};
  drawPreview((res.segments ?? []).slice(0, 50).map((sg) => ({
    start: sg.start, text: sg.text, speaker: res.diarized ? sg.speaker : null,
    label: res.diarized && hasSpeaker(sg.speaker) ? speakerLabel(sg.speaker, names) : null,
  })));
}

/**
 * Reads the result again and redraws the preview and the speaker bar; an open editor takes
 * the speakers' new names and choices (after a rename or a merge), keeping the user's edits.
 */
async function reloadResult({ editorSpeakers = true } = {}) {
  let res;
  try {
    res = await client.get('studio_result');
  } catch {
    return false;
  }
  if (!res?.available) {
    speakers.draw(null);
    return true;
  }
  previewFromResult(res);
  speakers.draw(res);
  if (editorSpeakers && st.editorOpen) refreshSpeakers(res);
  return true;
}

// ---- queue ----

async function refreshQueue() {
  let q;
  try {
    q = await client.get('studio_queue');
  } catch {
    return;
  }
  const items = Array.isArray(q?.items) ? q.items : [];
  st.queue = items;
  el('st-queue').hidden = items.length <= 1;
  const marks = { done: '✓', error: '⚠', cancelled: '✕', transcribing: '▸' };
  replaceChildren(el('st-queue-list'), items.map((it) => {
    const status = String(it.status ?? '');
    const note = status === 'done' ? `${it.segments ?? '?'} сегм.` : status === 'error' ? (it.error || 'ошибка')
      : status === 'cancelled' ? 'отменено' : status === 'queued' ? 'в очереди' : 'идёт…';
    const choosable = status === 'done' && Number(it.result_index) >= 0;
    const row = h('div', {
      class: ['st-q', `st-q--${status}`, choosable && 'is-choosable', choosable && it.result_index === q.active && 'is-active'],
      role: choosable ? 'button' : null, tabindex: choosable ? '0' : null,
    }, h('span', { class: 'st-q__mark', text: marks[status] ?? '·' }), h('span', { class: 'st-q__name', text: it.name ?? '' }), h('span', { class: 'st-q__note', text: note }));
    if (choosable) {
      row.addEventListener('click', () => select(it.result_index));
      row.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          select(it.result_index);
        }
      });
    }
    return row;
  }));
}

async function select(index) {
  try {
    const r = await client.cmd('studio_select', { index });
    if (!r?.ok) {
      toast(r?.error || 'не удалось выбрать');
      return;
    }
    toast(`выбрано: ${r.name ?? ''}`);
    const res = await client.get('studio_result');
    await refreshQueue(); // the rows' outputs as they are now
    if (res?.available) {
      st.base = baseName(res.name);
      // The chosen file's own output, never the one shown before it.
      showSaved(st.queue.find((it) => it.result_index === index)?.out);
      el('st-result-summary').textContent = `Выбрано: ${res.name ?? ''} · ${countRu((res.segments ?? []).length, 'сегмент', 'сегмента', 'сегментов')}`;
      showSpeakersNote(res.speakers_note);
      previewFromResult(res);
      speakers.draw(res);
      await showResultCard();
    }
  } catch {
    toast(NO_LINK);
  }
}

// ---- starting ----

async function startOne() {
  const path = cleanPath(el('st-path').value);
  if (!path) {
    toast('укажите путь к файлу');
    el('st-path').focus();
    return;
  }
  const opts = options();
  setBusy(true);
  showProgress(0, 'Запуск…');
  try {
    const r = await client.cmd('studio_transcribe', { path, ...opts }, START_TIMEOUT);
    if (!r?.ok) showError(r?.error);
  } catch (err) {
    showError(err instanceof Error ? err.message : String(err));
  }
}

async function startMany(paths) {
  const opts = options();
  setBusy(true);
  showProgress(0, `Очередь: ${countRu(paths.length, 'файл', 'файла', 'файлов')}…`);
  try {
    const r = await client.cmd('studio_transcribe_batch', { paths, ...opts }, START_TIMEOUT);
    if (!r?.ok) showError(r?.error);
    else refreshQueue();
  } catch (err) {
    showError(err instanceof Error ? err.message : String(err));
  }
}

function takePaths(answer) {
  const paths = Array.isArray(answer) ? answer : answer ? [answer] : [];
  if (paths.length === 1) {
    const p = cleanPath(paths[0]);
    if (p) {
      el('st-path').value = p;
      el('st-error').hidden = true;
    }
  } else if (paths.length > 1) {
    startMany(paths);
  }
}

async function browse() {
  if (!inShell()) {
    toast('выбор файла доступен в приложении');
    el('st-path').focus();
    return;
  }
  try {
    takePaths(await bridge().dialog.open({
      multiple: true, title: 'Выберите аудио- или видеофайлы',
      filters: [{ name: 'Медиа', extensions: MEDIA }, { name: 'Все файлы', extensions: ['*'] }],
    }));
  } catch {
    toast('не удалось открыть выбор файла');
  }
}

/** The save dialog's path; null when cancelled; "" outside the shell or when it fails. */
async function saveTarget(defaultPath, format) {
  if (!inShell()) return '';
  try {
    const p = await bridge().dialog.save({ defaultPath, filters: [{ name: format.toUpperCase(), extensions: [format] }] });
    return p || null;
  } catch {
    return '';
  }
}

/** Saves through the save dialog (beside the source outside the shell): the transcript or the protocol. */
async function saveAs(name, defaultPath, format) {
  const out = await saveTarget(defaultPath, format);
  if (out === null) return;
  const r = await act(name, { format, out }, (d) => `сохранено: ${d.out ?? ''}`);
  // The line names the file last written, not the automatic export of the finished job.
  if (r?.out) showSaved(r.out);
}

// ---- editor ----

function closeEditor() {
  st.editorOpen = false;
  markClean();
  el('st-editor').hidden = true;
  el('st-preview').hidden = false;
  el('st-edit-btn').classList.remove('is-on');
}

async function toggleEditor() {
  if (st.editorOpen) {
    if (await mayReplaceEditor()) closeEditor();
    return;
  }
  let res;
  try {
    res = await client.get('studio_result');
  } catch {
    toast(NO_LINK);
    return;
  }
  if (!res?.available) {
    toast('нет результата для правки');
    return;
  }
  fillEditor(res);
  st.editorOpen = true;
  el('st-preview').hidden = true;
  el('st-editor').hidden = false;
  el('st-edit-btn').classList.add('is-on');
}

async function saveEdits() {
  const edits = collectEdits();
  const r = await act('studio_edit', { edits }, () => 'правки сохранены', 'не удалось сохранить');
  if (!r) return; // the editor stays open with what was typed
  markSaved();
  await reloadResult({ editorSpeakers: false }); // the editor already shows what was saved
}

// ---- wiring ----

client.onStudio((s) => renderState(s)).onStudioSummary((s) => protocol.render(s)).onReady(() => {
  loadStatus();
  refreshQueue();
});
async function loadStatus() {
  try {
    const s = await client.get('studio_status');
    if (s?.available) await renderState(s);
  } catch { /* the pushes will come */ }
}
el('st-diar').addEventListener('change', () => (el('st-diar-opts').hidden = !el('st-diar').checked));
el('st-diar-opts').hidden = !el('st-diar').checked;
el('st-run').addEventListener('click', startOne);
el('st-path').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') {
    e.preventDefault();
    startOne();
  }
});
el('st-browse').addEventListener('click', browse);
el('st-cancel').addEventListener('click', async () => {
  el('st-cancel').disabled = true;
  try {
    await client.cmd('studio_cancel', {});
  } catch {
    toast(NO_LINK);
  }
  el('st-cancel').disabled = false;
});
for (const b of document.querySelectorAll('.st-tool[data-format]')) b.addEventListener('click', () => saveAs('studio_export', `${st.base}.${b.dataset.format}`, b.dataset.format));
for (const b of document.querySelectorAll('.st-tool[data-sum-format]')) {
  b.addEventListener('click', () => saveAs('studio_export_summary', `${st.base}.protocol.${b.dataset.sumFormat}`, b.dataset.sumFormat));
}
el('st-edit-btn').addEventListener('click', toggleEditor);
el('st-edit-cancel').addEventListener('click', toggleEditor);
el('st-edit-save').addEventListener('click', saveEdits);
wireEditor();
el('st-saved-path').addEventListener('click', async () => {
  if (!st.saved) return;
  try {
    await navigator.clipboard.writeText(st.saved);
    toast('путь скопирован');
  } catch {
    toast(st.saved);
  }
});
if (inShell()) {
  const form = el('st-form');
  Promise.resolve(bridge().window.current().onDragDrop((ev) => {
    if (ev?.type === 'enter' || ev?.type === 'over') form.classList.add('is-drop');
    else {
      form.classList.remove('is-drop');
      if (ev?.type === 'drop') takePaths(ev.paths);
    }
  })).catch(() => {});
}
window.addEventListener('focus', () => client.ensureConnected());
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') client.ensureConnected();
});
loadStatus();
