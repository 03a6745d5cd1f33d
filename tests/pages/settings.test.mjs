// The settings page in Chromium against a scripted engine: the frame and navigation, the
// general and dictation tabs, the hotkey capture with its conflict check, the microphone
// monitor, and commands that fail.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, pushAndWait, screenshot, until } from './support/harness.mjs';
import { fullSettings, openSettings } from './support/settings_page.mjs';

const env = browserSuite();
const settingsPage = (options) => openSettings(env, options);

describe('frame and general tab', () => {
  test('eight tabs in order; the general tab from the snapshot; autostart unavailable', async () => {
    const s = await settingsPage();
    const labels = await s.page.locator('.nav__item').allTextContents();
    assert.deepEqual(labels, ['Основное', 'Диктовка', 'Чистка', 'Трансформы', 'Сниппеты', 'Глоссарий', 'Данные и приватность', 'О программе']);
    assert.equal(await s.page.locator('.nav__item.is-active').getAttribute('aria-selected'), 'true');
    assert.equal(await s.page.locator('#typing-wpm').inputValue(), '40');
    const auto = s.page.locator('.switch[aria-label="Автозапуск"]');
    assert.match(await auto.getAttribute('class'), /is-disabled/);
    assert.equal(await auto.getAttribute('tabindex'), null);
    assert.ok((await s.text('#tab-body')).includes('доступно только в Windows'));
    assert.equal(await s.text('#footer-note'), 'часть настроек применится после перезапуска');
    await s.done();
  });

  test('typing speed: out of range and empty refused with a toast, 5, 400 and 12.7 written', async () => {
    const s = await settingsPage();
    // The first focus of the window reloads the snapshot; let that settle before typing.
    await s.page.locator('#typing-wpm').focus();
    await s.page.waitForTimeout(300);
    for (const [value, written] of [['4', null], ['401', null], ['', null], ['5', 5], ['400', 400], ['12.7', 12]]) {
      const before = s.sent('cmd:set_config').length;
      const reads = s.sent('get:settings').length;
      // Typed and committed in one step, so a re-render cannot come between the two.
      await s.page.evaluate((v) => {
        const el = document.getElementById('typing-wpm');
        el.value = v;
        el.dispatchEvent(new Event('change'));
      }, value);
      if (written === null) {
        await until(async () => (await s.toast()) === 'введите 5–400', { what: `refusal of ${value}` });
        assert.equal(s.sent('cmd:set_config').length, before, value);
        await s.page.evaluate(() => (document.getElementById('toast').textContent = ''));
      } else {
        await until(() => s.sent('cmd:set_config').length === before + 1, { what: `write of ${value}` });
        await until(() => s.sent('get:settings').length > reads, { what: `the re-read after ${value}` });
        await until(async () => (await s.page.locator('#typing-wpm').inputValue()) === '40', { what: 'the re-render' });
        await s.page.waitForTimeout(100);
        const r = s.sent('cmd:set_config').at(-1);
        assert.deepEqual([r.section, r.fields.key, r.value], ['ui', 'typing_wpm', written]);
      }
    }
    await s.done();
  });

  test('theme pick applies at once, sends set_theme and says so; a switch writes and re-reads', async () => {
    const s = await settingsPage();
    await s.page.locator('.seg__opt[data-value="light"]').click();
    await until(() => s.sent('cmd:set_theme').length === 1, { what: 'set_theme' });
    assert.equal(s.sent('cmd:set_theme')[0].value, 'light');
    assert.ok(await s.page.evaluate(() => document.documentElement.classList.contains('theme-light')));
    await until(async () => (await s.toast()) === 'тема: светлая', { what: 'the theme toast' });
    const reads = s.sent('get:settings').length;
    await s.page.locator('.switch[aria-label="Звуки"]').click();
    await until(() => s.sent('get:settings').length === reads + 1, { what: 'the re-read' });
    const r = s.sent('cmd:set_config').at(-1);
    assert.deepEqual([r.section, r.fields.key, r.value], ['feedback', 'sounds', false]);
    await s.done();
  });

  test('a rejected command is told as failed, re-reads nothing and keeps the typed value', async () => {
    const s = await settingsPage({ answers: { 'cmd:set_config': () => { throw new Error('настройка ui.typing_wpm ожидает число'); } } });
    const reads = s.sent('get:settings').length;
    await s.page.locator('#typing-wpm').fill('77');
    await s.page.locator('#typing-wpm').dispatchEvent('change');
    await until(async () => (await s.toast()) === 'настройка ui.typing_wpm ожидает число', { what: 'the failure toast' });
    assert.equal(s.sent('get:settings').length, reads);
    assert.equal(await s.page.locator('#typing-wpm').inputValue(), '77');
    await s.done([/^cmd:set_config: настройка ui\.typing_wpm ожидает число$/]);
  });

  test('no engine reply: "нет связи с ядром…", no tab, and a retry that reconnects and reads again', async () => {
    const s = await settingsPage();
    const answer = s.engine.answers['get:settings'];
    s.engine.answers['get:settings'] = () => { throw new Error('нет'); };
    await s.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until(async () => (await s.text('#tab-title')) === 'нет связи с ядром…', { what: 'the no-engine title' });
    assert.equal(await s.page.locator('#tab-body .srow, #tab-body .scard').count(), 0);
    assert.equal(await s.text('#reconnect'), 'Повторить');
    await screenshot(s.page, 'settings-no-engine');
    // The engine comes back on a new connection: the button reconnects and reads again.
    s.engine.answers['get:settings'] = answer;
    s.engine.connections[0].ws.terminate();
    const reads = s.sent('get:settings').length;
    await s.page.locator('#reconnect').click();
    await until(async () => (await s.text('#tab-title')) === 'Основное', { what: 'the tab again' });
    assert.ok(s.sent('get:settings').length > reads);
    assert.ok(s.engine.connections.length >= 2);
    await s.done([/^get:settings: Error: нет\n/]);
  });

  test('a tab opens at its top; a re-render of the same tab keeps its place', async () => {
    const s = await settingsPage();
    await s.page.setViewportSize({ width: 600, height: 420 });
    const top = () => s.page.locator('#tab-body').evaluate((el) => el.scrollTop);
    const scrollDown = () => s.page.locator('#tab-body').evaluate((el) => { el.scrollTop = el.scrollHeight; return el.scrollTop; });
    await s.tab('dictation');
    assert.ok((await scrollDown()) > 0, 'the dictation tab is taller than the window');
    for (const next of ['general', 'cleanup', 'data', 'about']) {
      await s.tab(next);
      assert.equal(await top(), 0, next);
      await scrollDown();
    }
    await s.tab('data');
    const kept = await scrollDown();
    const reads = s.sent('get:settings').length;
    const renders = await s.page.evaluate(() => window.__navRenders);
    await s.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until(() => s.sent('get:settings').length === reads + 1, { what: 'the reload' });
    // Judged once the reload has drawn the tab again, not at some moment after the request.
    await until(async () => (await s.page.evaluate(() => window.__navRenders)) === renders + 1, { what: 'the re-render' });
    assert.equal(await top(), kept);
    await s.done();
  });
});

