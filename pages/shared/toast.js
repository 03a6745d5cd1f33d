// toast.js: the page's one-line message at the bottom of the window.
// A new toast replaces the current one and restarts its timer; an empty text shows "готово".

/**
 * createToast(el, {durationMs}) -> toast(text, {durationMs, milestone}).
 * `el` is the page's toast element (class `ql-toast`); it fades in with `is-shown`; a milestone
 * toast adds `ql-toast--milestone` (mint, centred, may wrap).
 */
export function createToast(el, { durationMs = 2200 } = {}) {
  let timer = null;
  function toast(text, options = {}) {
    el.textContent = text ? String(text) : 'готово';
    el.classList.toggle('ql-toast--milestone', Boolean(options.milestone));
    el.classList.add('is-shown');
    clearTimeout(timer);
    timer = setTimeout(() => el.classList.remove('is-shown'), options.durationMs ?? durationMs);
  }
  return toast;
}
