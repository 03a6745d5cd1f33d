// The studio page against the real engine built in this tree: sources the engine refuses at
// once, or that fail as a job, and the page shows the engine's own text.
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

test('sources the engine checks at once: its own texts, unquoted paths, a batch of two', async () => {
  const page = await newPage(env.browser, { origin: env.pages.origin, shell: {} });
  await page.goto(pageUrl(env.pages.origin, 'studio', { ws: `127.0.0.1:${engine.port}`, token: engine.token }));
  const notes = path.join(dataHome, 'заметки.XYZ');
  await fs.writeFile(notes, 'не звук');
  const missing = path.join(dataHome, 'нет-такого.mp3');
  for (const [typed, want] of [
    [`"${notes}"`, '⚠ формат .xyz не поддержан — импортируйте аудио (mp3/wav/m4a/flac/ogg/opus) или видео (mp4/mkv/mov/webm…).'],
    [`  ${missing} `, `⚠ файл не найден: ${missing}`],
  ]) {
    await page.locator('#st-path').fill(typed);
    await page.locator('#st-run').click();
    await until(async () => (await page.locator('#st-error').textContent()) === want, { what: want, timeoutMs: 20000 });
    await until(async () => (await page.locator('#st-run').textContent()) === 'Транскрибировать', { what: 'not busy' });
  }
  // Two dropped files, neither usable: the batch is refused with the first one's text.
  await page.evaluate((paths) => window.__drop({ type: 'drop', paths }), [missing, notes]);
  await until(async () => (await page.locator('#st-error').textContent()) === `⚠ файл не найден: ${missing}`, { what: 'the batch refusal', timeoutMs: 20000 });
  assert.equal(await page.locator('#st-queue').isVisible(), false);
  assert.deepEqual(page.violations, []);
  await page.context().close();
});