describe('dictation tab', () => {
  test('microphones listed (names as text); monitor true once, false once on leaving; level fills the bar', async () => {
    const s = await settingsPage();
    await s.tab('dictation');
    await until(() => s.page.locator('#mic-device option').count().then((n) => n === 3), { what: 'the device list' });
    assert.deepEqual(await s.page.locator('#mic-device option').allTextContents(), ['По умолчанию (Встроенный микрофон)', 'Встроенный микрофон', 'USB <Mic>']);
    await until(() => s.sent('cmd:mic_monitor').length === 1, { what: 'monitor on' });
    await pushAndWait(s.page, s.engine, { type: 'level', rms: 0.426 });
    assert.equal(await s.page.locator('#mic-level-fill').evaluate((el) => el.style.width), '43%');
    await pushAndWait(s.page, s.engine, { type: 'level', rms: 3 });
    assert.equal(await s.page.locator('#mic-level-fill').evaluate((el) => el.style.width), '100%');
    await s.page.evaluate(() => window.dispatchEvent(new Event('focus'))); // a re-render of the same tab
    await until(() => s.sent('get:settings').length >= 2, { what: 'the focus reload' });
    await s.tab('general');
    await until(() => s.sent('cmd:mic_monitor').length === 2, { what: 'monitor off' });
    assert.deepEqual(s.sent('cmd:mic_monitor').map((r) => r.value), [true, false]);
    await s.done();
  });

  test('the monitor stops when the window is hidden and starts again when shown', async () => {
    const s = await settingsPage();
    await s.tab('dictation');
    await until(() => s.sent('cmd:mic_monitor').length === 1, { what: 'monitor on' });
    const setVisibility = (state) => s.page.evaluate((v) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => v });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);
    await setVisibility('hidden');
    await until(() => s.sent('cmd:mic_monitor').length === 2, { what: 'monitor off on hiding' });
    await setVisibility('visible');
    await until(() => s.sent('cmd:mic_monitor').length === 3, { what: 'monitor on on showing' });
    assert.deepEqual(s.sent('cmd:mic_monitor').map((r) => r.value), [true, false, true]);
    await s.done();
  });

  test('"Готово" and the close button in the shell stop the monitor before closing', async () => {
    const s = await settingsPage({ shell: {} });
    await s.tab('dictation');
    await until(() => s.sent('cmd:mic_monitor').length === 1, { what: 'monitor on' });
    await s.page.locator('#btn-save').click();
    await until(() => s.sent('cmd:mic_monitor').length === 2, { what: 'monitor off' });
    await until(async () => (await s.page.evaluate(() => window.__shellCalls)).some((c) => c[0] === 'close'), { what: 'the close' });
    await s.tab('general');
    await s.tab('dictation');
    await until(() => s.sent('cmd:mic_monitor').length === 3, { what: 'monitor on again' });
    await s.page.locator('#win-close').click();
    await until(() => s.sent('cmd:mic_monitor').length === 4, { what: 'monitor off by the title bar' });
    assert.deepEqual(s.sent('cmd:mic_monitor').map((r) => r.value), [true, false, true, false]);
    const calls = await s.page.evaluate(() => window.__shellCalls);
    assert.equal(calls.filter((c) => c[0] === 'close').length, 2);
    assert.ok(calls.some((c) => c[0] === 'listen' && c[1] === 'goto-diagnostics'));
    await s.done();
  });

  test('a microphone the engine could not open: the microphone toast and the hint', async () => {
    const s = await settingsPage({ answers: { 'cmd:set_audio_device': (m) => ({ device: m.value, ok: false }) } });
    await s.tab('dictation');
    await until(() => s.page.locator('#mic-device option').count().then((n) => n === 3), { what: 'the device list' });
    await s.page.locator('#mic-device').selectOption('3');
    await until(async () => (await s.toast()) === 'сохранено, но микрофон не открылся — проверьте устройство', { what: 'the toast' });
    await until(() => s.page.locator('#mic-level-hint').isVisible(), { what: 'the hint' });
    assert.equal(s.sent('cmd:set_audio_device')[0].value, '3');
    await s.done([/^cmd:set_audio_device: $/]);
  });

  test('a model outside the list shows as unknown, not as the first option; nothing is written until picked', async () => {
    const s = await settingsPage({ answers: { 'get:settings': fullSettings({ dictation: { ...fullSettings().dictation, model: 'tiny' } }) } });
    await s.tab('dictation');
    assert.equal(await s.page.locator('#asr-model').inputValue(), 'tiny');
    assert.equal(await s.page.locator('#asr-model option:checked').textContent(), 'tiny (неизвестная модель)');
    assert.equal(await s.page.locator('#asr-model option:checked').isDisabled(), true);
    assert.equal(await s.page.locator('#asr-language option:checked').textContent(), 'Русский');
    assert.equal(s.sent('cmd:set_config').length, 0);
    await s.done();
  });
});

