// The main page against the real engine built in this tree, over a fixture history in a
// temporary data folder: dashboard figures, the feed, search, delete, a complaint kept locally.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { promises as fs } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { groupDigits, localDate, plural } from '../../pages/shared/format.js';
import {
  browserSuite, freePort, newPage, pageUrl, runEngineOnce, screenshot, startRealEngine, until,
} from './support/harness.mjs';
import { historyLines } from './support/fixtures.mjs';

const DAYS_BACK = [0, 1, 2, 3, 5, 6, 9, 16, 30, 31, 32, 47, 60, 75];

const env = browserSuite();
let engine;
let dataHome;
let historyFile;
let fixture;

before(async () => {
  dataHome = await fs.mkdtemp(path.join(os.tmpdir(), 'quillory-engine-'));
  const dataDir = path.join(dataHome, 'Orvel');
  await fs.mkdir(dataDir, { recursive: true });
  fixture = historyLines(DAYS_BACK);
  historyFile = path.join(dataDir, 'history.jsonl');
  await fs.writeFile(historyFile, fixture.map((e) => JSON.stringify(e)).join('\n') + '\n');
  // Feedback goes to a closed loopback port: never sent, so it is kept in the data folder.
  const closed = await freePort();
  await fs.writeFile(path.join(dataDir, 'config.local.toml'), `[feedback]\nreport_url = "http://127.0.0.1:${closed}/feedback"\n`);
  engine = await startRealEngine({ dataHome });
});

after(async () => {
  await engine?.stop();
  if (dataHome) await fs.rm(dataHome, { recursive: true, force: true });
});

async function mainPage(colorScheme = 'dark') {
  const page = await newPage(env.browser, { colorScheme, origin: env.pages.origin });
  const sent = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(JSON.parse(f.payload))));
  await page.goto(pageUrl(env.pages.origin, 'main', { ws: `127.0.0.1:${engine.port}`, token: engine.token }));
  await until(async () => (await page.locator('#status-text').textContent()) !== '…', { what: 'the overview' });
  return { page, sent, text: (sel) => page.locator(sel).textContent() };
}

