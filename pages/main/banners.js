// banners.js: the main page's health pieces: the update banner (the shell's signed self-update
// first, the engine's update check otherwise), the download banner of the runtime and models,
// and the engine-down dialog with its self-diagnosis report.
import { byId } from '../shared/dom.js';
import { Modal } from '../shared/modal.js';
import { appVersion, inShell, invoke, restartApp, updater } from '../shared/shell.js';
import { ENGINE_DOWN_SUB, downloadView, engineDownReport, engineDownSub, installProgress, updateNotes } from './model.js';

export const ENGINE_DOWN_AFTER_MS = 8000;
export const DOWNLOAD_DONE_HIDE_MS = 3500;
export const DOWNLOAD_RETRY_RESTORE_MS = 1200;

/** @param page the main page's state: client, toast, overviewLoaded, loadOverview() */
export function createBanners(page) {
  const { client, toast } = page;

  // ---- Update banner ----
  const up = {
    banner: byId('update-banner'),
    version: byId('update-version'),
    notes: byId('update-notes'),
    action: byId('update-action'),
    dismiss: byId('update-dismiss'),
  };
  let nativeUpdate = null; // {version, notes, downloadAndInstall}
  let nativeMode = false;
  let installing = false;
  let engineUrl = '';
  let dismissed = false;

  function showUpdate(version, notes, actionText) {
    up.version.textContent = version ?? '';
    up.notes.textContent = notes;
    up.action.textContent = actionText;
    up.action.disabled = false;
    up.banner.hidden = dismissed;
  }

  function showNative() {
    showUpdate(nativeUpdate.version, updateNotes(nativeUpdate.notes), 'Установить и перезапустить');
  }

  /** An update status from `get:update_status` or the `update` push. */
  function onEngineUpdate(status) {
    if (nativeMode) return;
    if (!status || status.available !== true || dismissed) {
      up.banner.hidden = true;
      return;
    }
    engineUrl = status.url ?? '';
    showUpdate(status.latest, updateNotes(status.notes), 'Скачать');
  }

  async function checkNative() {
    const plugin = updater();
    if (!plugin) return;
    let update;
    try {
      update = await plugin.check();
    } catch (err) {
      console.warn('нативный апдейтер недоступен, fallback на лёгкую проверку:', err);
      return;
    }
    if (!update) return;
    nativeUpdate = update;
    nativeMode = true;
    showNative();
  }

  async function install() {
    if (installing) return;
    installing = true;
    up.action.disabled = true;
    up.action.textContent = 'Устанавливаю…';
    up.notes.textContent = 'загрузка 0%';
    let total = 0;
    let received = 0;
    try {
      await nativeUpdate.downloadAndInstall((event) => {
        if (event.event === 'started') {
          total = Number(event.total) || 0;
          received = 0;
          up.notes.textContent = 'загрузка 0%';
        } else if (event.event === 'progress') {
          received += Number(event.chunk) || 0;
          up.notes.textContent = installProgress(received, total);
        } else if (event.event === 'finished') {
          up.notes.textContent = 'установка…';
        }
      });
      await restartApp();
    } catch (err) {
      console.warn('установка обновления не удалась', err);
      installing = false;
      toast('не удалось установить обновление');
      showNative();
    }
  }

  up.action.addEventListener('click', async () => {
    if (nativeMode) {
      install();
      return;
    }
    if (!engineUrl) return;
    try {
      const reply = await client.cmd('open_url', { url: engineUrl });
      // A browser that refused the address is not "opening".
      toast(reply?.opened === false ? 'не удалось открыть ссылку' : 'открываю страницу загрузки…');
    } catch {
      toast('не удалось открыть ссылку');
    }
  });

  up.dismiss.addEventListener('click', () => {
    if (installing) return;
    dismissed = true;
    up.banner.hidden = true;
  });

  // ---- Download banner ----
  const dl = {
    banner: byId('dl-banner'),
    label: byId('dl-label'),
    figure: byId('dl-figure'),
    bar: byId('dl-bar'),
    retry: byId('dl-retry'),
  };
  let lastRuntime = null;
  let hideTimer = null;
  // A press waits for its attempt: the label at the press, and whether the attempt's own
  // records have begun (an error shown before them is still the previous one).
  let pressed = null;

  /** A runtime status from `get:runtime_status` or the `runtime` push. */
  function onRuntime(status) {
    lastRuntime = status ?? null;
    clearTimeout(hideTimer);
    hideTimer = null;
    const view = downloadView(status);
    if (view.hidden) {
      dl.banner.hidden = true;
      return;
    }
    dl.banner.hidden = false;
    dl.banner.classList.toggle('is-done', view.done);
    dl.banner.classList.toggle('is-error', view.error);
    dl.label.textContent = view.label;
    dl.figure.textContent = view.error ? '' : view.figure;
    dl.bar.style.width = `${view.barPct}%`;
    dl.retry.hidden = !view.retry;
    if (pressed) {
      if (!view.error && !view.done) pressed.begun = true;
      else if (pressed.begun || view.label !== pressed.label) restoreRetry();
    }
    if (view.done) hideTimer = setTimeout(() => (dl.banner.hidden = true), DOWNLOAD_DONE_HIDE_MS);
  }

  function restoreRetry() {
    clearTimeout(pressed?.timer);
    pressed = null;
    dl.retry.disabled = false;
    dl.retry.textContent = 'Повторить загрузку';
  }

  dl.retry.addEventListener('click', async () => {
    const name = lastRuntime?.asr_failed === true ? 'retry_asr' : 'retry_runtime';
    dl.retry.disabled = true;
    dl.retry.textContent = 'Загружаю…';
    pressed = { label: dl.label.textContent, begun: false, timer: null };
    const own = pressed;
    // The attempt's records ("checking", then its outcome) redraw the banner and give the
    // button back with the outcome; a refusal ("загрузка уже идёт") or a lost request is told
    // here, so no press goes unanswered, and the button comes back after a while regardless.
    try {
      const reply = await client.cmd(name);
      if (reply?.ok === false) toast(reply.error || 'не удалось начать загрузку');
    } catch (err) {
      console.warn(`cmd:${name}:`, err.message);
      toast('нет связи с ядром');
    }
    if (pressed === own) own.timer = setTimeout(restoreRetry, DOWNLOAD_RETRY_RESTORE_MS);
  });

  async function loadStatuses() {
    client.get('update_status').then(onEngineUpdate, () => {});
    client.get('runtime_status').then(onRuntime, () => {});
  }

  // ---- Engine-down dialog ----
  const down = {
    modal: new Modal(byId('engine-down'), { dismissible: false }),
    sub: byId('engine-down-sub'),
    report: byId('engine-down-report'),
  };
  let downTimer = null;

  async function buildReport() {
    const shell = inShell();
    let version;
    let status = null;
    let statusError = null;
    if (shell) {
      version = (await appVersion()) ?? undefined;
      try {
        status = await invoke('core_status');
      } catch (err) {
        statusError = err;
      }
    }
    return { text: engineDownReport({ shell, version, userAgent: navigator.userAgent, status, statusError }), status };
  }

  async function openEngineDown() {
    if (down.modal.isOpen || page.overviewLoaded) return;
    down.sub.textContent = ENGINE_DOWN_SUB;
    down.report.textContent = 'Собираю отчёт…';
    down.modal.open();
    const { text, status } = await buildReport();
    if (page.overviewLoaded) {
      down.modal.close();
      return;
    }
    down.report.textContent = text;
    const sub = engineDownSub(status);
    if (sub) down.sub.textContent = sub;
  }

  function startEngineDownTimer() {
    clearTimeout(downTimer);
    downTimer = setTimeout(openEngineDown, ENGINE_DOWN_AFTER_MS);
  }

  byId('engine-down-folder').addEventListener('click', async () => {
    if (!inShell()) {
      toast('папка логов доступна в приложении');
      return;
    }
    try {
      await invoke('open_data_folder');
    } catch {
      toast('не удалось открыть папку');
    }
  });

  byId('engine-down-retry').addEventListener('click', () => {
    down.modal.close();
    page.overviewLoaded = false;
    page.loadOverview();
    startEngineDownTimer();
  });

  byId('engine-down-copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(down.report.textContent);
      toast('отчёт скопирован — пришлите его разработчику');
    } catch {
      toast('не удалось скопировать — выделите текст вручную');
    }
  });

  return {
    loadStatuses,
    onEngineUpdate,
    onRuntime,
    startEngineDownTimer,
    /** Every successful overview closes the dialog. */
    closeEngineDown: () => down.modal.close(),
    /** The shell's updater is asked right after page start (inside the shell only). */
    queueNativeCheck: () => setTimeout(checkNative, 0),
  };
}
