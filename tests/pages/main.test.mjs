// The main page in Chromium against a scripted engine (edge cases) with a fake shell bridge:
// start-up requests, time-outs, the engine-down report, the feed, the banners and dialogs.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CONNECTION_REFUSED, NO_REPLY, advance, assertConsoleErrors, freePort, browserSuite, newPage, pageUrl, pausedClock, pushAndWait, screenshot, startScriptedEngine, until,
} from './support/harness.mjs';
import { feedEntries, overview, settings } from './support/fixtures.mjs';

const env = browserSuite();

const idle = { state: 'idle', pct: 0, error: '' };
const noUpdate = { available: false, checked: false, latest: '', url: '', notes: '' };

function baseAnswers() {
  return {
    'get:theme': { value: 'system' },
    'get:overview': overview(),
    'get:settings': settings(),
    'get:update_status': noUpdate,
    'get:runtime_status': idle,
    'get:history': { entries: feedEntries() },
  };
}

/**
 * The main page on a scripted engine. Options: answers (merged over the defaults), shell (the
 * fake bridge's spec, none: a plain browser), clock (paused Playwright clock), query, noEngine
 * (a port where nothing listens yet), colorScheme.
 */
async function mainPage({ answers = {}, shell = null, clock = false, query = {}, noEngine = false, colorScheme = 'dark' } = {}) {
  const port = noEngine ? await freePort() : 0;
  const engine = noEngine ? null : await startScriptedEngine({ answers: { ...baseAnswers(), ...answers } });
  const page = await newPage(env.browser, { shell, colorScheme, origin: env.pages.origin });
  if (clock) await pausedClock(page);
  await page.goto(pageUrl(env.pages.origin, 'main', { ws: `127.0.0.1:${engine ? engine.port : port}`, ...query }));
  const m = {
    engine,
    page,
    port,
    text: (sel) => page.locator(sel).textContent(),
    visible: (sel) => page.locator(sel).isVisible(),
    toast: () => page.locator('#toast').textContent(),
    shellCalls: () => page.evaluate(() => window.__shellCalls ?? []),
    until: (fn, what) => until(fn, { what }),
    async loaded() {
      await until(async () => (await page.locator('#status-text').textContent()) !== '…', { what: 'the first overview' });
    },
    /** `expected`: the console errors the test provokes, each of which must have appeared. */
    async done(expected = []) {
      assert.deepEqual(page.violations, [], 'no content-policy violation');
      assertConsoleErrors(page, expected);
      await page.context().close();
      await m.engine?.close();
    },
  };
  return m;
}

describe('start-up and the engine client', () => {
  test('first id 1; overview, update and runtime at start and again on ready; a reload starts at 1', async () => {
    const m = await mainPage();
    await m.loaded();
    await until(() => m.engine.count('get:settings') === 2, { what: 'two hotkey sheets' });
    const keys = m.engine.keys();
    assert.equal(m.engine.requests[0].id, 1);
    assert.equal(m.engine.requests[0].path, '/main');
    assert.equal(m.engine.count('get:overview'), 2);
    assert.equal(m.engine.count('get:update_status'), 2);
    assert.equal(m.engine.count('get:runtime_status'), 2);
    assert.equal(m.engine.count('get:theme'), 1);
    assert.deepEqual(keys.slice(0, 4), ['get:theme', 'get:overview', 'get:update_status', 'get:runtime_status']);
    assert.deepEqual(m.engine.requests.map((r) => r.id), m.engine.requests.map((_, i) => i + 1));
    m.engine.requests.length = 0;
    await m.page.reload();
    await until(() => m.engine.requests.length > 0, { what: 'requests after the reload' });
    assert.equal(m.engine.requests[0].id, 1);
    await m.done();
  });

  test('engine down past 6 s: the request fails with the time-out and is not sent when the engine comes back', async () => {
    const m = await mainPage({ clock: true, noEngine: true });
    // A request of the page's own client module, beside the page's own requests.
    await m.page.evaluate(async () => {
      const { EngineClient, engineUrl } = await import('/assets/shared/engine_client.js');
      const client = new EngineClient(engineUrl('studio'));
      window.__probe = 'pending';
      client.get('overview').then(() => (window.__probe = 'ok'), (err) => (window.__probe = err.message));
    });
    await m.page.clock.runFor(6001);
    assert.equal(await m.page.evaluate(() => window.__probe), 'ipc timeout: get:overview');
    assert.equal(await m.text('#status-text'), 'нет связи с ядром…');
    m.engine = await startScriptedEngine({ port: m.port, answers: baseAnswers() });
    // The next reconnection attempts come at 6750 ms and 8250 ms of page time.
    await m.page.clock.runFor(1000);
    await until(() => m.engine.connections.length === 2, { what: 'both clients to reconnect' });
    await until(() => m.engine.count('get:overview') === 1, { what: 'the overview of the ready push' });
    await m.page.waitForTimeout(200);
    const overviews = m.engine.requests.filter((r) => r.key === 'get:overview');
    assert.deepEqual(overviews.map((r) => r.path), ['/main'], 'the timed-out requests never reach the engine');
    assert.ok(overviews[0].id > 4, 'a fresh request of the ready push');
    assert.equal(await m.text('#status-text'), 'Готов · локально');
    await m.done([CONNECTION_REFUSED]);
  });
});

