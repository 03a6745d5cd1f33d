// studio.js: the studio page: sources (dialog, drop, typed or pasted path), the queue and
// progress, the finished result with its preview, the segment editor and the exports.
import { runCommand } from '../shared/command.js';
import { byId, h, replaceChildren } from '../shared/dom.js';
import { startPage } from '../shared/page.js';
import { bridge, inShell } from '../shared/shell.js';
import { createToast } from '../shared/toast.js';
import { confirmDialog } from '../settings/blocks.js';
import { baseName, batchSuffix, cleanPath, speakerCount, speakerLabel, stamp } from './studio_rules.js';

const MEDIA = ['mp3', 'wav', 'm4a', 'flac', 'ogg', 'oga', 'opus', 'aac', 'wma', 'mp4', 'mkv', 'mov', 'webm', 'avi', 'm4v', 'wmv', 'flv', 'ts'];
const NO_LINK = 'нет связи с ядром';
const START_TIMEOUT = { timeout: 20000 };

const { client } = startPage('studio');
const toast = createToast(byId('toast'), { durationMs: 2200 });
const st = { base: 'transcript', saved: '', queueKey: '', names: {}, editorOpen: false, editorDirty: false };
const el = (id) => byId(id);

function setBusy(busy) {
  el('st-run').disabled = busy;
  el('st-run').textContent = busy ? 'Идёт транскрипция…' : 'Транскрибировать';
}

function showProgress(pct, label) {
  el('st-progress').hidden = false;
  el('st-error').hidden = true;
  el('st-prog-label').textContent = label || 'Транскрипция…';
  el('st-prog-pct').textContent = `${pct}%`;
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
  if (!st.editorOpen || !st.editorDirty) return true;
  return confirmDialog('Закрыть редактор? Несохранённые правки пропадут.', { ok: 'Закрыть', cancel: 'Оставить правки', danger: true });
}

async function showDone(s) {
  el('st-progress').hidden = true;
  el('st-error').hidden = true;
  el('st-result').hidden = false;
  st.base = baseName(s.name);
  let line = `Готово: ${s.segments ?? '?'} сегментов · `;
  if (s.duration !== undefined && s.duration !== null) line += `${Math.round(s.duration)} с аудио`;
  if (s.elapsed !== undefined && s.elapsed !== null) line += ` · ${Number(s.elapsed).toFixed(1)} с обработки`;
  el('st-result-summary').textContent = line;
  st.saved = s.out || '';
  el('st-saved-path').hidden = !st.saved;
  el('st-saved-path').textContent = st.saved ? `Сохранено: ${st.saved}` : '';
  drawPreview((s.preview ?? []).map((r) => ({ ...r, label: r.speaker_name || (r.speaker !== undefined && r.speaker !== null ? `Спикер ${r.speaker + 1}` : null) })));
  if (await mayReplaceEditor()) closeEditor();
}

function drawPreview(rows) {
  replaceChildren(el('st-preview'), rows.length ? rows.map((r) => h('div', { class: 'st-seg' },
    h('span', { class: 'st-seg__time', text: r.time ?? stamp(r.start) }),
    r.label ? h('span', { class: 'st-seg__spk', text: r.label }) : null,
    h('span', { class: 'st-seg__text', text: r.text ?? '' }))) : [h('div', { class: 'st-muted', text: 'нет сегментов' })]);
}

