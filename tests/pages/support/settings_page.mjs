// settings_page.mjs: the settings page on a scripted engine, for the settings tests.
import assert from 'node:assert/strict';
import { assertConsoleMessages, newPage, pageUrl, startScriptedEngine, until } from './harness.mjs';
import { settings } from './fixtures.mjs';

export function fullSettings(over = {}) {
  const base = settings({ command_modifier: '' });
  return {
    ...base,
    cleanup: { mode: 'baseline', enabled: true, llm_model: 'qwen2.5-1.5b', llm_backend: 'ollama', llm_model_id: 'qwen2.5-1.5b', warm_on_start: false, fillers_enabled: true, fillers: [] },
    glossary: { enabled: true, terms: ['Kubernetes'], size: 1, threshold: 0.85 },
    privacy: { strict_local: false, command_enabled: false, has_cloud_key: false },
    history: { count: 12, path: '/home/u/.local/share/Orvel/history.jsonl', keep_audio: false },
    contribute: { enabled: false, domain: 'general' },
    analytics: { enabled: false },
    about: { version: '0.5.0', model: 'large-v3-turbo', llm_model: 'qwen2.5-1.5b', cloud_model: '' },
    ...over,
  };
}

export function baseAnswers() {
  return {
    'get:theme': { value: 'system' },
    'get:settings': fullSettings(),
    'get:audio_devices': { devices: [{ index: 0, name: 'Встроенный микрофон', default: true }, { index: 3, name: 'USB <Mic>' }], current: '' },
    'cmd:mic_monitor': (m) => ({ monitor: m.value, ok: true }),
    'cmd:set_config': (m) => ({ section: m.section, key: m.key, value: m.value }),
    'cmd:set_theme': (m) => ({ value: m.value }),
    'get:transforms': { items: [], enabled: true },
  };
}

/**
 * The settings page on a scripted engine, after its first two renders (load and `ready`).
 * Options: answers (merged over the defaults), shell (the fake bridge's spec), colorScheme.
 */
export async function openSettings(env, { answers = {}, shell = null, colorScheme = 'dark' } = {}) {
  const engine = await startScriptedEngine({ answers: { ...baseAnswers(), ...answers } });
  const page = await newPage(env.browser, { shell, colorScheme, origin: env.pages.origin, viewport: { width: 720, height: 560 } });
  // Counts the page's renders of its tab list: each snapshot read that arrived renders it once.
  await page.addInitScript(() => {
    window.__navRenders = 0;
    new MutationObserver((records) => {
      if (records.some((r) => r.target.id === 'nav' && r.addedNodes.length > 0)) window.__navRenders += 1;
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(pageUrl(env.pages.origin, 'settings', { ws: `127.0.0.1:${engine.port}` }));
  await until(async () => (await page.locator('#tab-title').textContent()) === 'Основное', { what: 'the first render' });
  // The load and the `ready` push each read the snapshot; the second render replaces the
  // first, and would end a capture or an edit a test had begun before it.
  await until(() => engine.count('get:settings') >= 2, { what: 'the second read' });
  await until(async () => (await page.evaluate(() => window.__navRenders)) >= 2, { what: 'the second render' });
  const s = {
    engine,
    page,
    text: (sel) => page.locator(sel).textContent(),
    toast: () => page.locator('#toast').textContent(),
    sent: (key) => engine.requests.filter((r) => r.key === key),
    async tab(id) {
      await page.locator(`.nav__item[data-tab="${id}"]`).click();
      await until(async () => (await page.locator('.nav__item.is-active').getAttribute('data-tab')) === id, { what: `tab ${id}` });
    },
    /**
     * Ends the test: no policy violation and no console error; the console warnings are
     * exactly those the test provoked (patterns, one match each at least).
     */
    async done(expectedWarnings = []) {
      assert.deepEqual(page.violations, [], 'no content-policy violation');
      assertConsoleMessages(page.consoleErrors, [], 'console error or uncaught exception');
      assertConsoleMessages(page.consoleWarnings, expectedWarnings, 'console warning');
      await page.context().close();
      await engine.close();
    },
  };
  return s;
}
