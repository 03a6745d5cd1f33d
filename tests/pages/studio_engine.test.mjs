// The studio page against the real engine built in this tree: a source that does not exist is
// refused, or fails as a job, and the page shows the engine's own text.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { promises as fs } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { browserSuite, newPage, pageUrl, startRealEngine, until } from './support/harness.mjs';

const env = browserSuite();
let engine;
let dataHome;

before(async () => {
  dataHome = await fs.mkdtemp(path.join(os.tmpdir(), 'quillory-studio-'));
  await fs.mkdir(path.join(dataHome, 'Orvel'), { recursive: true });
  engine = await startRealEngine({ dataHome });
});

after(async () => {
  await engine?.stop();
  if (dataHome) await fs.rm(dataHome, { recursive: true, force: true });
});

test('a missing file: the error box carries the engine text and the run button is usable again', async () => {
  const page = await newPage(env.browser, { origin: env.pages.origin });
  await page.goto(pageUrl(env.pages.origin, 'studio', { ws: `127.0.0.1:${engine.port}`, token: engine.token }));
  await page.locator('#st-path').fill(`"${path.join(dataHome, 'нет-такого.mp3')}"`);
  await page.locator('#st-run').click();
  await until(() => page.locator('#st-error').isVisible(), { what: 'the error box', timeoutMs: 20000 });
  const text = await page.locator('#st-error').textContent();
  assert.match(text, /^⚠ ./);
  assert.doesNotMatch(text, /ipc timeout/);
  await until(async () => (await page.locator('#st-run').textContent()) === 'Транскрибировать', { what: 'not busy' });
  assert.deepEqual(page.violations, []);
  await page.context().close();
});