describe('dashboard', () => {
  test('figures, status line, hotkeys and glossary from the overview', async () => {
    const m = await mainPage();
    await m.loaded();
    await until(async () => (await m.page.locator('.hotkeys__row').count()) === 6, { what: 'the hotkey sheet' });
    assert.equal(await m.text('#status-details'), '· сегодня 3 диктовки · средняя задержка 1,2 с');
    assert.equal(await m.text('#speed-num'), '142');
    assert.equal(await m.text('#speed-sub'), '×3,6 быстрее печати · сэкономлено 2 ч 15 м');
    assert.equal(await m.text('#words-num'), '1\u202F234\u202F567');
    assert.equal(await m.text('#streak-sub'), 'рекорд 11 · 22 дня активности');
    assert.equal(await m.text('#version'), 'v0.5.0');
    assert.equal(await m.text('#glossary-chips'), 'KubernetesPostgreSQLQuillory+7');
    assert.equal(await m.text('#glossary-hits'), 'спас термины 21 раз');
    assert.equal(await m.visible('#status-retry'), false);
    assert.equal(await m.visible('#eval-card'), false);
    assert.equal(await m.page.locator('.hotkeys__row').first().textContent(), 'CapsLockзажмите и говорите');
    await screenshot(m.page, 'main-scripted-dashboard');
    await m.done();
  });

  test('quick settings send the opposite of the last overview and reload; failures change nothing', async () => {
    let paused = false;
    const m = await mainPage({
      answers: {
        'get:overview': () => overview({ quick: { asr_ready: false, paused } }),
        'cmd:set_paused': (req) => ((paused = req.value), { paused }),
        'cmd:set_strict_local': () => {
          throw new Error('нет доступа к config.local.toml');
        },
        'cmd:set_cleaning_mode': (req) => ({ cleaning_mode: req.value }),
      },
    });
    await m.loaded();
    assert.equal(await m.text('#status-text'), 'Распознавание недоступно — модель не загрузилась');
    assert.equal(await m.visible('#status-retry'), true);
    await m.page.click('#pause-switch');
    await until(async () => (await m.page.getAttribute('#pause-switch', 'aria-checked')) === 'true', { what: 'paused' });
    assert.deepEqual(m.engine.requests.filter((r) => r.key === 'cmd:set_paused').map((r) => r.value), [true]);
    assert.equal(await m.text('#status-text'), 'Распознавание недоступно — модель не загрузилась', 'recognition down wins');
    const before = m.engine.count('get:overview');
    await m.page.click('#strict-switch');
    await until(() => m.engine.count('cmd:set_strict_local') === 1, { what: 'strict local' });
    await m.page.waitForTimeout(100);
    assert.equal(m.engine.count('get:overview'), before, 'no reload after a failure');
    assert.equal(await m.page.getAttribute('#strict-switch', 'aria-checked'), 'false');
    await m.page.focus('[data-mode=normal]');
    await m.page.keyboard.press('Enter');
    await until(() => m.engine.count('cmd:set_cleaning_mode') === 1, { what: 'the mode' });
    assert.equal(m.engine.requests.find((r) => r.key === 'cmd:set_cleaning_mode').value, 'normal');
    await m.done();
  });

  test('a milestone is announced once per page load; the app version waits for the placeholder', async () => {
    const milestone = { key: 'count_10', title: 'Первые 10 диктовок', detail: 'так держать' };
    const m = await mainPage({ answers: { 'get:overview': overview({ milestone, version: '' }) }, shell: { version: '0.5.0-shell' } });
    await m.loaded();
    await until(async () => (await m.toast()) === '🎉 Первые 10 диктовок — так держать', { what: 'the milestone toast' });
    assert.match(await m.page.getAttribute('#toast', 'class'), /ql-toast--milestone/);
    await until(async () => (await m.text('#version')) === 'v0.5.0-shell', { what: 'the application version' });
    await m.page.evaluate(() => (document.getElementById('toast').textContent = ''));
    m.engine.push({ type: 'ready' });
    await until(() => m.engine.count('get:overview') >= 3, { what: 'a reload' });
    await m.page.waitForTimeout(150);
    assert.equal(await m.toast(), '', 'the same key is not announced again');
    await m.done();
  });

  test('launchers inside the shell, and outside it', async () => {
    const m = await mainPage({ shell: { windows: ['main', 'settings'] } });
    await m.loaded();
    await m.page.click('[data-launch=glossary]');
    await until(async () => (await m.shellCalls()).some((c) => c[0] === 'emit'), { what: 'goto-glossary' });
    const calls = (await m.shellCalls()).filter((c) => c[0] !== 'version' && c[0] !== 'check');
    assert.deepEqual(calls, [['get', 'settings'], ['show', 'settings'], ['unminimize', 'settings'], ['setFocus', 'settings'], ['emit', 'goto-glossary', null]]);
    await m.page.click('[data-launch=studio]');
    await until(async () => (await m.toast()) === 'Студия: окно не найдено', { what: 'no studio window' });
    await m.page.click('.ql-titlebar [data-window=minimize]');
    await until(async () => (await m.shellCalls()).some((c) => c[0] === 'minimize'), { what: 'minimize' });
    await m.done();

    const plain = await mainPage({
      answers: { 'cmd:save_diagnostics': { ok: true, path: '/home/u/Загрузки/quillory-diag.txt', dir: '/home/u/Загрузки', copied: false } },
    });
    await plain.loaded();
    await plain.page.click('[data-launch=settings]');
    await until(async () => (await plain.toast()) === 'Настройки: доступно в приложении', { what: 'outside the shell' });
    await plain.page.click('#glossary-link');
    await until(async () => (await plain.toast()) === 'Глоссарий — в окне настроек: доступно в приложении', { what: 'glossary' });
    await plain.page.click('#diag-link');
    await until(async () => (await plain.toast()) === 'отчёт сохранён: /home/u/Загрузки/quillory-diag.txt', { what: 'diagnostics' });
    await plain.done();
  });
});

