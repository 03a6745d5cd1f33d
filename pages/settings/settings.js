// settings.js: the settings page: navigation, the snapshot reload and render cycle, the command
// routine every tab uses, the microphone monitor and the shell events.
import { byId, h, replaceChildren } from '../shared/dom.js';
import { runCommand } from '../shared/command.js';
import { micMessage } from '../shared/format.js';
import { startPage } from '../shared/page.js';
import { inShell, listenEvent, ownWindow } from '../shared/shell.js';
import { createToast } from '../shared/toast.js';
import { saveDiagnostics } from './tab_data.js';
import { TABS } from './tabs.js';

export const MIC_FAILED = 'сохранено, но микрофон не открылся — проверьте устройство';

const { client } = startPage('settings');
const toast = createToast(byId('toast'), { durationMs: 1600 });
const showToast = (text, options) => toast(text || 'сохранено', options);

const page = {
  client,
  snapshot: null,
  tab: 'general',
  micMonitor: false,
  detachCapture: null,
  toast: showToast,
  body: byId('tab-body'),
  reload,
  render,
  command,
  setConfig: (section, key, value) => command('set_config', { section, key, value }),
  attachCapture(detach) {
    if (page.detachCapture && page.detachCapture !== detach) page.detachCapture();
    page.detachCapture = detach;
  },
  startMic,
  stopMic,
  // What the page knows of the microphones: the engine's list and system, and whether the
  // monitor opened one (undefined: not asked); one hint says what is wrong, if anything.
  mic: { devices: undefined, os: undefined, opened: undefined },
  showMicHint(known) {
    Object.assign(page.mic, known);
    const hint = document.getElementById('mic-level-hint');
    if (!hint) return;
    const text = micMessage(page.mic);
    hint.hidden = text === null;
    hint.textContent = text ?? '';
  },
};

/**
 * The command routine: the command through runCommand (a failure is told as one, and leaves
 * the tab as it was, so typed text stays); on success the snapshot is reloaded. A microphone
 * choice the engine stored but could not open answers `ok` false with the device: that is
 * reloaded too, then the hint shown.
 */
async function command(name, args, success, { failure } = {}) {
  const micChoice = name === 'set_audio_device';
  const result = await runCommand(client, name, args, {
    toast: showToast,
    success: success || 'сохранено',
    failure: micChoice ? MIC_FAILED : failure ?? 'не удалось',
  });
  const stored = result.ok || (micChoice && result.data && result.data.ok === false);
  if (micChoice && !result.ok && result.data) toast(MIC_FAILED);
  if (!stored) return result;
  await reload();
  if (micChoice && !result.ok) page.showMicHint({ opened: false });
  return result;
}

async function reload() {
  let snap;
  try {
    snap = await client.get('settings');
  } catch (err) {
    console.warn('get:settings:', err);
    byId('tab-title').textContent = 'нет связи с ядром…';
    page.body.replaceChildren(h('div', { class: 'offline' },
      h('p', { class: 'srow__sub', text: 'Ядро Quillory не отвечает. Если программа только запускается, подождите несколько секунд.' }),
      h('button', { class: 'btn btn-ghost', type: 'button', id: 'reconnect', text: 'Повторить', on: { click: retry } })));
    return;
  }
  page.snapshot = snap ?? {};
  renderNav();
  render();
}

/** A new connection, then the settings again (the client's own retry may be waiting). */
function retry() {
  const button = document.getElementById('reconnect');
  if (button) button.disabled = true;
  client.ensureConnected();
  reload();
}

function renderNav() {
  replaceChildren(byId('nav'), TABS.map((t) => {
    const active = t.id === page.tab;
    const item = h('div', {
      class: ['nav__item', active && 'is-active'], role: 'tab', tabindex: '0',
      'aria-selected': active ? 'true' : 'false', dataset: { tab: t.id }, text: t.label,
    });
    const go = () => goTo(t.id);
    item.addEventListener('click', go);
    item.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        go();
      }
    });
    return item;
  }));
}

function render() {
  if (page.detachCapture) {
    page.detachCapture();
    page.detachCapture = null;
  }
  const tab = TABS.find((t) => t.id === page.tab) ?? TABS[0];
  byId('tab-title').textContent = tab.label;
  if (tab.id !== 'dictation') stopMic();
  if (tab.selfRendered) {
    tab.render(page);
    return;
  }
  page.body.replaceChildren();
  if (!page.snapshot) return;
  page.body.append(...tab.build(page));
  tab.after?.(page);
}

async function startMic() {
  if (page.micMonitor) return;
  page.micMonitor = true;
  page.showMicHint({ opened: undefined });
  try {
    const reply = await client.cmd('mic_monitor', { value: true });
    page.showMicHint({ opened: reply?.ok !== false });
  } catch (err) {
    console.warn('cmd:mic_monitor:', err);
  }
}

function stopMic() {
  if (!page.micMonitor) return;
  page.micMonitor = false;
  client.cmd('mic_monitor', { value: false }).catch(() => {});
  const fill = document.getElementById('mic-level-fill');
  if (fill) fill.style.width = '0%';
  page.showMicHint({ opened: undefined });
}

/** Opens a tab at its top: the body's scroll belongs to the tab it was made on. */
function goTo(tab) {
  const changed = page.tab !== tab;
  page.tab = tab;
  renderNav();
  render();
  if (changed) page.body.scrollTop = 0;
}

async function closeWindow() {
  stopMic();
  await ownWindow('close');
}

client.onReady(() => reload());
reload();
if (inShell()) {
  listenEvent('goto-diagnostics', () => {
    goTo('about');
    saveDiagnostics(page);
  });
  listenEvent('goto-glossary', () => goTo('glossary'));
  listenEvent('goto-transforms', () => goTo('transforms'));
}
client.onLevel((rms) => {
  const fill = document.getElementById('mic-level-fill');
  if (!fill || page.tab !== 'dictation') return;
  const level = Math.min(1, Math.max(0, Number(rms) || 0));
  fill.style.width = `${Math.round(level * 100)}%`;
});
window.addEventListener('pagehide', stopMic);
// A hidden window keeps no microphone open; showing it again starts it anew on this tab.
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') stopMic();
  else if (page.tab === 'dictation' && page.snapshot) startMic();
});
window.addEventListener('focus', () => reload());
// The title bar closes the window; the monitor stops first (a capturing listener runs before it).
byId('win-close').addEventListener('click', () => {
  if (inShell()) stopMic();
}, true);
byId('btn-save').addEventListener('click', () => {
  if (inShell()) closeWindow();
  else reload();
});
