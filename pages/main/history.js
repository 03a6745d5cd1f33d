// history.js: the main page's history feed: the latest dictations grouped by day, search, and
// the per-entry actions. The engine owns the data; the feed asks, shows, and reports each
// action's result in one toast.
import { byId, h, replaceChildren } from '../shared/dom.js';
import { dayHeading } from '../shared/format.js';
import { actionToast, emptyFeedText, entryMenu, entryText, statusWord } from './model.js';

export const FEED_LIMIT = 100;
export const SEARCH_DEBOUNCE_MS = 220;
export const DELETE_ARM_MS = 3000;

const ACTION_COMMANDS = {
  delete: 'delete_history_entry',
  report: 'report_history_entry',
  retry_cleanup: 'retry_cleanup',
  retry_transcript: 'retry_transcript',
  download_audio: 'download_history_audio',
};

/** The row of one entry (without its menu, which is built when first opened). */
export function entryRow(entry) {
  const status = statusWord(entry.status);
  const text = entryText(entry);
  return h('article', { class: 'entry', dataset: { id: String(entry.id ?? '') } },
    h('div', { class: 'entry__main' },
      h('div', { class: 'entry__meta' },
        h('span', { class: 'entry__time', text: entry.time ?? '' }),
        h('span', { class: 'entry__status', style: { '--status': status.color } }, h('i', { class: 'entry__status-dot' }), status.word),
        entry.app ? h('span', { class: 'entry__app', title: entry.app, text: entry.app }) : null,
        entry.has_audio === true ? h('span', { class: 'entry__audio', title: 'есть сохранённое аудио', text: '♪' }) : null),
      text ? h('p', { class: 'entry__text', text }) : h('p', { class: 'entry__text entry__text--empty', text: '— пусто —' })),
    h('button', { class: 'entry__menu-btn', type: 'button', title: 'Действия', 'aria-label': 'Действия', 'aria-haspopup': 'menu', dataset: { action: 'menu' }, text: '⋮' }));
}

/** The feed's content for a list of entries: day headings before each new date, then rows. */
export function feedNodes(entries, now = new Date()) {
  const nodes = [];
  let lastDate = null;
  for (const entry of entries) {
    const date = entry.date ?? '';
    if (date !== lastDate) {
      nodes.push(h('h3', { class: 'feed__day', text: dayHeading(date, now) }));
      lastDate = date;
    }
    nodes.push(entryRow(entry));
  }
  return nodes;
}

/** @param page the main page's state: client, toast, section */
export function createFeed(page) {
  const { client, toast } = page;
  const list = byId('feed');
  const search = byId('feed-search');
  let query = '';
  let debounce = null;
  let entries = new Map(); // id -> entry of the list on display
  let openId = null;

  function closeMenus() {
    for (const menu of list.querySelectorAll('.entry__menu')) menu.remove();
    for (const row of list.querySelectorAll('.entry.is-menu-open')) row.classList.remove('is-menu-open');
    openId = null;
  }

  function openMenu(row) {
    const entry = entries.get(row.dataset.id);
    if (!entry) return;
    const items = entryMenu(entry).map((item) =>
      h('button', {
        class: ['entry__menu-item', item.danger && 'entry__menu-item--danger'],
        type: 'button',
        role: 'menuitem',
        dataset: { action: item.action },
        text: item.text,
      }),
    );
    row.append(h('div', { class: 'entry__menu', role: 'menu' }, items));
    row.classList.add('is-menu-open');
    openId = row.dataset.id;
  }

  async function load() {
    let data;
    try {
      data = await client.get('history', { query, limit: FEED_LIMIT });
    } catch {
      entries = new Map();
      openId = null;
      replaceChildren(list, h('p', { class: 'feed__note', text: 'Нет связи с ядром.' }));
      return;
    }
    const rows = Array.isArray(data?.entries) ? data.entries : [];
    entries = new Map(rows.map((e) => [String(e.id ?? ''), e]));
    openId = null;
    if (!rows.length) {
      replaceChildren(list, h('p', { class: 'feed__note', text: emptyFeedText(query) }));
      return;
    }
    replaceChildren(list, feedNodes(rows));
  }

  async function copy(id, raw) {
    let data;
    try {
      data = await client.get('history', { query, limit: FEED_LIMIT });
    } catch (err) {
      console.warn('history copy:', err.message);
      toast('действие не выполнено');
      return;
    }
    const entry = (data?.entries ?? []).find((e) => String(e.id) === id);
    const text = entry ? (raw ? entry.raw_text : entry.cleaned_text || entry.raw_text) : '';
    if (!text) {
      toast('нечего копировать');
      return;
    }
    try {
      await navigator.clipboard.writeText(text);
      toast(raw ? 'оригинал скопирован' : 'скопировано');
    } catch (err) {
      console.warn('history copy:', err);
      toast('действие не выполнено');
    }
  }

  async function act(action, id) {
    let data;
    try {
      data = await client.cmd(ACTION_COMMANDS[action], action === 'report' ? { entry: id, kind: 'issue' } : { entry: id });
    } catch (err) {
      console.warn(`history ${action}:`, err.message);
      toast('действие не выполнено');
      return;
    }
    toast(actionToast(action, data));
    if (action === 'delete' && data?.ok === true) load();
  }

  function armDelete(item) {
    item.classList.add('is-armed');
    item.textContent = 'Точно удалить?';
    setTimeout(() => {
      if (!item.isConnected) return;
      item.classList.remove('is-armed');
      item.textContent = 'Удалить';
    }, DELETE_ARM_MS);
  }

  list.addEventListener('click', (event) => {
    const target = event.target.closest('[data-action]');
    const row = event.target.closest('.entry');
    if (!target || !row) return;
    const { action } = target.dataset;
    const id = row.dataset.id;
    if (action === 'menu') {
      const wasOpen = openId === id;
      closeMenus();
      if (!wasOpen) openMenu(row);
      return;
    }
    if (action === 'delete' && !target.classList.contains('is-armed')) {
      armDelete(target);
      return;
    }
    closeMenus();
    if (action === 'copy' || action === 'copy_raw') copy(id, action === 'copy_raw');
    else act(action, id);
  });

  // A click anywhere outside an entry row closes every menu.
  document.addEventListener('click', (event) => {
    if (openId !== null && !event.target.closest('.entry')) closeMenus();
  });

  search.addEventListener('input', () => {
    query = search.value;
    clearTimeout(debounce);
    debounce = setTimeout(load, SEARCH_DEBOUNCE_MS);
  });

  return {
    load,
    /** The `history` push: reload while the section is on screen. */
    onPush() {
      if (page.section === 'history') load();
    },
  };
}
