// theme.js: the pages' colour theme.
//
// The user's choice ("light", "dark" or "system") lives in local storage under "ql-theme";
// "system" follows the operating system's colour scheme live. The resolved theme shows as
// exactly one of the classes `theme-light` / `theme-dark` on the root element. Importing this
// module applies the stored choice at once, before the importing page's own code runs.
// A storage failure is ignored: the theme still applies for the page's life.

export const THEME_KEY = 'ql-theme';
const LIGHT_QUERY = '(prefers-color-scheme: light)';

let choice = 'system';

/** "light" and "dark" stay; anything else, none included, becomes "system". */
export function normalizeTheme(value) {
  return value === 'light' || value === 'dark' ? value : 'system';
}

/** The resolved theme ("light" or "dark") of a normalised choice. */
export function resolveTheme(value, matchMedia = globalThis.matchMedia) {
  if (value === 'light' || value === 'dark') return value;
  try {
    return matchMedia(LIGHT_QUERY).matches ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

/** The choice applied last (normalised). */
export function currentTheme() {
  return choice;
}

/** Normalises, resolves, sets the root's class and stores the choice. */
export function applyTheme(value) {
  choice = normalizeTheme(value);
  const resolved = resolveTheme(choice);
  const root = document.documentElement;
  if (!root.classList.contains(`theme-${resolved}`)) {
    // The whole page changes colour at once, without every element's transition.
    root.classList.add('ql-theme-switch');
    requestAnimationFrame(() => requestAnimationFrame(() => root.classList.remove('ql-theme-switch')));
  }
  root.classList.toggle('theme-light', resolved === 'light');
  root.classList.toggle('theme-dark', resolved === 'dark');
  try {
    localStorage.setItem(THEME_KEY, choice);
  } catch {
    // no storage: nothing is remembered
  }
  return resolved;
}

/** Follows the engine's theme through `client`: its `theme` pushes and one `get:theme`. */
export function bindTheme(client) {
  if (!client) return;
  client.onTheme((push) => applyTheme(push?.value));
  client.get('theme').then(
    (data) => applyTheme(data?.value),
    () => {
      // engine down: the stored theme stays; later pushes still apply
    },
  );
}

/**
 * Page start for every page with a client: a `theme` parameter of "light" or "dark" forces
 * that theme and the page stops following the engine; otherwise the engine's theme is bound.
 */
export function startTheme(client, params) {
  const forced = params.get('theme');
  if (forced === 'light' || forced === 'dark') applyTheme(forced);
  else bindTheme(client);
}

function storedChoice() {
  try {
    return localStorage.getItem(THEME_KEY) ?? 'system';
  } catch {
    return 'system';
  }
}

// Outside a page (the helpers' unit tests) there is no document to colour.
if (globalThis.document) applyTheme(storedChoice());
try {
  globalThis.matchMedia(LIGHT_QUERY).addEventListener('change', () => {
    if (choice === 'system') applyTheme('system');
  });
} catch {
  // no media queries: "system" stays dark
}