describe('engine-down dialog', () => {
  const crashed = {
    spawned: true, alive: false, exit_code: 1, sidecar_log: 'Traceback (most recent call last):\n  RuntimeError: boom\n', crash_log: '',
    data_dir: 'C:\\Users\\u\\AppData\\Roaming\\Orvel', sidecar_present: true, spawn_error: null, av_suspected: false,
  };

  test('with no engine at all, after 8000 ms the report comes from the shell; "Повторить" reopens it 8 s later', async () => {
    const m = await mainPage({ clock: true, noEngine: true, shell: { coreStatus: crashed, version: '0.5.0' } });
    await m.page.clock.runFor(7990);
    assert.equal(await m.visible('#engine-down'), false);
    await m.page.clock.runFor(20);
    await until(async () => (await m.text('#engine-down-report')).includes('код выхода: 1'), { what: 'the report' });
    const report = await m.text('#engine-down-report');
    assert.match(report, /^Quillory — ядро не запустилось\nверсия: 0\.5\.0\nОС: .+\nпроцесс ядра: запускался и завершился\nкод выхода: 1\n/);
    assert.match(report, /\n\n— sidecar\.log \(хвост\) —\nTraceback \(most recent call last\):\n {2}RuntimeError: boom$/);
    assert.match(await m.text('#engine-down-sub'), /^Приложение не смогло связаться/);
    await screenshot(m.page, 'main-engine-down');
    await m.page.click('#engine-down-copy');
    await until(async () => (await m.toast()) === 'отчёт скопирован — пришлите его разработчику', { what: 'copied' });
    assert.equal(await m.page.evaluate(() => navigator.clipboard.readText()), report);
    await m.page.click('#engine-down-folder');
    await until(async () => (await m.shellCalls()).some((c) => c[1] === 'open_data_folder'), { what: 'open the folder' });
    // Not closable beside the card or with Escape.
    await m.page.keyboard.press('Escape');
    await m.page.mouse.click(5, 300);
    assert.equal(await m.visible('#engine-down'), true);
    await m.page.click('#engine-down-retry');
    assert.equal(await m.visible('#engine-down'), false);
    await m.page.clock.runFor(7990);
    assert.equal(await m.visible('#engine-down'), false);
    await m.page.clock.runFor(20);
    await until(() => m.visible('#engine-down'), { what: 'the dialog to reopen' });
    await m.done([CONNECTION_REFUSED]);
  });

  test('the sub-text names the antivirus, or a second copy when the engine is alive', async () => {
    const av = { ...crashed, spawned: false, alive: null, exit_code: null, sidecar_present: false, av_suspected: true, sidecar_log: '' };
    for (const [status, sub] of [[av, /^Похоже, антивирус/], [{ ...crashed, alive: true, exit_code: null }, /^Ядро запущено, но не отвечает/]]) {
      const m = await mainPage({ clock: true, noEngine: true, shell: { coreStatus: status } });
      await m.page.clock.runFor(8001);
      await until(async () => (await m.text('#engine-down-report')) !== 'Собираю отчёт…', { what: 'the report' });
      assert.match(await m.text('#engine-down-sub'), sub);
      await m.done([CONNECTION_REFUSED]);
    }
  });

  test('outside the shell the report says so, and the folder button explains itself', async () => {
    const m = await mainPage({ clock: true, noEngine: true });
    await m.page.clock.runFor(8001);
    await until(async () => (await m.text('#engine-down-report')).includes('детали ядра доступны только в приложении'), { what: 'the report' });
    assert.match(await m.text('#engine-down-report'), /\nверсия: —\n/);
    await m.page.click('#engine-down-folder');
    await until(async () => (await m.toast()) === 'папка логов доступна в приложении', { what: 'the toast' });
    await m.done([CONNECTION_REFUSED]);
  });

  test('an engine that answers at 6.75 s keeps the dialog shut; one that answers while the report is built closes it', async () => {
    const early = await mainPage({ clock: true, noEngine: true, shell: { coreStatus: crashed } });
    await advance(early.page, 6500);
    early.engine = await startScriptedEngine({ port: early.port, answers: baseAnswers() });
    await advance(early.page, 400); // the reconnection attempt at 6750 ms
    await until(async () => (await early.text('#status-text')) === 'Готов · локально', { what: 'the overview' });
    await advance(early.page, 2000);
    assert.equal(await early.visible('#engine-down'), false);
    await early.done([CONNECTION_REFUSED]);

    const late = await mainPage({ clock: true, noEngine: true, shell: { coreStatus: crashed } });
    await late.page.evaluate(() => {
      // core_status takes two seconds of page time
      const invoke = window.quillory.invoke;
      window.quillory.invoke = (cmd, args) => new Promise((r) => setTimeout(r, 2000)).then(() => invoke(cmd, args));
    });
    await advance(late.page, 8100);
    assert.equal(await late.visible('#engine-down'), true);
    assert.equal(await late.text('#engine-down-report'), 'Собираю отчёт…');
    late.engine = await startScriptedEngine({ port: late.port, answers: baseAnswers() });
    await advance(late.page, 400); // the attempt at 8250 ms
    await until(async () => (await late.text('#status-text')) === 'Готов · локально', { what: 'the overview' });
    await advance(late.page, 2500);
    assert.equal(await late.visible('#engine-down'), false);
    assert.equal(await late.text('#engine-down-report'), 'Собираю отчёт…', 'closed instead of showing the report');
    await late.done([CONNECTION_REFUSED]);
  });
});

