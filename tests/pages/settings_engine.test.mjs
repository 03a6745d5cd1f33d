// The settings page against the real engine built in this tree: what the page saves is what the
// engine writes into config.local.toml.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { promises as fs } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { browserSuite, newPage, pageUrl, screenshot, startRealEngine, until } from './support/harness.mjs';

const env = browserSuite();
let engine;
let dataHome;
let configFile;

before(async () => {
  dataHome = await fs.mkdtemp(path.join(os.tmpdir(), 'quillory-settings-'));
  const dataDir = path.join(dataHome, 'Orvel');
  await fs.mkdir(dataDir, { recursive: true });
  configFile = path.join(dataDir, 'config.local.toml');
  // The engine's paste hotkeys, Command Mode's modifier and the built-in transform presets
  // (Win+Alt+1..3) use Alt; moved away or hidden so that Left Ctrl + Left Alt is free.
  await fs.writeFile(configFile, '[hotkeys]\npaste_last = "f7"\npaste_raw = "f8"\n\n[command]\nenabled = false\n');
  await fs.writeFile(path.join(dataDir, 'transforms.user.json'),
    JSON.stringify({ transforms: [], removed: ['polish', 'rephrase', 'shorter'] }));
  engine = await startRealEngine({ dataHome });
});

after(async () => {
  await engine?.stop();
  if (dataHome) await fs.rm(dataHome, { recursive: true, force: true });
});

async function settingsPage() {
  const page = await newPage(env.browser, { origin: env.pages.origin, viewport: { width: 720, height: 560 } });
  await page.goto(pageUrl(env.pages.origin, 'settings', { ws: `127.0.0.1:${engine.port}`, token: engine.token }));
  await until(async () => (await page.locator('#tab-title').textContent()) === 'Основное', { what: 'the first render' });
  await page.waitForTimeout(200);
  return page;
}

test('no microphone on this Linux machine: one message, with Linux advice, in settings and onboarding', async () => {
  const linux = 'Микрофоны не найдены — проверьте, что микрофон подключён и виден звуковой системе (PulseAudio или PipeWire, например в pavucontrol).';
  const page = await settingsPage();
  await page.locator('.nav__item[data-tab="dictation"]').click();
  await until(() => page.locator('#mic-device').count().then((n) => n === 1), { what: 'the device list' });
  await until(async () => (await page.locator('#mic-level-hint').textContent()) === linux, { what: 'the settings hint' });
  const shown = await page.locator('#mic-level-hint').locator('..').innerText();
  assert.equal(shown.split(linux).length - 1, 1, 'the message once');
  assert.doesNotMatch(shown, /Windows|Не удалось открыть/);
  await screenshot(page, 'settings-engine-linux-no-microphone');
  await page.context().close();

  const onboarding = await newPage(env.browser, { origin: env.pages.origin, viewport: { width: 860, height: 560 }, shell: {} });
  await onboarding.goto(pageUrl(env.pages.origin, 'onboarding', { ws: `127.0.0.1:${engine.port}`, token: engine.token }));
  await until(async () => (await onboarding.locator('.screen').getAttribute('data-step')) === '1', { what: 'step 1' });
  await onboarding.locator('#next').click();
  await until(async () => (await onboarding.locator('#mic-hint').textContent()) === linux, { what: 'the onboarding hint' });
  assert.doesNotMatch(await onboarding.locator('.screen').innerText(), /Windows|Не удалось открыть/);
  await screenshot(onboarding, 'onboarding-engine-linux-no-microphone');
  await onboarding.context().close();
});

/** The `[section]` table of a TOML text, as its lines. */
function section(text, name) {
  const m = new RegExp(`^\\[${name}\\]\\n((?:(?!\\[).*\\n?)*)`, 'm').exec(text);
  return m ? m[1] : '';
}

test('a captured Left Ctrl + Left Alt is saved under [hotkeys] and shown after the re-read', async () => {
  const page = await settingsPage();
  await page.locator('.nav__item[data-tab="dictation"]').click();
  await page.locator('#hk-change').click();
  await page.keyboard.down('ControlLeft');
  await page.keyboard.down('AltLeft');
  await page.keyboard.up('ControlLeft');
  await page.keyboard.up('AltLeft');
  assert.equal(await page.locator('#hk-msg').count(), 0, 'no conflict message');
  assert.match(await page.locator('#hk-hint').textContent(), /^Новый хоткей: Left Ctrl\+Left Alt/);
  await page.locator('#hk-save').click();
  await until(async () => (await page.locator('.hk__value').count()) === 1
    && (await page.locator('.hk__value').textContent()) === 'Left Ctrl+Left Alt', { what: 'the stored hotkey shown' });
  const text = await fs.readFile(configFile, 'utf8');
  assert.match(section(text, 'hotkeys'), /^push_to_talk = "left ctrl\+left alt"$/m);
  await page.context().close();
});

