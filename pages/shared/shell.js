// shell.js: the pages' side of the desktop shell's page bridge.
//
// Inside the shell every page finds the bridge object `window.quillory`, injected before the
// page's scripts run. Opened in an ordinary browser there is none, and every operation here
// reports "доступно в приложении" (or does nothing) instead of failing.
//
// What the pages use of the bridge (every call returns a Promise; a call outside the window's
// permissions rejects with the shell's error text):
//   invoke(command, args)          shell commands: "core_status", "open_data_folder"
//   app.getVersion()               the application's version text, such as "0.5.0"
//   window.current()               the page's own window handle (not a Promise)
//   window.get(label)              a handle for a label (not a Promise); exists() tells
//     handle: label, show(), hide(), unminimize(), setFocus(), minimize(), close(),
//             startDragging(), exists(), onDragDrop(fn) with {type, paths}
//   event.emit(name, payload)      an application-wide event to every window
//   event.listen(name, fn)         fn({event, payload}); resolves to an unlisten function
//   updater.check()                null, or {version, notes, downloadAndInstall(onEvent)} with
//                                  {event: "started", total}, {event: "progress", chunk},
//                                  {event: "finished"}
//   process.restart()              restarts the application
//   dialog.open(options), dialog.save(options)   native file dialogs: path(s) or null
// Elements with the attribute data-drag-region move the window when pressed (the bridge
// handles that itself).

export const OUTSIDE_SHELL = 'доступно в приложении';
export const NO_WINDOW = 'окно не найдено';

export function bridge() {
  return globalThis.quillory ?? null;
}

export function inShell() {
  return bridge() !== null;
}

/** A shell command; rejects outside the shell. */
export async function invoke(command, args = {}) {
  const b = bridge();
  if (!b) throw new Error(OUTSIDE_SHELL);
  return b.invoke(command, args);
}

/** The application's version, or null outside the shell or when reading it fails. */
export async function appVersion() {
  const b = bridge();
  if (!b) return null;
  try {
    const v = await b.app.getVersion();
    return v ? String(v) : null;
  } catch {
    return null;
  }
}

function errorText(err) {
  return err instanceof Error ? err.message : String(err);
}

/**
 * Brings the window `label` forward: show, restore when minimised (a failure there is
 * ignored), focus. Gives {ok: true} or {ok: false, reason}.
 */
export async function openWindow(label) {
  const b = bridge();
  if (!b) return { ok: false, reason: OUTSIDE_SHELL };
  try {
    const win = b.window.get(label);
    if (!(await win.exists())) return { ok: false, reason: NO_WINDOW };
    await win.show();
    try {
      await win.unminimize();
    } catch {
      // a window that was not minimised may refuse; it is shown either way
    }
    await win.setFocus();
    return { ok: true };
  } catch (err) {
    return { ok: false, reason: errorText(err) };
  }
}

/** Runs one operation on the page's own window; nothing happens outside the shell. */
export async function ownWindow(operation) {
  const b = bridge();
  if (!b) return false;
  try {
    await b.window.current()[operation]();
    return true;
  } catch (err) {
    console.warn(`window ${operation}:`, err);
    return false;
  }
}

/** Sends an application-wide event; false outside the shell or when sending fails. */
export async function emitEvent(name, payload = null) {
  const b = bridge();
  if (!b) return false;
  try {
    await b.event.emit(name, payload);
    return true;
  } catch {
    return false;
  }
}

/**
 * Listens to an application-wide event; `handler` gets the event's payload. Resolves to an
 * unlisten function (a no-op outside the shell).
 */
export async function listenEvent(name, handler) {
  const b = bridge();
  if (!b) return () => {};
  try {
    return await b.event.listen(name, (event) => handler(event?.payload ?? null));
  } catch (err) {
    console.warn(`listen ${name}:`, err);
    return () => {};
  }
}

/** The shell's updater, reached only when first needed; null outside the shell. */
export function updater() {
  return bridge()?.updater ?? null;
}

/** Restarts the application through the shell. */
export async function restartApp() {
  const b = bridge();
  if (!b) throw new Error(OUTSIDE_SHELL);
  return b.process.restart();
}