function statsFigures() {
  const out = runEngineOnce(dataHome, ['--stats']);
  const total = Number(/Всего диктовок: (\d+)/.exec(out)[1]);
  const activeDays = Number(/Активных дней: (\d+)/.exec(out)[1]);
  const p50 = Number(/Латентность total p50\/p95: (\d+)\//.exec(out)[1]);
  return { total, activeDays, p50 };
}

test('the dashboard shows what `quillory --stats` computes from the same history', async () => {
  const stats = statsFigures();
  assert.equal(stats.total, fixture.length);
  const m = await mainPage();
  const today = fixture.filter((e) => e.ts.startsWith(localDate(new Date()))).length;
  const latency = String(Math.round(stats.p50 / 100) / 10).replace('.', ',');
  assert.equal(await m.text('#status-details'), `· сегодня ${today} ${plural(today, 'dictations')} · средняя задержка ${latency} с`);
  assert.equal(await m.text('#act-total'), groupDigits(stats.total));
  assert.equal(await m.text('#act-days'), String(stats.activeDays));
  const words = fixture.reduce((n, e) => n + (e.cleaned_text || e.raw_text).split(/\s+/).filter(Boolean).length, 0);
  assert.equal(await m.text('#words-num'), groupDigits(words));
  assert.equal(await m.text('#streak-num'), '4', 'today and the three days before');
  assert.equal(await m.text('#version'), 'v0.5.0');
  for (const scheme of ['dark', 'light']) {
    const shot = scheme === 'dark' ? m : await mainPage('light');
    await shot.page.emulateMedia({ reducedMotion: 'reduce' });
    await until(async () => (await shot.page.locator('.hotkeys__row').count()) > 0, { what: 'the hotkey sheet' });
    await screenshot(shot.page, `main-engine-overview-${scheme}`);
    await shot.page.click('[data-section=activity]');
    await screenshot(shot.page, `main-engine-activity-${scheme}`);
    await shot.page.click('[data-section=history]');
    await until(async () => (await shot.page.locator('.entry').count()) > 0, { what: 'the feed' });
    await screenshot(shot.page, `main-engine-history-${scheme}`);
    assert.deepEqual(shot.page.violations, []);
    await shot.page.context().close();
  }
});

test('Linux has no global hooks: the real engine says so and the page lists no key as working', async () => {
  const m = await mainPage();
  const sheet = () => m.page.locator('#hotkeys').textContent();
  await until(async () => (await sheet()) !== '', { what: 'the hotkey sheet' });
  assert.equal(await sheet(), 'Глобальные горячие клавиши на этой системе недоступны.');
  assert.equal(await m.page.locator('#hotkeys kbd').count(), 0);
  assert.equal(await m.page.locator('#status-hint').isVisible(), false, 'no "CapsLock зажмите и говорите"');
  assert.notEqual(await m.text('#status-text'), 'Готов · локально');
  await m.page.emulateMedia({ reducedMotion: 'reduce' });
  await screenshot(m.page, 'main-engine-linux-hotkeys');
  await m.page.context().close();
});

test('no model and no mirror: the banner names that cause, and each retry shows its own outcome', async () => {
  const noMirror = 'Модели распознавания нет: зеркало моделей не задано, а [asr] model не указывает на файл или папку модели. '
    + 'Укажите путь к ней в config.local.toml и нажмите «Повторить загрузку». Остальное приложение работает.';
  const m = await mainPage();
  const label = () => m.text('#dl-label');
  await until(async () => (await label()).startsWith(noMirror), { what: 'the banner' });
  assert.doesNotMatch(await label(), /интернет/);
  const before = await label();
  const attempt = (text) => Number(/\(попытка (\d+)\)$/.exec(text)?.[1] ?? 1);
  for (let press = 1; press <= 2; press++) {
    const shown = [];
    const seen = async () => {
      shown.push(await label());
      return attempt(shown.at(-1)) === attempt(before) + press;
    };
    await m.page.locator('#dl-retry').click();
    await until(seen, { what: `the outcome of press ${press}` });
    assert.equal(await label(), `${noMirror} (попытка ${attempt(before) + press})`);
    // The button comes back with the outcome, not a while after it.
    assert.equal(await m.text('#dl-retry'), 'Повторить загрузку');
    assert.equal(await m.page.locator('#dl-retry').isEnabled(), true);
  }
  await m.page.emulateMedia({ reducedMotion: 'reduce' });
  await screenshot(m.page, 'main-engine-no-model-retried');
  await m.page.context().close();
});

test('the feed shows the newest entries first under their day headings', async () => {
  const m = await mainPage();
  await m.page.click('[data-section=history]');
  await until(async () => (await m.page.locator('.entry').count()) === fixture.length, { what: 'all entries' });
  const headings = await m.page.locator('.feed__day').allTextContents();
  assert.equal(headings.length, DAYS_BACK.length);
  assert.deepEqual(headings.slice(0, 2), ['Сегодня', 'Вчера']);
  const newest = fixture.at(-1);
  assert.equal(await m.page.locator('.entry__time').first().textContent(), newest.ts.slice(11, 16));
  assert.equal(await m.page.locator('.entry').first().getAttribute('data-id'), newest.id);
  await m.page.context().close();
});

test('typing fast in the search sends one get:history; deleting takes two clicks and leaves the file without it', async () => {
  const m = await mainPage();
  await m.page.click('[data-section=history]');
  await until(async () => (await m.page.locator('.entry').count()) > 0, { what: 'the feed' });
  const searches = () => m.sent.filter((f) => f.name === 'history').length;
  const before = searches();
  await m.page.locator('#feed-search').pressSequentially('отчёт', { delay: 40 });
  await until(() => searches() === before + 1, { what: 'the search' });
  await m.page.waitForTimeout(400);
  assert.equal(searches(), before + 1);
  assert.equal(m.sent.filter((f) => f.name === 'history').at(-1).query, 'отчёт');
  const withWord = fixture.filter((e) => (e.cleaned_text || e.raw_text).toLowerCase().includes('отчёт')).length;
  await until(async () => (await m.page.locator('.entry').count()) === withWord, { what: 'the search result' });

  const row = m.page.locator('.entry').first();
  const id = await row.getAttribute('data-id');
  await row.locator('.entry__menu-btn').click();
  await row.locator('[data-action=delete]').click();
  const ids = async () => (await fs.readFile(historyFile, 'utf8')).trim().split('\n').map((l) => JSON.parse(l).id);
  assert.ok((await ids()).includes(id), 'one click deletes nothing');
  await row.locator('[data-action=delete]').click();
  await until(async () => (await m.page.locator('#toast').textContent()) === 'запись удалена', { what: 'the delete' });
  const left = await ids();
  assert.equal(left.length, fixture.length - 1);
  assert.ok(!left.includes(id));
  await until(async () => (await m.page.locator('.entry').count()) === withWord - 1, { what: 'the reload' });
  await m.page.context().close();
});

test('a complaint the engine could not send is shown as kept locally, not as sent', async () => {
  const m = await mainPage();
  await m.page.click('[data-section=history]');
  await until(async () => (await m.page.locator('.entry').count()) > 0, { what: 'the feed' });
  await m.page.locator('.entry__menu-btn').first().click();
  await m.page.locator('.entry__menu [data-action=report]').click();
  await until(async () => /^жалоба/.test(await m.page.locator('#toast').textContent()), { timeoutMs: 15000, what: 'the toast' });
  const toast = await m.page.locator('#toast').textContent();
  assert.match(toast, /^жалоба не отправлена — сохранена: .*feedback-.*\.json/);
  const saved = /сохранена: (\S+\.json)/.exec(toast)[1];
  const kept = JSON.parse(await fs.readFile(saved, 'utf8'));
  assert.equal(kept.kind, 'issue');
  await m.page.context().close();
});