test('a model file of the user\'s shows by its name; a named model this build cannot load is asked about first', async () => {
  const model = '/home/u/Загрузки/модели/ggml-small.bin';
  const unavailable = 'зеркало моделей не задано, а без него модель по имени не загрузить';
  const s = await settingsPage({
    answers: {
      'get:settings': fullSettings({
        dictation: { ...fullSettings().dictation, model, model_name: 'ggml-small.bin', model_unavailable: unavailable },
        about: { version: '0.5.0', model, model_name: 'ggml-small.bin', asr_ready: false, llm_model: 'qwen2.5:7b', cloud_model: 'gpt-4o-mini' },
        privacy: { ...fullSettings().privacy, strict_local: false, has_cloud_key: false },
      }),
    },
  });
  await s.tab('dictation');
  const pick = s.page.locator('#asr-model');
  assert.equal(await pick.inputValue(), model);
  assert.equal(await s.page.locator('#asr-model option:checked').textContent(), 'ggml-small.bin (своя модель)');
  assert.equal(await pick.locator('..').locator('..').locator('.srow__sub').textContent(), `Модели из списка недоступны: ${unavailable}.`);
  await pick.scrollIntoViewIfNeeded();
  await screenshot(s.page, 'settings-model-own-file');
  // Kept: nothing written, the file still shown.
  await pick.selectOption('small');
  await until(() => s.page.locator('.ql-modal__title').isVisible(), { what: 'the question' });
  assert.equal(await s.page.locator('.ql-modal__title').textContent(), `Модель «small» эта сборка не загрузит: ${unavailable}.`);
  await screenshot(s.page, 'settings-model-unavailable-asked');
  await s.page.locator('.ql-modal__btn:not(.ql-modal__btn--primary)').click();
  await until(async () => (await pick.inputValue()) === model, { what: 'the file shown again' });
  assert.equal(s.sent('cmd:set_config').length, 0);
  // Chosen all the same: written.
  await pick.selectOption('small');
  await until(() => s.page.locator('.ql-modal__btn--primary').isVisible(), { what: 'the question again' });
  await s.page.locator('.ql-modal__btn--primary').click();
  await until(() => s.sent('cmd:set_config').length === 1, { what: 'the choice' });
  assert.deepEqual(s.sent('cmd:set_config').map((r) => [r.section, r.fields.key, r.value]), [['asr', 'model', 'small']]);
  await s.tab('about');
  assert.equal(await s.text('#about-model'), 'ggml-small.bin — не загружена');
  assert.equal(await s.text('#about-cloud'), 'gpt-4o-mini — нет ключа');
  await screenshot(s.page, 'settings-about-models');
  await s.done();
});

