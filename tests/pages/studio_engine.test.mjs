// The studio page against the real engine built in this tree: sources the engine refuses at
// once, or that fail as a job, and the page shows the engine's own text.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { promises as fs } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BUILD_DIR, browserSuite, newPage, pageUrl, screenshot, startRealEngine, until } from './support/harness.mjs';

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

// The transducer and the diarization on sherpa-onnx (the models scripts/gen/sherpa_models.py
// writes into the build folder): with speakers asked for, the two voices' file is shown with its
// two speakers; when the diarization models are missing, the finished transcript says why there
// are none, beside it.
const MODELS = path.join(BUILD_DIR, 'models');
const haveSherpa = await fs.access(path.join(BUILD_DIR, 'sidecar', 'libsherpa-onnx-c-api.so')).then(() => true, () => false);

async function sherpaEngine(diar) {
  const home = await fs.mkdtemp(path.join(os.tmpdir(), 'quillory-studio-sherpa-'));
  await fs.mkdir(path.join(home, 'Orvel'), { recursive: true });
  const q = (p) => JSON.stringify(p);
  await fs.writeFile(path.join(home, 'Orvel', 'config.local.toml'), [
    '[asr]', 'backend = "sherpa"', `model = ${q(path.join(MODELS, 'transducer.sherpa'))}`,
    '[studio]', `diar_segmentation_model = ${q(path.join(diar, 'segmentation.onnx'))}`,
    `diar_embedding_model = ${q(path.join(diar, 'embedding.onnx'))}`, '',
  ].join('\n'));
  const wav = path.join(home, 'разговор.wav');
  await fs.copyFile(path.join(MODELS, 'two-voices.wav'), wav);
  return { home, wav, engine: await startRealEngine({ dataHome: home }) };
}

async function transcribeWithSpeakers(page, engine, wav) {
  await page.goto(pageUrl(env.pages.origin, 'studio', { ws: `127.0.0.1:${engine.port}`, token: engine.token }));
  await page.locator('#st-diar').check();
  await page.locator('#st-path').fill(wav);
  await page.locator('#st-run').click();
  await until(() => page.locator('#st-result').isVisible(), { what: 'the result', timeoutMs: 60000 });
}

test('speakers asked for: the two voices come with their speakers, or the page says why there are none', { skip: !haveSherpa && 'sherpa-onnx is not in the build' }, async () => {
  for (const [diar, check] of [
    [path.join(MODELS, 'diar'), async (page) => {
      await until(async () => (await page.locator('.st-seg__spk').count()) === 2, { what: 'two speaker labels', timeoutMs: 20000 });
      assert.deepEqual(await page.locator('.st-seg__spk').allTextContents(), ['Спикер 1', 'Спикер 2']);
      assert.deepEqual(await page.locator('.st-seg__text').allTextContents(), ['проверка связи', 'раз два']);
      assert.equal(await page.locator('#st-speakers-note').isVisible(), false);
      await screenshot(page, 'studio-sherpa-two-speakers');
    }],
    [path.join(os.tmpdir(), 'quillory-no-such-models'), async (page) => {
      const note = page.locator('#st-speakers-note');
      await until(() => note.isVisible(), { what: 'the note on speakers', timeoutMs: 20000 });
      assert.equal(await note.textContent(), 'Спикеры не определены: диаризация недоступна: нет ONNX-моделей (сегментация + спикер-эмбеддинги). Положите их в папку моделей или укажите пути в [studio].');
      assert.equal(await page.locator('.st-seg__spk').count(), 0);
      assert.deepEqual(await page.locator('.st-seg__text').allTextContents(), ['проверка связи раз два']);
      assert.match(await page.locator('#st-result-summary').textContent(), /^Готово: 1 сегмент/);
      await screenshot(page, 'studio-sherpa-speakers-not-found');
    }],
  ]) {
    const { home, wav, engine: e } = await sherpaEngine(diar);
    try {
      const page = await newPage(env.browser, { origin: env.pages.origin });
      await transcribeWithSpeakers(page, e, wav);
      await check(page);
      assert.deepEqual(page.violations, []);
      await page.context().close();
    } finally {
      await e.stop();
      await fs.rm(home, { recursive: true, force: true });
    }
  }
});