describe('history feed', () => {
  async function feed(options = {}) {
    const m = await mainPage(options);
    await m.loaded();
    await m.page.click('[data-section=history]');
    await until(async () => (await m.page.locator('.entry').count()) > 0 || (await m.page.locator('.feed__note').count()) > 0, { what: 'the feed' });
    return m;
  }
  const menuItems = (m, i) => m.page.locator('.entry').nth(i).locator('.entry__menu-item').allTextContents();

  test('day headings, rows, escaped texts and menu items', async () => {
    const m = await feed();
    assert.deepEqual(await m.page.locator('.feed__day').allTextContents(), ['Сегодня', 'Вчера', (await m.page.evaluate(() => {
      const d = new Date();
      d.setDate(d.getDate() - 9);
      const months = ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля', 'августа', 'сентября', 'октября', 'ноября', 'декабря'];
      return `${d.getDate()} ${months[d.getMonth()]} ${d.getFullYear()}`;
    }))]);
    const rows = await m.page.locator('.entry__meta').allTextContents();
    assert.deepEqual(rows, ['14:32готовоTelegram — Рабочий чат♪', '11:05ошибкаVisual Studio Code', '18:47отменено', '09:12готовоПочта — черновик письма с очень длинным заголовком окна♪']);
    assert.equal(await m.page.locator('.entry__text').nth(2).textContent(), '— пусто —');
    assert.equal(await m.page.locator('.entry__text').nth(3).textContent(), 'Добрый день, коллеги! Направляю отчёт <b>за квартал</b> & план.');
    assert.equal(await m.page.locator('.entry__text b').count(), 0, 'engine text never becomes markup');
    await m.page.locator('.entry__menu-btn').nth(0).click();
    assert.deepEqual(await menuItems(m, 0), ['Скопировать', 'Скопировать оригинал (undo AI edit)', 'Повторить чистку', 'Скачать аудио', 'Пере-распознать', 'Пожаловаться', 'Удалить']);
    // The open menu covers the next rows; their buttons are clicked through the DOM.
    await m.page.locator('.entry__menu-btn').nth(1).dispatchEvent('click');
    assert.equal(await m.page.locator('.entry__menu').count(), 1, 'opening one menu closes the other');
    assert.deepEqual(await menuItems(m, 1), ['Скопировать', 'Повторить чистку', 'Пожаловаться', 'Удалить']);
    await m.page.locator('.entry__menu-btn').nth(1).dispatchEvent('click');
    assert.equal(await m.page.locator('.entry__menu').count(), 0, 'a second click closes it');
    await m.page.locator('.entry__menu-btn').nth(0).click();
    await m.page.click('.feed__search');
    assert.equal(await m.page.locator('.entry__menu').count(), 0, 'a click outside the rows closes it');
    await m.done();
  });

  test('typing fast sends one get:history 220 ms after the last letter; no results name the text', async () => {
    const m = await feed({ clock: true, answers: { 'get:history': (req) => ({ entries: req.query ? [] : feedEntries() }) } });
    const before = m.engine.count('get:history');
    for (const letter of 'созвн') {
      await m.page.locator('#feed-search').pressSequentially(letter);
      await m.page.clock.runFor(100);
    }
    assert.equal(m.engine.count('get:history'), before);
    await m.page.clock.runFor(119);
    await m.page.waitForTimeout(50);
    assert.equal(m.engine.count('get:history'), before);
    await m.page.clock.runFor(2);
    await until(() => m.engine.count('get:history') === before + 1, { what: 'the search' });
    const last = m.engine.requests.at(-1);
    assert.deepEqual([last.query, last.limit], ['созвн', 100]);
    await until(async () => (await m.page.locator('.feed__note').count()) === 1, { what: 'the note' });
    assert.equal(await m.text('.feed__note'), 'Ничего не найдено по «созвн».');
    await m.done();
  });

  test('delete takes two clicks within 3 s; one click and a wait restores the item', async () => {
    let entries = feedEntries();
    const m = await feed({
      clock: true,
      answers: {
        'get:history': () => ({ entries }),
        'cmd:delete_history_entry': (req) => {
          entries = entries.filter((e) => e.id !== req.entry);
          return { ok: true, deleted: true };
        },
      },
    });
    const del = () => m.page.locator('.entry').nth(1).locator('[data-action=delete]');
    await m.page.locator('.entry__menu-btn').nth(1).click();
    await del().click();
    assert.equal(await del().textContent(), 'Точно удалить?');
    await m.page.clock.runFor(3001);
    assert.equal(await del().textContent(), 'Удалить');
    assert.equal(m.engine.count('cmd:delete_history_entry'), 0);
    await del().click();
    await m.page.clock.runFor(2000);
    await del().click();
    await until(async () => (await m.toast()) === 'запись удалена', { what: 'the delete' });
    assert.equal(m.engine.requests.find((r) => r.key === 'cmd:delete_history_entry').entry, 'b2c3d4e5f6a1');
    await until(async () => (await m.page.locator('.entry').count()) === 3, { what: 'the reload' });
    await m.done();
  });

  test('action toasts: copy, a complaint kept locally is not thanked for, failures', async () => {
    const m = await feed({
      answers: {
        'cmd:report_history_entry': { ok: true, sent: false, saved: '/d/Orvel/feedback-2026.json', copied: true, error: 'HTTP 503' },
        'cmd:retry_cleanup': { ok: false, error: 'чистка уже идёт' },
        'cmd:retry_transcript': { ok: true, started: true },
        'cmd:download_history_audio': NO_REPLY,
      },
    });
    const act = async (row, action) => {
      await m.page.evaluate(() => (document.getElementById('toast').textContent = ''));
      await m.page.locator('.entry__menu-btn').nth(row).click();
      await m.page.locator(`.entry__menu [data-action=${action}]`).click();
      await until(async () => (await m.toast()) !== '', { timeoutMs: 8000, what: action });
      return m.toast();
    };
    assert.equal(await act(0, 'copy'), 'скопировано');
    assert.equal(await m.page.evaluate(() => navigator.clipboard.readText()), 'Созвон в пять.');
    assert.equal(await act(0, 'copy_raw'), 'оригинал скопирован');
    assert.equal(await m.page.evaluate(() => navigator.clipboard.readText()), 'ну короче созвон в пять');
    assert.equal(await act(2, 'copy'), 'нечего копировать');
    assert.equal(await act(0, 'report'), 'жалоба не отправлена — сохранена: /d/Orvel/feedback-2026.json · текст скопирован в буфер обмена');
    assert.equal(m.engine.requests.find((r) => r.key === 'cmd:report_history_entry').kind, 'issue');
    assert.equal(await act(0, 'retry_cleanup'), 'чистка уже идёт');
    assert.equal(await act(0, 'retry_transcript'), 'пере-распознаю…');
    // The delete's first click only arms it: its button asks, nothing is sent, no toast.
    await m.page.evaluate(() => (document.getElementById('toast').textContent = ''));
    await m.page.locator('.entry__menu-btn').nth(1).click();
    const del = m.page.locator('.entry__menu [data-action=delete]');
    await del.click();
    await until(async () => (await del.textContent()) === 'Точно удалить?', { what: 'the armed delete' });
    assert.equal(m.engine.count('cmd:delete_history_entry'), 0);
    assert.equal(await m.toast(), '');
    await m.page.evaluate(() => document.querySelectorAll('.entry__menu').forEach((x) => x.remove()));
    assert.equal(await act(0, 'download_audio'), 'действие не выполнено', 'a request that timed out');
    await m.done();
  });

  test('the history push reloads only while the section is shown; engine down shows its note', async () => {
    const m = await feed();
    const n = m.engine.count('get:history');
    m.engine.push({ type: 'history' });
    await until(() => m.engine.count('get:history') === n + 1, { what: 'a reload' });
    await m.page.click('[data-section=overview]');
    await pushAndWait(m.page, m.engine, { type: 'history' });
    await m.page.waitForTimeout(100);
    assert.equal(m.engine.count('get:history'), n + 1);
    m.engine.answers['get:history'] = () => {
      throw new Error('история недоступна');
    };
    await m.page.click('[data-section=history]');
    await until(async () => (await m.page.locator('.feed__note').count()) === 1, { what: 'the note' });
    assert.equal(await m.text('.feed__note'), 'Нет связи с ядром.');
    await m.done();
  });
});

