// Every page in Chromium: the release content policy, the fonts, the shared theme module and
// the title bar over the fake shell bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, newPage, pageUrl, pushAndWait, startScriptedEngine, until } from './support/harness.mjs';

const env = browserSuite();
const LABELS = ['main', 'settings', 'onboarding', 'studio', 'overlay'];

test('every page loads under the release content policy without a violation', async () => {
  const engine = await startScriptedEngine({ answers: { 'get:theme': { value: 'system' } } });
  for (const label of LABELS) {
    const page = await newPage(env.browser);
    await page.goto(pageUrl(env.pages.origin, label, { ws: `127.0.0.1:${engine.port}` }));
    await until(() => engine.connections.some((c) => c.path.startsWith(`/${label}`)), { what: `${label} to connect` });
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family);
    });
    await page.waitForTimeout(100);
    assert.deepEqual(page.violations, [], label);
    assert.deepEqual(page.consoleErrors.filter((e) => !/неизвестный запрос/.test(e)), [], label);
    if (label !== 'overlay') assert.ok(fonts.includes('Inter'), `${label}: Inter loaded`);
    await page.context().close();
  }
  // The policy is in force: a connection outside connect-src is refused and reported.
  const page = await newPage(env.browser);
  await page.goto(pageUrl(env.pages.origin, 'studio', { ws: `127.0.0.1:${engine.port}` }));
  await page.evaluate(() => fetch('http://example.org/').catch(() => {}));
  await until(() => page.violations.length > 0, { what: 'a reported violation' });
  await page.context().close();
  await engine.close();
});

test('theme: the engine value and its pushes apply; a forced page theme ignores them; system follows the OS', async () => {
  const engine = await startScriptedEngine({ answers: { 'get:theme': { value: 'dark' } } });
  const page = await newPage(env.browser, { colorScheme: 'dark' });
  const root = () => page.evaluate(() => ['theme-light', 'theme-dark'].filter((c) => document.documentElement.classList.contains(c)).join(' '));
  const stored = () => page.evaluate(() => localStorage.getItem('ql-theme'));
  await page.goto(pageUrl(env.pages.origin, 'settings', { ws: `127.0.0.1:${engine.port}` }));
  await until(() => engine.count('get:theme') === 1, { what: 'get:theme' });
  await until(async () => (await stored()) === 'dark', { what: 'the engine theme' });
  await pushAndWait(page, engine, { type: 'theme', value: 'light' });
  assert.equal(await root(), 'theme-light');
  assert.equal(await stored(), 'light');
  await pushAndWait(page, engine, { type: 'theme' });
  assert.equal(await stored(), 'system', 'a push without value applies system');
  assert.equal(await root(), 'theme-dark', 'system with a dark OS');
  await page.emulateMedia({ colorScheme: 'light' });
  await until(async () => (await root()) === 'theme-light', { what: 'the OS switching to light' });
  // A reload starts from the stored choice, before the engine answers and before the first
  // paint; the light theme resolves from the OS for the stored "system".
  engine.answers['get:theme'] = () => new Promise(() => {});
  await page.evaluate(() => localStorage.setItem('ql-theme', 'dark'));
  await page.reload();
  assert.equal(await root(), 'theme-dark');
  // The stored theme is on the root before the page's modules have run at all.
  await page.evaluate(() => localStorage.setItem('ql-theme', 'light'));
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route('**/assets/settings/settings.js', async (route) => {
    await held;
    await route.continue();
  });
  const connections = engine.connections.length;
  await page.reload({ waitUntil: 'commit' });
  await page.waitForSelector('header.ql-titlebar');
  assert.equal(await root(), 'theme-light');
  assert.equal(engine.connections.length, connections, 'the page module has not run yet');
  release();
  await page.context().close();

  const forced = await newPage(env.browser, { colorScheme: 'dark' });
  await forced.goto(pageUrl(env.pages.origin, 'studio', { ws: `127.0.0.1:${engine.port}`, theme: 'light' }));
  await until(() => engine.connections.some((c) => c.path === '/studio'), { what: 'the studio page' });
  await pushAndWait(forced, engine, { type: 'theme', value: 'dark' });
  assert.deepEqual(await forced.evaluate(() => [...document.documentElement.classList].filter((c) => c.startsWith('theme-'))), ['theme-light']);
  assert.equal(await forced.evaluate(() => localStorage.getItem('ql-theme')), 'light');
  await forced.context().close();
  await engine.close();
});

test('the title bar is the drag region; its buttons minimise and close through the shell bridge', async () => {
  const engine = await startScriptedEngine({ answers: { 'get:theme': { value: 'dark' } } });
  const page = await newPage(env.browser, { shell: {} });
  await page.goto(pageUrl(env.pages.origin, 'settings', { ws: `127.0.0.1:${engine.port}` }));
  for (const label of LABELS.filter((l) => l !== 'overlay')) {
    await page.goto(pageUrl(env.pages.origin, label, { ws: `127.0.0.1:${engine.port}` }));
    assert.equal(await page.locator('header.ql-titlebar[data-drag-region]').count(), 1, label);
  }
  await page.goto(pageUrl(env.pages.origin, 'settings', { ws: `127.0.0.1:${engine.port}` }));
  await page.click('.ql-titlebar [data-window=minimize]');
  await page.click('.ql-titlebar [data-window=close]');
  const windowCalls = () => page.evaluate(() => window.__shellCalls.filter((c) => c[0] !== 'listen'));
  await until(async () => (await windowCalls()).length === 2, { what: 'two window calls' });
  assert.deepEqual(await windowCalls(), [['minimize', 'settings'], ['close', 'settings']]);
  await page.context().close();
  // Outside the shell the buttons do nothing and fail nothing.
  const plain = await newPage(env.browser);
  await plain.goto(pageUrl(env.pages.origin, 'settings', { ws: `127.0.0.1:${engine.port}` }));
  await plain.click('.ql-titlebar [data-window=close]');
  assert.deepEqual(plain.consoleErrors, []);
  await plain.context().close();
  await engine.close();
});
