// dashboard.js: the main page's overview and activity sections, the sidebar's sections and
// launchers. Everything is drawn from the last `get:overview` record; controls change only when
// a new record arrives, never on the click itself.
import { byId, clickOnKeys, h, replaceChildren } from '../shared/dom.js';
import { groupDigits } from '../shared/format.js';
import { emitEvent, openWindow } from '../shared/shell.js';
import {
  activityView, glossaryTeaser, heatCellTitle, hotkeyRows, milestoneText, speedCard, statusDetails, statusLine, streakCard,
  wordsLabel,
} from './model.js';

const SECTIONS = ['overview', 'activity', 'history'];
const OFFLINE_DOT = '#6E7891';
const ASR_RETRY_RESTORE_MS = 1500;
export const VERSION_PLACEHOLDER = 'v0.0.1';

/**
 * @param page the main page's shared state: client, toast, overview, overviewLoaded,
 *   lastMilestone, section, and the hooks onOverviewLoaded() and onEnterHistory()
 */
export function createDashboard(page) {
  const { client, toast } = page;
  const el = {
    version: byId('version'),
    dot: byId('status-dot'),
    text: byId('status-text'),
    details: byId('status-details'),
    retry: byId('status-retry'),
    hint: byId('status-hint'),
    speedNum: byId('speed-num'),
    speedSub: byId('speed-sub'),
    streakNum: byId('streak-num'),
    streakLabel: byId('streak-label'),
    streakSub: byId('streak-sub'),
    wordsNum: byId('words-num'),
    wordsLabel: byId('words-label'),
    hotkeys: byId('hotkeys'),
    evalCard: byId('eval-card'),
    evalInput: byId('eval-input'),
    modes: [...byId('mode-switch').querySelectorAll('[data-mode]')],
    strict: byId('strict-switch'),
    pause: byId('pause-switch'),
    hits: byId('glossary-hits'),
    chips: byId('glossary-chips'),
    activityPanel: byId('activity-panel'),
    activityHint: byId('activity-hint'),
    range: byId('activity-range'),
    actTotal: byId('act-total'),
    actLongest: byId('act-longest'),
    actDays: byId('act-days'),
    heatmap: byId('heatmap'),
  };

  function renderStatus(record) {
    const line = statusLine(record.quick ?? {});
    el.dot.style.background = line.color;
    el.dot.style.boxShadow = line.glow ? `0 0 8px ${line.color}` : 'none';
    el.text.textContent = line.text;
    el.details.textContent = statusDetails(record.stats ?? {});
    el.retry.hidden = !line.retry;
    // No key to hold where the engine cannot catch one.
    el.hint.hidden = record.quick?.hotkeys_available === false;
  }

  function renderCards(record) {
    const speed = speedCard(record.speed);
    el.speedNum.textContent = speed.num;
    el.speedSub.textContent = speed.sub;
    const streak = streakCard(record.insights ?? {}, record.stats ?? {});
    el.streakNum.textContent = streak.num;
    el.streakLabel.textContent = streak.label;
    el.streakSub.textContent = streak.sub;
    el.wordsNum.textContent = groupDigits(record.insights?.total_words ?? 0);
    el.wordsLabel.textContent = wordsLabel(record.insights?.total_words ?? 0);
  }

  function renderActivity(insights = {}) {
    const view = activityView(insights);
    el.activityPanel.hidden = view.empty;
    el.activityHint.hidden = !view.empty;
    el.range.textContent = view.range;
    el.actTotal.textContent = view.total;
    el.actLongest.textContent = view.longest;
    el.actDays.textContent = view.activeDays;
    const cells = (insights.heatmap?.days ?? []).map((day) =>
      h('i', { class: `hm-cell lvl-${day.level ?? 0}`, title: heatCellTitle(day) }),
    );
    replaceChildren(el.heatmap, cells);
  }

  function renderQuick(quick = {}) {
    const mode = quick.cleaning_mode ?? 'baseline';
    for (const opt of el.modes) {
      const on = opt.dataset.mode === mode;
      opt.setAttribute('aria-checked', String(on));
      opt.classList.toggle('is-on', on);
    }
    el.strict.setAttribute('aria-checked', String(quick.strict_local === true));
    el.pause.setAttribute('aria-checked', String(quick.paused === true));
  }

  function renderGlossary(glossary = {}) {
    const teaser = glossaryTeaser(glossary);
    replaceChildren(el.chips, teaser.chips.map((c) => h('span', { class: ['chip-soft', c.dim && 'is-dim'], text: c.text })));
    el.hits.hidden = teaser.hits === null;
    el.hits.textContent = teaser.hits ?? '';
  }

  function render(record) {
    if (record.version) el.version.textContent = `v${record.version}`;
    renderStatus(record);
    renderCards(record);
    renderQuick(record.quick);
    renderGlossary(record.glossary);
    el.evalCard.hidden = record.eval?.enabled !== true;
    renderActivity(record.insights);
    const milestone = milestoneText(record.milestone, page.lastMilestone);
    if (milestone) {
      page.lastMilestone = record.milestone.key;
      toast(milestone, { milestone: true, durationMs: 4200 });
    }
  }

  async function loadHotkeys() {
    let settings;
    try {
      settings = await client.get('settings');
    } catch {
      return; // the sheet keeps what it showed
    }
    const rows = hotkeyRows(settings?.dictation ?? {});
    replaceChildren(
      el.hotkeys,
      rows.map((row) =>
        h('div', { class: 'hotkeys__row' },
          h('span', { class: 'hotkeys__caps' }, row.caps.map((cap) => h('kbd', { class: 'keycap', text: cap }))),
          h('span', { class: 'hotkeys__text', text: row.text })),
      ),
    );
  }

  async function loadOverview() {
    let record;
    try {
      record = await client.get('overview');
    } catch {
      el.text.textContent = 'нет связи с ядром…';
      el.dot.style.background = OFFLINE_DOT;
      el.dot.style.boxShadow = 'none';
      return;
    }
    page.overview = record ?? {};
    page.overviewLoaded = true;
    page.onOverviewLoaded();
    render(page.overview);
    loadHotkeys();
  }

  async function quickCommand(name, value) {
    try {
      await client.cmd(name, { value });
    } catch (err) {
      console.warn(`cmd:${name}:`, err.message);
      return;
    }
    loadOverview();
  }

  for (const opt of el.modes) {
    opt.addEventListener('click', () => quickCommand('set_cleaning_mode', opt.dataset.mode));
    clickOnKeys(opt);
  }
  el.strict.addEventListener('click', () => quickCommand('set_strict_local', !(page.overview?.quick?.strict_local === true)));
  el.pause.addEventListener('click', () => quickCommand('set_paused', !(page.overview?.quick?.paused === true)));
  clickOnKeys(el.strict);
  clickOnKeys(el.pause);

  el.retry.addEventListener('click', async () => {
    el.retry.disabled = true;
    el.retry.textContent = 'Загружаю…';
    try {
      await client.cmd('retry_asr');
    } catch {
      // the outcome arrives as `runtime` pushes
    }
    setTimeout(() => {
      el.retry.disabled = false;
      el.retry.textContent = 'Повторить';
      loadOverview();
    }, ASR_RETRY_RESTORE_MS);
  });

  byId('eval-send').addEventListener('click', async () => {
    const reference = el.evalInput.value.trim();
    if (!reference) return;
    try {
      const reply = await client.cmd('eval_correct', { reference });
      if (reply?.ok === true) {
        toast('эталон отправлен');
        el.evalInput.value = '';
      } else {
        toast(reply?.error || 'не отправлено');
      }
    } catch {
      toast('сбой отправки');
    }
  });

  // ---- Sections and launchers ----

  function showSection(name) {
    const section = SECTIONS.includes(name) ? name : 'overview';
    page.section = section;
    for (const s of SECTIONS) byId(`section-${s}`).hidden = s !== section;
    for (const b of document.querySelectorAll('.nav-item[data-section]')) b.classList.toggle('is-active', b.dataset.section === section);
    if (section === 'history') page.onEnterHistory();
  }

  async function launch(target) {
    if (target === 'glossary') {
      const res = await openWindow('settings');
      if (res.ok) emitEvent('goto-glossary');
      else toast(`Глоссарий — в окне настроек: ${res.reason}`);
      return;
    }
    const res = await openWindow(target);
    if (!res.ok) toast(`${target === 'studio' ? 'Студия' : 'Настройки'}: ${res.reason}`);
  }

  for (const b of document.querySelectorAll('.nav-item[data-section]')) b.addEventListener('click', () => showSection(b.dataset.section));
  for (const b of document.querySelectorAll('.nav-item[data-launch]')) b.addEventListener('click', () => launch(b.dataset.launch));
  byId('glossary-link').addEventListener('click', () => launch('glossary'));

  byId('diag-link').addEventListener('click', async () => {
    try {
      const reply = await client.cmd('save_diagnostics');
      const base = reply?.path ? `отчёт сохранён: ${reply.path}` : 'отчёт собран';
      toast(reply?.copied === true ? `${base} · скопирован в буфер` : base);
    } catch {
      toast('не удалось собрать отчёт');
    }
  });

  /** Takes the application's version while the label still shows the placeholder. */
  function setAppVersion(version) {
    if (version && el.version.textContent === VERSION_PLACEHOLDER) el.version.textContent = `v${version}`;
  }

  return { loadOverview, render, showSection, setAppVersion };
}