describe('banners and the feedback dialog', () => {
  test("the shell's update wins over the engine's; progress, failure and restart", async () => {
    const engineUpdate = { available: true, latest: '0.5.1', url: 'https://example.org/get', notes: 'движок', checked: true };
    const m = await mainPage({
      answers: { 'get:update_status': engineUpdate },
      shell: { update: { version: '0.6.0', notes: 'Новая студия', total: 50_000_000, chunks: [25_000_000], fail: 'подпись не сошлась' } },
    });
    await until(async () => (await m.text('#update-version')) === '0.6.0', { what: 'the native update' });
    assert.equal(await m.text('#update-action'), 'Установить и перезапустить');
    assert.equal(await m.text('#update-notes'), '— Новая студия');
    await pushAndWait(m.page, m.engine, { type: 'update', ...engineUpdate, latest: '0.7.0' });
    assert.equal(await m.text('#update-version'), '0.6.0');
    await m.page.evaluate(() => {
      const notes = document.getElementById('update-notes');
      window.__notes = [];
      new MutationObserver(() => window.__notes.push(notes.textContent)).observe(notes, { childList: true, characterData: true, subtree: true });
    });
    await m.page.click('#update-action');
    await until(async () => (await m.toast()) === 'не удалось установить обновление', { what: 'the failure' });
    const notes = await m.page.evaluate(() => window.__notes);
    assert.ok(notes.includes('загрузка 50%'), JSON.stringify(notes));
    assert.equal(await m.text('#update-action'), 'Установить и перезапустить');
    assert.equal(await m.page.isEnabled('#update-action'), true);
    assert.ok(!(await m.shellCalls()).some((c) => c[0] === 'restart'));
    await m.page.click('#update-dismiss');
    assert.equal(await m.visible('#update-banner'), false);
    await m.done();

    const ok = await mainPage({ shell: { update: { version: '0.6.0', notes: '', total: 0, chunks: [1e6] } } });
    await until(async () => (await ok.text('#update-version')) === '0.6.0', { what: 'the update' });
    await ok.page.click('#update-action');
    await until(async () => (await ok.shellCalls()).some((c) => c[0] === 'restart'), { what: 'the restart' });
    await ok.done();
  });

  test("without the shell's update the engine's drives the banner and opens its page", async () => {
    const m = await mainPage({
      shell: { update: null },
      answers: {
        'get:update_status': { available: true, latest: '0.5.1', url: 'https://example.org/get', notes: '', checked: true },
        'cmd:open_url': (req) => ({ opened: true, url: req.url }),
      },
    });
    await until(async () => (await m.text('#update-version')) === '0.5.1', { what: 'the engine update' });
    assert.equal(await m.text('#update-action'), 'Скачать');
    assert.equal(await m.text('#update-notes'), '');
    await m.page.click('#update-action');
    await until(async () => (await m.toast()) === 'открываю страницу загрузки…', { what: 'the toast' });
    assert.equal(m.engine.requests.find((r) => r.key === 'cmd:open_url').url, 'https://example.org/get');
    m.engine.answers['cmd:open_url'] = (req) => ({ opened: false, url: req.url });
    await m.page.click('#update-action');
    await until(async () => (await m.toast()) === 'не удалось открыть ссылку', { what: 'a refused browser' });
    m.engine.push({ type: 'update', available: false, latest: '0.5.1', url: '', notes: '', checked: true });
    await until(async () => !(await m.visible('#update-banner')), { what: 'hidden' });
    await m.done();
  });

  test('download banner: progress, done hides after 3.5 s, error offers the retry of the failed part', async () => {
    const m = await mainPage({ clock: true, answers: { 'cmd:retry_asr': { ok: true, started: true } } });
    await m.loaded();
    const overviews = m.engine.count('get:overview');
    m.engine.push({ type: 'runtime', state: 'downloading', pct: 49.6, label: 'модель распознавания', received: 25e6, total: 50e6 });
    await until(async () => (await m.text('#dl-figure')) === '50%', { what: 'progress' });
    assert.equal(await m.text('#dl-label'), 'Загружаю модель распознавания…');
    await screenshot(m.page, 'main-download-banner');
    m.engine.push({ type: 'runtime', state: 'done', pct: 100, label: 'модель распознавания', asr_ready: true });
    await until(async () => (await m.text('#dl-label')) === 'Модель распознавания готова.', { what: 'done' });
    await until(() => m.engine.count('get:overview') === overviews + 1, { what: 'the overview reload' });
    await m.page.clock.runFor(3499);
    assert.equal(await m.visible('#dl-banner'), true);
    await m.page.clock.runFor(2);
    assert.equal(await m.visible('#dl-banner'), false);
    m.engine.push({ type: 'runtime', state: 'error', pct: 0, label: 'модель распознавания', error: '', asr_failed: true });
    await until(() => m.visible('#dl-retry'), { what: 'the retry button' });
    assert.equal(await m.text('#dl-label'), 'Модель распознавания не догрузилась — проверьте интернет.');
    assert.equal(await m.text('#dl-figure'), '');
    const frames = await m.page.evaluate(() => window.__wsReceived);
    await m.page.click('#dl-retry');
    await until(() => m.engine.count('cmd:retry_asr') === 1, { what: 'retry_asr' });
    assert.equal(await m.text('#dl-retry'), 'Загружаю…');
    // The 1200 ms start when the request ends, that is when its reply has arrived.
    await until(async () => (await m.page.evaluate(() => window.__wsReceived)) > frames, { what: 'the reply' });
    await m.page.clock.runFor(1201);
    assert.equal(await m.text('#dl-retry'), 'Повторить загрузку');
    await m.done();
  });

  test('feedback: empty sends nothing, offline names the file and the clipboard, an error keeps the text', async () => {
    let reply = { ok: true, sent: false, saved: '/d/Orvel/feedback-2026-12-26T14-00-00.json', copied: true, error: 'no-url' };
    const m = await mainPage({ answers: { 'cmd:send_feedback': () => reply } });
    await m.loaded();
    await m.page.click('#feedback-link');
    assert.equal(await m.page.evaluate(() => document.activeElement.id), 'feedback-text');
    await m.page.click('#feedback-send');
    assert.equal(m.engine.count('cmd:send_feedback'), 0);
    await m.page.click('[data-kind=issue]');
    await m.page.fill('#feedback-text', '  Добавьте тёмную тему для оверлея  ');
    await m.page.check('#feedback-diag');
    await m.page.click('#feedback-send');
    await until(async () => (await m.toast()).startsWith('Нет сети'), { what: 'the toast' });
    assert.equal(await m.toast(), 'Нет сети — отзыв сохранён: /d/Orvel/feedback-2026-12-26T14-00-00.json · текст скопирован в буфер обмена');
    const sent = m.engine.requests.find((r) => r.key === 'cmd:send_feedback');
    assert.deepEqual([sent.kind, sent.text, sent.with_diag], ['issue', 'Добавьте тёмную тему для оверлея', true]);
    assert.equal(await m.visible('#feedback'), false);

    await m.page.click('#feedback-link');
    assert.equal(await m.page.getAttribute('[data-kind=issue]', 'aria-checked'), 'true', 'the kind stays for the page load');
    assert.equal(await m.page.isChecked('#feedback-diag'), false);
    m.engine.answers['cmd:send_feedback'] = () => {
      throw new Error('отзыв пустой');
    };
    await m.page.fill('#feedback-text', 'ещё');
    await m.page.click('#feedback-send');
    await until(async () => (await m.toast()) === 'не удалось отправить отзыв', { what: 'the failure' });
    assert.equal(await m.visible('#feedback'), true);
    assert.equal(await m.page.inputValue('#feedback-text'), 'ещё');
    await screenshot(m.page, 'main-feedback');
    await m.page.keyboard.press('Escape');
    assert.equal(await m.visible('#feedback'), false);
    reply = { ok: true, sent: true };
    m.engine.answers['cmd:send_feedback'] = () => reply;
    await m.page.click('#feedback-link');
    await m.page.click('#feedback-send');
    await until(async () => (await m.toast()) === 'Спасибо! Отзыв отправлен.', { what: 'sent' });
    await m.done();
  });
});

