// The onboarding page in Chromium against a scripted engine: steps and navigation, the
// microphone monitor, the hotkey check (live pushes only), runtime progress, privacy from the
// engine's setting, the dictated terms, the permissions screen and finishing.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, newPage, pageUrl, pushAndWait, screenshot, startScriptedEngine, until } from './support/harness.mjs';
import { addTerm, runtimeLabel, smoothLevel } from '../../pages/onboarding/steps.js';
import { fullSettings } from './support/settings_page.mjs';

const env = browserSuite();

function answers() {
  return {
    'get:theme': { value: 'system' },
    'get:hardware': { summary: 'Intel i5 · 16 ГБ · без GPU', profile: 'cpu-only', verdict: 'Потянет: базовая модель.' },
    'get:audio_devices': { devices: [{ index: 0, name: 'Встроенный' }, { index: 2, name: 'USB' }], current: '' },
    'get:glossary': { size: 12, sets: [{ id: 'dev', label: 'Разработка', count: 120 }] },
    'get:runtime_status': { state: 'idle', pct: 0, label: '' },
    'get:settings': fullSettings({ privacy: { strict_local: false, command_enabled: false, has_cloud_key: false } }),
    'get:permissions': { platform: 'windows', needed: false, all_granted: true },
    'cmd:mic_monitor': (m) => ({ monitor: m.value, ok: true }),
    'cmd:set_strict_local': (m) => ({ strict_local: m.value }),
    'cmd:onboarding_done': { done: true, ok: true },
    'cmd:glossary_learn': { ok: true },
    'cmd:glossary_add_set': { ok: true, added: 120 },
    'cmd:set_audio_device': (m) => ({ device: m.value, ok: true }),
  };
}

async function onboarding({ extra = {}, shell = null, state = null, colorScheme = 'dark', firstStep = true } = {}) {
  const engine = await startScriptedEngine({ answers: { ...answers(), ...extra }, state });
  const page = await newPage(env.browser, { shell, colorScheme, origin: env.pages.origin, viewport: { width: 860, height: 560 } });
  await page.goto(pageUrl(env.pages.origin, 'onboarding', { ws: `127.0.0.1:${engine.port}` }));
  await until(() => engine.count('get:permissions') === 1, { what: 'the ready check' });
  const o = {
    engine,
    page,
    text: (sel) => page.locator(sel).textContent(),
    sent: (key) => engine.requests.filter((r) => r.key === key),
    step: () => page.locator('.screen').getAttribute('data-step'),
    async to(step) {
      while (Number(await o.step()) < step) await page.locator('#next').click();
      while (Number(await o.step()) > step) await page.locator('#back').click();
    },
    async done() {
      assert.deepEqual(page.violations, []);
      assert.deepEqual(page.consoleErrors, []);
      await page.context().close();
      await engine.close();
    },
  };
  if (firstStep) await until(async () => (await o.step()) === '1', { what: 'step 1' });
  return o;
}

test('pure rules: runtime labels, the smoothed level, one entry per variant', () => {
  assert.equal(runtimeLabel({ state: 'downloading', label: '', pct: 41.6 }), 'Загружаю GPU-движок… 42%');
  assert.equal(runtimeLabel({ state: 'done', label: 'модель распознавания' }), 'Модель распознавания готова.');
  assert.equal(runtimeLabel({ state: 'error', label: '' }), 'GPU-движок не догрузился — нужен интернет (можно продолжить).');
  assert.equal(runtimeLabel({ state: 'error', label: 'языковая модель' }), 'Языковая модель не догрузилась — нужен интернет (можно продолжить).');
  assert.equal(runtimeLabel({ state: 'done', label: '' }), 'GPU-движок готов.');
  assert.equal(runtimeLabel({ state: 'checking', label: 'CUDA' }), 'Проверяю CUDA…');
  assert.equal(runtimeLabel({ state: 'idle' }), '');
  assert.equal(smoothLevel(0.2, 0.9), 0.9);
  assert.ok(Math.abs(smoothLevel(1, 0) - 0.82) < 1e-9);
  assert.equal(smoothLevel(0, 7), 1);
  const terms = addTerm(addTerm([], 'Серп', 'SERP'), 'серп', 'Serp');
  assert.deepEqual(terms, [{ variant: 'серп', canonical: 'Serp' }]);
});

