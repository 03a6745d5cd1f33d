// The settings tabs "Данные и приватность" and "О программе" against a scripted engine, and the
// shell's goto events.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { NO_REPLY, browserSuite, screenshot, until } from './support/harness.mjs';
import { fullSettings, openSettings } from './support/settings_page.mjs';

const env = browserSuite();
const pairs = (n) => Array.from({ length: n }, (_, i) => ({ variant: `вариант${i}`, canonical: `Term${i}` }));

const open = (options = {}) => openSettings(env, {
  ...options,
  answers: {
    'get:contribution_preview': { pairs: pairs(61), sent_count: 0 },
    'get:contribution_journal': { count: 0, items: pairs(2) },
    'cmd:contribute_flush': { ok: false, sent: 0, reason: 'disabled' },
    'get:diagnostics': { report: 'Quillory 0.5.0\nCPU: x86-64' },
    'cmd:save_diagnostics': { copied: true, dir: '/home/u/Загрузки' },
    'cmd:set_strict_local': (m) => ({ strict_local: m.value }),
    ...options.answers,
  },
});

describe('data tab', () => {
  test('preview of 61 pairs shows 60 chips and the rest counted; flush with the switch off; journal', async () => {
    const s = await open();
    await s.tab('data');
    await s.page.locator('#ctb-show').click();
    await until(() => s.page.locator('#ctb-preview .chip').count().then((n) => n === 60), { what: 'the chips' });
    assert.match(await s.text('#ctb-preview'), /Будет отправлено пар: 61\. Только текст терминов — без речи, диктовок и истории\..*…и ещё 1$/);
    await s.page.locator('#ctb-flush').click();
    await until(async () => (await s.toast()) === 'включите тумблер выше', { what: 'the flush toast' });
    await until(async () => (await s.text('#ctb-journal')).startsWith('Журнал отправок (2):'), { what: 'the journal' });
    await s.done();
  });

  test('sent before and nothing to send; strict local through the command', async () => {
    const s = await open({ answers: { 'get:contribution_preview': { pairs: [], sent_count: 5 } } });
    await s.tab('data');
    await s.page.locator('#ctb-show').click();
    await until(async () => (await s.text('#ctb-preview')).includes('Пока нечего отправлять'), { what: 'the preview' });
    assert.match(await s.text('#ctb-preview'), /^Уже отправлено ранее: 5\./);
    await s.page.locator('.switch[aria-label="Strict Local"]').click();
    await until(async () => (await s.toast()) === 'strict local вкл', { what: 'the strict toast' });
    await s.done();
  });

  test('cancelling either erase dialog sends nothing; a wipe of nothing says so', async () => {
    const s = await open({ answers: { 'cmd:wipe_data': { ok: true, history_removed: 0, glossary_terms: 0, glossary_candidates: 0, contrib_cleared: 0, feedback_removed: 0 } } });
    await s.tab('data');
    for (const id of ['#clear-history', '#wipe-data']) {
      await s.page.locator(id).click();
      await s.page.keyboard.press('Escape');
    }
    assert.equal(s.sent('cmd:clear_history').length + s.sent('cmd:wipe_data').length, 0);
    await s.page.locator('#wipe-data').click();
    assert.equal(await s.page.locator('.ql-modal__title').textContent(), 'Стереть историю диктовок и ваш словарь (свои и выученные термины, кандидаты)?');
    await s.page.locator('.ql-modal__btn--primary').click();
    await until(async () => (await s.toast()) === 'стирать нечего — данных уже нет', { what: 'the wipe toast' });
    await s.done();
  });
});

describe('about tab and shell events', () => {
  test('"Показать" twice fetches twice and hides; empty version shows "—"', async () => {
    const s = await open({ answers: { 'get:settings': fullSettings({ about: { version: '', model: 'base', llm_model: '', cloud_model: '' } }) } });
    await s.tab('about');
    assert.equal(await s.text('#about-version'), '—');
    await s.page.locator('#diag-show').click();
    await until(() => s.page.locator('#diag-out').isVisible(), { what: 'the report' });
    assert.equal(await s.text('#diag-out'), 'Quillory 0.5.0\nCPU: x86-64');
    await s.page.locator('#diag-show').click();
    await until(async () => !(await s.page.locator('#diag-out').isVisible()), { what: 'hidden again' });
    assert.equal(s.sent('get:diagnostics').length, 2);
    await s.done();
  });

  test('goto-diagnostics opens the about tab and saves; goto-glossary and goto-transforms switch tabs', async () => {
    const s = await open({ shell: {}, answers: { 'get:glossary': { enabled: true, available: false }, 'get:transforms': { enabled: true, available: false, items: [] } } });
    await s.page.evaluate(() => window.__shellEvent('goto-diagnostics'));
    await until(async () => (await s.text('#tab-title')) === 'О программе', { what: 'the about tab' });
    await until(async () => (await s.toast()) === 'Скопировано в буфер — вставьте нам (Ctrl+V). Файл в папке «Загрузки»: /home/u/Загрузки', { what: 'the save toast' });
    for (const [event, title] of [['goto-glossary', 'Глоссарий'], ['goto-transforms', 'Трансформы']]) {
      await s.page.evaluate((e) => window.__shellEvent(e), event);
      await until(async () => (await s.text('#tab-title')) === title, { what: title });
    }
    await s.done();
  });

  test('goto-diagnostics with no answer: "не удалось собрать отчёт"', async () => {
    const s = await open({ shell: {}, answers: { 'cmd:save_diagnostics': NO_REPLY } });
    await s.page.clock.install();
    await s.page.evaluate(() => window.__shellEvent('goto-diagnostics'));
    await s.page.clock.runFor(21000);
    await until(async () => (await s.toast()) === 'не удалось собрать отчёт', { what: 'the failure toast' });
    await s.done();
  });
});

describe('screenshots', () => {
  for (const scheme of ['dark', 'light']) {
    test(`data and about tabs, ${scheme}`, async () => {
      const s = await open({ colorScheme: scheme, answers: { 'get:contribution_preview': { pairs: pairs(5), sent_count: 0 } } });
      await s.tab('data');
      await s.page.locator('#ctb-show').click();
      await until(() => s.page.locator('#ctb-preview .chip').count().then((n) => n === 5), { what: 'the chips' });
      await screenshot(s.page, `settings-data-${scheme}`);
      await s.page.locator('#tab-body').evaluate((el) => (el.scrollTop = el.scrollHeight));
      await screenshot(s.page, `settings-data-end-${scheme}`);
      await s.tab('about');
      await s.page.locator('#diag-show').click();
      await until(() => s.page.locator('#diag-out').isVisible(), { what: 'the report' });
      await screenshot(s.page, `settings-about-${scheme}`);
      await s.done();
    });
  }
});