describe('counts in Russian', () => {
  test('dictations, days, words and glossary saves read in their plural forms; seconds with a decimal comma', async () => {
    const forms = {
      1: ['диктовка', 'день', 'раз'], 2: ['диктовки', 'дня', 'раза'], 5: ['диктовок', 'дней', 'раз'],
      11: ['диктовок', 'дней', 'раз'], 21: ['диктовка', 'день', 'раз'],
    };
    for (const [n, [dictations, days, times]] of Object.entries(forms)) {
      const m = await mainPage({ answers: { 'get:overview': () => overview({
        stats: { today: Number(n), avg_latency_s: 0.5 },
        insights: { active_days: Number(n), current_streak: Number(n), total_words: Number(n) },
        glossary: { hits: Number(n) },
      }) } });
      await m.loaded();
      await until(async () => (await m.text('#status-details')) === `· сегодня ${n} ${dictations} · средняя задержка 0,5 с`, { what: `the details for ${n}` });
      assert.equal(await m.text('#streak-sub'), `рекорд 11 · ${n} ${days} активности`);
      assert.equal(await m.text('#glossary-hits'), `спас термины ${n} ${times}`);
      assert.equal(await m.text('#streak-label'), `${days} подряд`);
      assert.equal(await m.text('#words-label'), `${{ 1: 'слово', 2: 'слова', 5: 'слов', 11: 'слов', 21: 'слово' }[n]} надиктовано всего`);
      await screenshot(m.page, `main-counts-${n}`);
      await m.done();
    }
  });
});