describe('steps', () => {
  test('buttons by step; the monitor on step 2 only; the device list; the hardware profile', async () => {
    const o = await onboarding();
    assert.equal(await o.text('#next'), 'Начать');
    assert.equal(await o.page.locator('#back').count(), 0);
    await o.to(2);
    await until(() => o.page.locator('#device-sel option').count().then((n) => n === 3), { what: 'devices' });
    assert.equal(await o.text('#device-sel option:first-child'), 'Микрофон по умолчанию');
    await pushAndWait(o.page, o.engine, { type: 'level', rms: 0.5 });
    assert.equal(await o.page.locator('#mic-fill').evaluate((el) => el.style.width), '50%');
    await o.to(3);
    await o.to(2);
    await until(() => o.sent('cmd:mic_monitor').length >= 4, { what: 'monitor commands' });
    // Every rendering sends the step's monitor state; what matters is the changes.
    const values = o.sent('cmd:mic_monitor').map((r) => r.value).filter((v, i, all) => i === 0 || all[i - 1] !== v);
    assert.deepEqual(values, [false, true, false, true]);
    await o.to(4);
    assert.equal(await o.text('#hw-sub'), 'Intel i5 · 16 ГБ · без GPU');
    assert.equal(await o.page.locator('.profile.is-active').getAttribute('data-profile'), 'cpu-only');
    assert.equal(await o.page.locator('#rt-prog').isVisible(), false);
    await pushAndWait(o.page, o.engine, { type: 'runtime', state: 'downloading', pct: 41.6, label: '' });
    assert.equal(await o.text('#rt-label'), 'Загружаю GPU-движок… 42%');
    await o.to(7);
    assert.equal(await o.text('#finish'), 'Начать диктовать');
    assert.equal(await o.text('#skip'), 'Открыть настройки');
    await o.done();
  });

  test('the hotkey check: the replayed state never counts, a live one after the step opened does', async () => {
    const o = await onboarding({ state: { state: 'done', variant: 'A', privacy: 'local', label: null } });
    await o.to(3);
    assert.equal(await o.text('#hk-check'), 'нажмите клавишу диктовки — проверим, что она ловится');
    // A reconnection replays the cached state before its `ready`.
    o.engine.connections[0].ws.terminate();
    await until(() => o.engine.connections.length === 2 && o.engine.count('get:permissions') === 2, { what: 'the reconnection' });
    await o.page.waitForTimeout(100);
    assert.equal(await o.text('#hk-check'), 'нажмите клавишу диктовки — проверим, что она ловится');
    await pushAndWait(o.page, o.engine, { type: 'state', state: 'listen', variant: 'A', privacy: 'local', label: null });
    await until(async () => (await o.text('#hk-check')) === 'клавиша работает ✓', { what: 'the check' });
    assert.equal(await o.page.locator('.check__dot.is-ok').count(), 1);
    await o.done();
  });

  test('privacy starts on the recommended local card whatever the engine says; a pick is sent', async () => {
    // A fresh install's engine answers strict local off: that is no choice of the cloud.
    const o = await onboarding();
    await until(() => o.engine.count('get:settings') >= 1, { what: 'the settings read' });
    await o.to(5);
    await o.page.waitForTimeout(100);
    assert.equal(await o.page.locator('.mode--local').getAttribute('aria-checked'), 'true');
    assert.equal(await o.page.locator('.mode--cloud').getAttribute('aria-checked'), 'false');
    assert.match(await o.text('.mode--local .mode__tag'), /рекомендуем/);
    assert.equal(o.sent('cmd:set_strict_local').length, 0, 'nothing is sent before a pick');
    await screenshot(o.page, 'onboarding-privacy-fresh-install');
    await o.page.locator('.mode--cloud').click();
    await until(() => o.sent('cmd:set_strict_local').length === 1, { what: 'set_strict_local' });
    assert.equal(o.sent('cmd:set_strict_local')[0].value, false);
    assert.equal(await o.page.locator('.mode--cloud').getAttribute('aria-checked'), 'true');
    await o.page.locator('.mode--local').click();
    await until(() => o.sent('cmd:set_strict_local').length === 2, { what: 'the second pick' });
    assert.equal(o.sent('cmd:set_strict_local')[1].value, true);
    assert.equal(await o.page.locator('.mode--local').getAttribute('aria-checked'), 'true');
    await o.done();
  });

  test('no global hooks on this system: the hotkey step says so and is skipped, the last step promises no key', async () => {
    const o = await onboarding({ extra: { 'get:settings': fullSettings({ dictation: { hotkeys_available: false } }) } });
    await o.to(3);
    await until(async () => /недоступны/.test(await o.text('#hk-check')), { what: 'the honest check' });
    assert.equal(await o.text('#hk-check'), 'Глобальные горячие клавиши на этой системе недоступны');
    assert.equal(await o.page.locator('.check__dot.is-off').count(), 1);
    assert.equal(await o.text('#next'), 'Пропустить шаг');
    await screenshot(o.page, 'onboarding-hotkeys-unavailable');
    await o.page.locator('#next').click();
    await until(async () => (await o.step()) === '4', { what: 'step 4' });
    await o.to(7);
    assert.equal(await o.text('#done-lead'), 'Глобальные горячие клавиши на этой системе недоступны.');
    await o.done();
  });

  test('glossary step: copying until edited, one entry per variant, set added, learn failures', async () => {
    let learnAnswer = { ok: true };
    const o = await onboarding({ extra: { 'cmd:glossary_learn': () => learnAnswer } });
    await o.to(6);
    await until(async () => (await o.text('#cap-count')) === 'В вашем словаре 12 терминов', { what: 'the count' });
    await o.page.locator('#cap-raw').fill('серп');
    assert.equal(await o.page.locator('#cap-canon').inputValue(), 'серп');
    await o.page.locator('#cap-canon').fill('SERP');
    await o.page.locator('#cap-raw').fill('серп ');
    assert.equal(await o.page.locator('#cap-canon').inputValue(), 'SERP');
    await o.page.locator('#cap-add').click();
    await until(() => o.page.locator('.cap-term').count().then((n) => n === 1), { what: 'the term' });
    await o.page.locator('#cap-raw').fill('Серп');
    await o.page.locator('#cap-canon').fill('Serp');
    await o.page.locator('#cap-canon').press('Enter');
    await until(async () => (await o.text('.cap-term__canon')) === 'Serp', { what: 'the newest' });
    assert.equal(await o.page.locator('.cap-term').count(), 1);
    learnAnswer = { ok: false, error: 'глоссарий недоступен' };
    await o.page.locator('#cap-raw').fill('кубер');
    await o.page.locator('#cap-add').click();
    await until(async () => (await o.text('#cap-hint')) === 'Не вышло запомнить термин: глоссарий недоступен', { what: 'its own error' });
    learnAnswer = { ok: false, error: 'вариант длиннее 3 слов' };
    await o.page.locator('#cap-add').click();
    await until(async () => (await o.text('#cap-hint')) === 'Термин длиннее трёх слов — назовите короче.', { what: 'the length rule' });
    await o.page.locator('.sphere[data-set="dev"]').click();
    await until(async () => (await o.text('#cap-hint')) === 'Добавили 120 терминов из набора.', { what: 'the set' });
    await until(async () => (await o.page.locator('.sphere[data-set="dev"]').isDisabled()), { what: 'the set marked' });
    await o.done();
  });

  test('step 6 puts the caret in the dictation field, never over a field the user already chose', async () => {
    const o = await onboarding();
    await o.to(5);
    // The step focuses its field a moment after it opens; a field chosen within that moment keeps it.
    for (const [chosen, expected] of [[null, 'cap-raw'], ['cap-canon', 'cap-canon']]) {
      const focused = await o.page.evaluate(async (id) => {
        document.getElementById('next').click();
        if (id) document.getElementById(id).focus();
        await new Promise((resolve) => setTimeout(resolve, 200));
        return document.activeElement?.id ?? null;
      }, chosen);
      assert.equal(focused, expected, `chosen: ${chosen}`);
      await screenshot(o.page, `onboarding-glossary-focus-${expected}`);
      await o.to(5);
    }
    await o.done();
  });

  test('"Пропустить" on step 2 stops the monitor, records the end and closes the window', async () => {
    const o = await onboarding({ shell: {} });
    await o.to(2);
    await o.page.locator('#skip').click();
    await until(() => o.sent('cmd:onboarding_done').length === 1, { what: 'onboarding_done' });
    const keys = o.engine.keys();
    assert.ok(keys.lastIndexOf('cmd:mic_monitor') < keys.indexOf('cmd:onboarding_done'));
    assert.equal(o.sent('cmd:mic_monitor').at(-1).value, false);
    await until(async () => (await o.page.evaluate(() => window.__shellCalls)).some((c) => c[0] === 'close'), { what: 'the close' });
    await o.done();
  });

  test('the permissions screen while the engine reports missing permissions', async () => {
    const o = await onboarding({ firstStep: false, extra: { 'get:permissions': { platform: 'macos', needed: true, all_granted: false, microphone: 'granted', accessibility: 'denied' } } });
    await until(() => o.page.locator('#perms').isVisible(), { what: 'the screen' });
    assert.deepEqual(await o.page.locator('.perm__title').allTextContents(), ['Микрофон — выдан', 'Универсальный доступ', 'Мониторинг ввода']);
    await screenshot(o.page, 'onboarding-permissions-dark');
    await o.page.locator('#perm-continue').click();
    await until(async () => (await o.step()) === '1', { what: 'back to the step' });
    await o.done();
  });
});