test('a named model the engine can have is written at once', async () => {
  const s = await settingsPage({ answers: { 'get:settings': fullSettings({ dictation: { ...fullSettings().dictation, model: 'base', model_unavailable: '' } }) } });
  await s.tab('dictation');
  await s.page.locator('#asr-model').selectOption('small');
  await until(() => s.sent('cmd:set_config').length === 1, { what: 'the choice' });
  assert.equal(await s.page.locator('.ql-modal__title').count(), 0);
  await s.done();
});

test('an engine without global hooks: the hotkey card says the keys will not work here', async () => {
  for (const [available, shown] of [[false, true], [true, false], [undefined, false]]) {
    const s = await settingsPage({ answers: { 'get:settings': fullSettings({ dictation: { ...fullSettings().dictation, hotkeys_available: available } }) } });
    await s.tab('dictation');
    assert.equal(await s.page.locator('#hk-off').count(), shown ? 1 : 0, String(available));
    if (shown) {
      assert.equal(await s.text('#hk-off'), 'Глобальные горячие клавиши на этой системе недоступны: сочетания сохраняются, но здесь не сработают.');
      await s.page.locator('#hotkey-card').scrollIntoViewIfNeeded();
      await screenshot(s.page, 'settings-hotkeys-unavailable');
    }
    await s.done();
  }
});

