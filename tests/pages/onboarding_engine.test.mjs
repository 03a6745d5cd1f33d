// The onboarding page against the real engine built in this tree: the seven steps render from
// the engine's answers, and "Пропустить" records the end in config.local.toml.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { promises as fs } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { browserSuite, newPage, pageUrl, screenshot, startRealEngine, until } from './support/harness.mjs';

const env = browserSuite();
let engine;
let dataHome;

before(async () => {
  dataHome = await fs.mkdtemp(path.join(os.tmpdir(), 'quillory-onboarding-'));
  await fs.mkdir(path.join(dataHome, 'Orvel'), { recursive: true });
  engine = await startRealEngine({ dataHome });
});

after(async () => {
  await engine?.stop();
  if (dataHome) await fs.rm(dataHome, { recursive: true, force: true });
});

test('seven steps on the real engine; "Пропустить" turns the monitor off, then writes onboarding_done under [app]', async () => {
  const page = await newPage(env.browser, { origin: env.pages.origin, viewport: { width: 860, height: 560 }, shell: {} });
  const sent = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(JSON.parse(f.payload))));
  await page.goto(pageUrl(env.pages.origin, 'onboarding', { ws: `127.0.0.1:${engine.port}`, token: engine.token }));
  await until(() => sent.some((m) => m.name === 'permissions'), { what: 'the ready check' });
  const step = () => page.locator('.screen').getAttribute('data-step');
  for (let n = 1; n < 7; n++) {
    await until(async () => (await step()) === String(n), { what: `step ${n}` });
    if (n === 3) {
      // This engine runs on Linux, which gives it no global hooks: the check must not wait.
      await until(async () => (await page.locator('#hk-check').textContent()) === 'Глобальные горячие клавиши на этой системе недоступны', { what: 'the honest check' });
      assert.equal(await page.locator('#next').textContent(), 'Пропустить шаг');
      await screenshot(page, 'onboarding-engine-linux-hotkeys');
    }
    if (n === 4) await until(async () => (await page.locator('#hw-sub').textContent()) !== 'определяем железо…', { what: 'the hardware report' });
    if (n === 6) await until(async () => /^В вашем словаре \d+ термин(а|ов)?$/.test(await page.locator('#cap-count').textContent()), { what: 'the glossary count' });
    await page.locator('#next').click();
  }
  await until(async () => (await step()) === '7', { what: 'step 7' });
  assert.equal(await page.locator('#finish').textContent(), 'Начать диктовать');
  assert.equal(await page.locator('#back').count(), 0);
  // Step 7 has no way back; a fresh load starts again at step 1.
  await page.reload();
  await until(async () => (await step()) === '1', { what: 'step 1 after the reload' });
  await page.locator('#next').click();
  await until(async () => (await step()) === '2', { what: 'step 2' });
  await page.locator('#skip').click();
  await until(() => sent.some((m) => m.name === 'onboarding_done'), { what: 'onboarding_done' });
  const names = sent.map((m) => m.name);
  const lastMic = sent.map((m, i) => [m, i]).filter(([m]) => m.name === 'mic_monitor').at(-1);
  assert.equal(lastMic[0].value, false);
  assert.ok(lastMic[1] < names.indexOf('onboarding_done'));
  const configFile = path.join(dataHome, 'Orvel', 'config.local.toml');
  await until(async () => /onboarding_done = true/.test(await fs.readFile(configFile, 'utf8').catch(() => '')), { what: 'the marker' });
  assert.match(await fs.readFile(configFile, 'utf8'), /^\[app\]\n(?:.*\n)*?onboarding_done = true$/m);
  await page.context().close();
});
