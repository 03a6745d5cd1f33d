// The page bridge: `window.quillory`, injected by the shell into every page before the page's
// own scripts. Every call returns a promise; a refused call (outside the window's
// permissions, or failed) rejects with an Error whose message is the shell's text.
//
//   quillory.invoke(cmd, args)            shell commands: 'core_status', 'open_data_folder'
//   quillory.event.listen(name, fn)       application events; resolves to an unlisten function;
//                                         fn gets {event, payload}
//   quillory.event.emit(name, payload)    to every window
//   quillory.event.emitTo(label, name, payload)
//   quillory.window.current()             this page's window; quillory.window.get(label)
//     .show() .hide() .unminimize() .setFocus() .minimize() .close() .startDragging()
//     .isVisible() .exists() and .label; .onDragDrop(fn): fn gets {type: 'enter'|'over'|
//     'drop'|'leave', paths}; resolves to an unlisten function
//   quillory.dialog.open({title, multiple, filters: [{name, extensions}]})  path, paths or null
//   quillory.dialog.save({title, defaultPath, filters})                      path or null
//   quillory.updater.check()              null or {version, notes, date, downloadAndInstall(fn)}
//                                         fn gets {event: 'started', total} / {event:
//                                         'progress', chunk} / {event: 'finished'}
//   quillory.process.restart()
//   quillory.app.getVersion(), quillory.app.getName()
// Elements with the attribute data-drag-region move the window when pressed.
(() => {
  'use strict';
  if (window.quillory) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillory;
  const call = (op, args) => {
    if (!handler) return Promise.reject(new Error('мост оболочки недоступен'));
    return handler.postMessage(JSON.stringify({ op, args: args || {} })).then((text) => {
      const reply = typeof text === 'string' ? JSON.parse(text) : text;
      if (reply && reply.ok) return reply.data === undefined ? null : reply.data;
      throw new Error((reply && reply.error) || 'ошибка моста оболочки');
    });
  };

  const listeners = new Map();  // event name -> Set of handlers
  const channels = new Map();   // updater channel -> progress handler
  const drops = new Set();
  let nextChannel = 1;
  const listen = (name, fn) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return Promise.resolve(() => listeners.get(name).delete(fn));
  };
  const receive = (msg) => {
    if (!msg || typeof msg !== 'object') return;
    if (msg.type === 'event') {
      for (const fn of Array.from(listeners.get(msg.event) || [])) {
        try { fn({ event: msg.event, payload: msg.payload }); } catch (e) { console.error(e); }
      }
    } else if (msg.type === 'updater') {
      const fn = channels.get(msg.channel);
      if (fn) { try { fn(msg.event); } catch (e) { console.error(e); } }
    } else if (msg.type === 'drag') {
      for (const fn of Array.from(drops)) {
        try { fn({ type: msg.kind, paths: msg.paths || [] }); } catch (e) { console.error(e); }
      }
    }
  };
  Object.defineProperty(window, '__quilloryReceive', { value: receive });

  const windowHandle = (label) => {
    const op = (name) => () => call(`window.${name}`, { label });
    return Object.freeze({
      label,
      show: op('show'), hide: op('hide'), unminimize: op('unminimize'), setFocus: op('set_focus'),
      minimize: op('minimize'), close: op('close'), startDragging: op('start_dragging'),
      isVisible: op('is_visible'), exists: op('exists'),
      onDragDrop: (fn) => { drops.add(fn); return Promise.resolve(() => drops.delete(fn)); },
    });
  };
  // The host defines the window's label before this script runs.
  const currentLabel = String(window.__quilloryLabel || '');

  const quillory = Object.freeze({
    invoke: (cmd, args) => call('invoke', { cmd, args: args || {} }),
    event: Object.freeze({
      listen,
      emit: (event, payload) => call('event.emit', { event, payload: payload === undefined ? null : payload }),
      emitTo: (target, event, payload) =>
        call('event.emit_to', { target, event, payload: payload === undefined ? null : payload }),
    }),
    window: Object.freeze({
      current: () => windowHandle(currentLabel),
      get: (label) => windowHandle(label),
    }),
    dialog: Object.freeze({
      open: (options) => call('dialog.open', options || {}),
      save: (options) => call('dialog.save', options || {}),
    }),
    updater: Object.freeze({
      check: () => call('updater.check').then((found) => {
        if (!found) return null;
        return Object.freeze({
          ...found,
          downloadAndInstall: (onEvent) => {
            const channel = nextChannel++;
            if (onEvent) channels.set(channel, onEvent);
            return call('updater.download_and_install', { channel })
              .finally(() => channels.delete(channel));
          },
        });
      }),
    }),
    process: Object.freeze({ restart: () => call('process.restart') }),
    app: Object.freeze({ getVersion: () => call('app.version'), getName: () => call('app.name') }),
    // Any bridge operation by name, for operations without a helper above.
    call,
  });
  Object.defineProperty(window, 'quillory', { value: quillory, enumerable: true });

  document.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0 || !(ev.target instanceof Element)) return;
    const region = ev.target.closest('[data-drag-region]');
    if (!region || ev.target.closest('button, a, input, select, textarea, [data-no-drag]')) return;
    ev.preventDefault();
    call('window.start_dragging', { label: currentLabel }).catch(() => {});
  }, true);
})();