test('at the 600 px minimum width no list covers its label and no placeholder is cut', async () => {
  const model = '/home/user/Загрузки/models/ggml-large-v3-turbo.bin';
  const s = await settingsPage({ answers: {
    'get:settings': fullSettings({ dictation: { ...fullSettings().dictation, model } }),
    'get:glossary': { size: 1, entries: [], sets: [], user_count: 0, smart_learning: true },
    'get:snippets': { available: true, enabled: true, items: [] },
  } });
  await s.page.setViewportSize({ width: 600, height: 700 });
  // Every label beside a list ends before the list starts.
  const overlaps = () => s.page.evaluate(() => [...document.querySelectorAll('.srow')].flatMap((row) => {
    const label = row.querySelector('.srow__name');
    const list = row.querySelector(':scope > .sel');
    if (!label || !list) return [];
    const range = document.createRange();
    range.selectNodeContents(label);
    return range.getBoundingClientRect().right > list.getBoundingClientRect().left ? [label.textContent] : [];
  }));
  // A placeholder is cut when its text is wider than the field's inside.
  const cut = () => s.page.evaluate(() => {
    const ctx = document.createElement('canvas').getContext('2d');
    return [...document.querySelectorAll('input.gl-in[placeholder]')].filter((el) => {
      const cs = getComputedStyle(el);
      ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const inside = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      return ctx.measureText(el.placeholder).width > inside + 0.5;
    }).map((el) => el.placeholder);
  });
  for (const tab of ['dictation', 'cleanup', 'transforms', 'snippets', 'glossary']) {
    await s.tab(tab);
    await s.page.waitForTimeout(100);
    assert.deepEqual(await overlaps(), [], tab);
    assert.deepEqual(await cut(), [], tab);
  }
  await s.tab('dictation');
  await until(() => s.page.locator('#mic-device').count().then((n) => n === 1), { what: 'the device list' });
  assert.deepEqual(await overlaps(), []);
  await screenshot(s.page, 'settings-600-dictation');
  await s.tab('transforms');
  await screenshot(s.page, 'settings-600-transforms');
  await s.tab('snippets');
  await screenshot(s.page, 'settings-600-snippets');
  await s.done();
});