describe('screenshots', () => {
  test('the glossary counts in their plural forms for 1, 2, 5, 11 and 21 terms', async () => {
    const counts = [1, 2, 5, 11, 21];
    const words = { 1: 'термин', 2: 'термина', 5: 'терминов', 11: 'терминов', 21: 'термин' };
    let size = 1;
    const sets = counts.map((n) => ({ id: `s${n}`, label: `Набор ${n}`, count: n }));
    const o = await onboarding({ extra: {
      'get:glossary': () => ({ size, sets }),
      'cmd:glossary_add_set': (m) => { size = Number(m.set_id.slice(1)); return { ok: true, added: size }; },
    } });
    await o.to(6);
    await until(async () => (await o.text('#cap-count')) === 'В вашем словаре 1 термин', { what: 'one term' });
    for (const n of counts) {
      await o.page.locator(`.sphere[data-set="s${n}"]`).click();
      await until(async () => (await o.text('#cap-hint')) === `Добавили ${n} ${words[n]} из набора.`, { what: `the hint for ${n}` });
      await until(async () => (await o.text('#cap-count')) === `В вашем словаре ${n} ${words[n]}`, { what: `the count ${n}` });
      await screenshot(o.page, `onboarding-terms-${n}`);
    }
    await o.done();
  });
  for (const scheme of ['dark', 'light']) {
    test(`every step, ${scheme}`, async () => {
      const o = await onboarding({ colorScheme: scheme });
      for (let step = 1; step <= 7; step++) {
        await o.to(step);
        if (step === 2) await pushAndWait(o.page, o.engine, { type: 'level', rms: 0.55 });
        if (step === 4) await pushAndWait(o.page, o.engine, { type: 'runtime', state: 'downloading', pct: 63, label: 'CUDA-движок' });
        await o.page.waitForTimeout(200);
        await screenshot(o.page, `onboarding-step${step}-${scheme}`);
      }
      await o.done();
    });
  }
});