function previewFromResult(res) {
  st.names = res.speaker_names ?? {};
  drawPreview((res.segments ?? []).slice(0, 50).map((sg) => ({
    time: stamp(sg.start), text: sg.text,
    label: res.diarized && sg.speaker !== undefined && sg.speaker !== null ? speakerLabel(sg.speaker, st.names) : null,
  })));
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
  el('st-queue').hidden = items.length <= 1;
  const marks = { done: '✓', error: '⚠', cancelled: '✕', transcribing: '▸' };
  replaceChildren(el('st-queue-list'), items.map((it) => {
    const note = it.state === 'done' ? `${it.segments ?? '?'} сегм.` : it.state === 'error' ? (it.error || 'ошибка')
      : it.state === 'cancelled' ? 'отменено' : it.state === 'queued' ? 'в очереди' : 'идёт…';
    const choosable = it.state === 'done' && Number(it.result_index) >= 0;
    const row = h('div', {
      class: ['st-q', `st-q--${it.state}`, choosable && 'is-choosable', choosable && it.result_index === q.active && 'is-active'],
      role: choosable ? 'button' : null, tabindex: choosable ? '0' : null,
    }, h('span', { class: 'st-q__mark', text: marks[it.state] ?? '·' }), h('span', { class: 'st-q__name', text: it.name ?? '' }), h('span', { class: 'st-q__note', text: note }));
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
    if (res?.available) {
      el('st-progress').hidden = true;
      el('st-error').hidden = true;
      el('st-result').hidden = false;
      st.base = baseName(res.name);
      el('st-result-summary').textContent = `Выбрано: ${res.name ?? ''} · ${(res.segments ?? []).length} сегментов`;
      previewFromResult(res);
      if (await mayReplaceEditor()) closeEditor();
    }
    refreshQueue();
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
  showProgress(0, `Очередь: ${paths.length} файлов…`);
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

async function exportAs(format) {
  const out = await saveTarget(`${st.base}.${format}`, format);
  if (out === null) return;
  await runCommand(client, 'studio_export', { format, out }, { toast, success: (d) => `сохранено: ${d?.out ?? ''}`, failure: NO_LINK });
}

// ---- editor ----

function closeEditor() {
  st.editorOpen = false;
  st.editorDirty = false;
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
  st.editorDirty = false;
  el('st-preview').hidden = true;
  el('st-editor').hidden = false;
  el('st-edit-btn').classList.add('is-on');
}

export function fillEditor(res) {
  const speakers = res.diarized ? res.speakers ?? [] : [];
  const names = res.speaker_names ?? {};
  replaceChildren(el('st-editor-spk'), speakers.length ? [h('span', { class: 'st-muted', text: 'Спикеры:' }), speakers.map((n) => {
    const f = h('input', { class: 'st-spk-name', type: 'text', placeholder: `Спикер ${n + 1}`, dataset: { speaker: String(n) } });
    f.value = speakerLabel(n, names);
    return f;
  })] : []);
  const segs = res.segments ?? [];
  // Long transcripts: every row is a clone of one built row, and the list grows its text
  // areas through one delegated listener.
  const proto = h('div', { class: 'st-edit-row' }, h('span', { class: 'st-seg__time' }),
    speakers.length ? h('select', { class: 'st-edit-spk' }, h('option', { value: '', text: '—' }),
      speakers.map((n) => h('option', { value: String(n), text: speakerLabel(n, names) }))) : null,
    h('textarea', { class: 'st-edit-text', rows: '1' }));
  const frag = document.createDocumentFragment();
  segs.forEach((sg, i) => {
    const row = proto.cloneNode(true);
    row.dataset.i = String(sg.i ?? i);
    row.firstChild.textContent = stamp(sg.start);
    row.lastChild.value = sg.text ?? '';
    if (speakers.length) row.children[1].value = sg.speaker === null || sg.speaker === undefined ? '' : String(sg.speaker);
    frag.append(row);
  });
  if (segs.length) replaceChildren(el('st-editor-list'), frag);
  else replaceChildren(el('st-editor-list'), h('div', { class: 'st-muted', text: 'нет сегментов' }));
}

async function saveEdits() {
  const segments = [...el('st-editor-list').querySelectorAll('.st-edit-row')].map((row) => {
    const entry = { i: Number(row.dataset.i), text: row.querySelector('textarea').value };
    const pick = row.querySelector('select');
    if (pick) entry.speaker = pick.value === '' ? null : Number(pick.value);
    return entry;
  });
  const speaker_names = {};
  for (const f of el('st-editor-spk').querySelectorAll('input')) if (f.value.trim()) speaker_names[f.dataset.speaker] = f.value.trim();
  const r = await runCommand(client, 'studio_edit', { edits: { segments, speaker_names } }, { toast, success: 'правки сохранены', failure: 'не удалось сохранить' });
  if (!r.ok) return; // the editor stays open with what was typed
  st.editorDirty = false;
  try {
    previewFromResult(await client.get('studio_result'));
  } catch { /* the preview stays */ }
}

// ---- wiring ----

client.onStudio((s) => renderState(s)).onReady(() => {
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
for (const b of document.querySelectorAll('.st-tool[data-format]')) b.addEventListener('click', () => exportAs(b.dataset.format));
el('st-edit-btn').addEventListener('click', toggleEditor);
el('st-edit-cancel').addEventListener('click', toggleEditor);
el('st-edit-save').addEventListener('click', saveEdits);
el('st-editor').addEventListener('input', (e) => {
  st.editorDirty = true;
  const ta = e.target;
  if (ta instanceof HTMLTextAreaElement) {
    ta.style.height = 'auto';
    ta.style.height = `${ta.scrollHeight}px`;
  }
});
el('st-editor').addEventListener('change', () => (st.editorDirty = true));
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