describe('hotkey capture', () => {
  async function capture(s) {
    await s.tab('dictation');
    await s.page.locator('#hk-change').click();
    await until(() => s.page.locator('#hk-cancel').isVisible(), { what: 'capture mode' });
  }

  test('Left Ctrl held, Left Alt added, both released: shown and saved as "left ctrl+left alt"', async () => {
    const s = await settingsPage({ answers: { 'get:settings': fullSettings({ dictation: { ...fullSettings().dictation, paste_last: 'f7', paste_raw: 'page down' } }) } });
    await s.tab('dictation');
    // The main page's form of every hotkey, not the stored text.
    assert.deepEqual([await s.text('#paste-last'), await s.text('#paste-raw')], ['F7', 'Page Down']);
    await capture(s);
    await s.page.keyboard.down('ControlLeft');
    await s.page.keyboard.down('AltLeft');
    assert.match(await s.text('#hk-hint'), /^Зажато: Left Ctrl\+Left Alt — держите ещё клавишу/);
    await s.page.keyboard.up('ControlLeft');
    await s.page.keyboard.up('AltLeft');
    assert.equal(await s.text('#hk-hint'), 'Новый хоткей: Left Ctrl+Left Alt — можно нажать другую клавишу/сочетание или кнопку, чтобы выбрать иначе');
    assert.doesNotMatch(await s.text('#hotkey-card'), /null/);
    await screenshot(s.page, 'settings-hotkey-confirm-dark');
    await s.page.locator('#hk-save').click();
    await until(() => s.sent('cmd:set_config').length === 1, { what: 'the save' });
    const r = s.sent('cmd:set_config')[0];
    assert.deepEqual([r.section, r.fields.key, r.value], ['hotkeys', 'push_to_talk', 'left ctrl+left alt']);
    await until(async () => (await s.toast()) === 'хоткей сохранён — вступит в силу после перезапуска Quillory', { what: 'the toast' });
    assert.equal(s.sent('get:transforms').length, 1);
    await s.done();
  });

  test('conflicts: Right Shift against paste-last; Left Windows against a "win+alt+1" preset', async () => {
    const s = await settingsPage({ answers: { 'get:transforms': { items: [{ id: 't1', name: 'Перевод', hotkey: 'win+alt+1' }] } } });
    await capture(s);
    await s.page.keyboard.down('ShiftRight');
    await s.page.keyboard.up('ShiftRight');
    assert.equal(await s.text('#hk-msg'), 'занята: «Вставить последнюю» (alt+shift+z)');
    assert.equal(await s.page.locator('#hk-save').count(), 0);
    await s.page.keyboard.down('MetaLeft');
    await s.page.keyboard.up('MetaLeft');
    assert.equal(await s.text('#hk-msg'), 'занята: пресетом «Перевод» (win+alt+1)');
    await s.done();
  });

  test('a key chosen before the presets arrive is checked against them when they do', async () => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const items = [{ id: 't1', name: 'Перевод', hotkey: 'win+alt+1' }];
    const s = await settingsPage({ answers: { 'get:transforms': async () => (await held, { items }) } });
    await capture(s);
    await until(() => s.sent('get:transforms').length === 1, { what: 'the presets asked for' });
    await s.page.keyboard.down('MetaLeft');
    await s.page.keyboard.up('MetaLeft');
    await until(() => s.page.locator('#hk-save').isVisible(), { what: 'the unchecked candidate' });
    release();
    assert.equal(await s.text('#hk-msg'), 'занята: пресетом «Перевод» (win+alt+1)');
    assert.equal(await s.page.locator('#hk-save').count(), 0);
    await screenshot(s.page, 'settings-hotkey-late-preset-conflict');
    await s.done();
  });

  test('a letter is refused, the middle button warns, the left button is refused, Escape writes nothing', async () => {
    const s = await settingsPage();
    await capture(s);
    await s.page.keyboard.press('KeyA');
    assert.match(await s.text('#hk-msg'), /^эта клавиша не подходит/);
    await s.page.mouse.click(300, 200, { button: 'middle' });
    assert.equal(await s.text('#hk-hint'), 'Новый хоткей: Средняя кнопка мыши — можно нажать другую клавишу/сочетание или кнопку, чтобы выбрать иначе');
    assert.match(await s.text('#hotkey-card'), /Кнопки мыши не подавляются системно/);
    await s.page.mouse.click(300, 200, { button: 'left' });
    assert.match(await s.text('#hk-msg'), /^эта кнопка мыши не подходит/);
    await s.page.keyboard.press('Escape');
    assert.equal(await s.page.locator('#hk-change').count(), 1);
    assert.equal(s.sent('cmd:set_config').length, 0);
    await s.done();
  });

  test('focus regained during a capture ends it without saving', async () => {
    const s = await settingsPage();
    await capture(s);
    const reads = s.sent('get:settings').length;
    await s.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until(() => s.sent('get:settings').length === reads + 1, { what: 'the reload' });
    await until(() => s.page.locator('#hk-change').isVisible(), { what: 'view mode' });
    await s.page.keyboard.press('F9');
    assert.equal(s.sent('cmd:set_config').length, 0);
    await s.done();
  });
});

describe('screenshots', () => {
  for (const scheme of ['dark', 'light']) {
    test(`general and dictation tabs, ${scheme}`, async () => {
      const s = await settingsPage({ colorScheme: scheme });
      await screenshot(s.page, `settings-general-${scheme}`);
      await s.tab('dictation');
      await until(() => s.page.locator('#mic-device').isVisible(), { what: 'the device list' });
      await pushAndWait(s.page, s.engine, { type: 'level', rms: 0.6 });
      await screenshot(s.page, `settings-dictation-${scheme}`);
      await s.done();
    });
  }
});