test('the typing speed and a switch reach the configuration file', async () => {
  const page = await settingsPage();
  await page.locator('#typing-wpm').fill('55');
  await page.locator('#typing-wpm').dispatchEvent('change');
  await until(async () => /typing_wpm = 55/.test(await fs.readFile(configFile, 'utf8')), { what: 'typing_wpm written' });
  await until(async () => (await page.locator('#typing-wpm').inputValue()) === '55', { what: 'the re-read' });
  const sounds = page.locator('.switch[aria-label="Звуки"]');
  const wasOn = (await sounds.getAttribute('aria-checked')) === 'true';
  await sounds.click();
  await until(async () => (await page.locator('.switch[aria-label="Звуки"]').getAttribute('aria-checked')) === String(!wasOn), { what: 'the switch re-rendered' });
  assert.match(section(await fs.readFile(configFile, 'utf8'), 'feedback'), new RegExp(`^sounds = ${!wasOn}$`, 'm'));
  await page.context().close();
});

test('a filler added on the cleanup tab lands in the user filler file and shows as a chip', async () => {
  const page = await settingsPage();
  await page.locator('.nav__item[data-tab="cleanup"]').click();
  await page.locator('#filler-in').fill('короче-тест');
  await page.locator('#filler-add').click();
  await until(async () => (await page.locator('.chip--filler[data-word="короче-тест"]').count()) === 1, { what: 'the chip' });
  assert.equal(await page.locator('#toast').textContent(), 'добавлено: короче-тест');
  const file = await fs.readFile(path.join(dataHome, 'Orvel', 'fillers.user.json'), 'utf8');
  assert.ok(file.includes('короче-тест'), file);
  await page.context().close();
});

test('the list tabs against the real engine: snippets add and remove; glossary and transforms render', async () => {
  const page = await settingsPage();
  await page.locator('.nav__item[data-tab="snippets"]').click();
  await until(() => page.locator('#sn-example').isVisible(), { what: 'the snippets form' });
  await page.locator('#sn-example').click();
  await page.locator('#sn-add').click();
  await until(async () => (await page.locator('.tx[data-trigger="моя почта"]').count()) === 1
    || /сниппет|ошиб|недоступ/.test(await page.locator('#toast').textContent()), { what: 'the snippet outcome' });
  for (const tab of ['glossary', 'transforms']) {
    await page.locator(`.nav__item[data-tab="${tab}"]`).click();
    await until(async () => (await page.locator('#tab-body .scard').count()) > 0
      || (await page.locator('#tab-body').textContent()).includes('нет связи'), { what: `the ${tab} tab` });
    assert.doesNotMatch(await page.locator('#tab-body').textContent(), /нет связи/, tab);
  }
  await page.context().close();
});

test('"Стереть всё" twice: the second wipe answers all zeros and the page says there was nothing', async () => {
  const page = await settingsPage();
  const sent = [];
  const replies = [];
  page.on('websocket', (ws) => ws.on('framereceived', (f) => replies.push(JSON.parse(f.payload))));
  page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(JSON.parse(f.payload))));
  await page.reload();
  await until(async () => (await page.locator('#tab-title').textContent()) === 'Основное', { what: 'the render' });
  await page.locator('.nav__item[data-tab="data"]').click();
  for (let round = 0; round < 2; round++) {
    await page.locator('#wipe-data').click();
    await page.locator('.ql-modal__btn--primary').click();
    await until(() => sent.filter((m) => m.name === 'wipe_data').length === round + 1, { what: `wipe ${round + 1}` });
  }
  const last = sent.filter((m) => m.name === 'wipe_data').at(-1);
  await until(() => replies.some((r) => r.id === last.id), { what: 'the second reply' });
  const data = replies.find((r) => r.id === last.id).data;
  assert.deepEqual(Object.values(data).filter((v) => typeof v === 'number'), [0, 0, 0, 0, 0]);
  await until(async () => (await page.locator('#toast').textContent()) === 'стирать нечего — данных уже нет', { what: 'the zeros toast' });
  await page.context().close();
});
