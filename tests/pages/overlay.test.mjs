// The overlay page in Chromium: the pill table, holds, idle deferral, the wave, the debug
// parameters, and a sequence of state pushes from the engine's own WebSocket server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import WebSocket from 'ws';
import {
  BUILD_DIR, assertConsoleErrors, browserSuite, newPage, pageUrl, pausedClock, pushAndWait, screenshot, startScriptedEngine, until,
} from './support/harness.mjs';

const env = browserSuite();

const state = (name, extra = {}) => ({ type: 'state', state: name, variant: 'A', privacy: 'local', label: null, ...extra });

/** An overlay page on a scripted engine, with Playwright's clock installed before it loads. */
async function overlay(query = {}, { clock = true } = {}) {
  const engine = await startScriptedEngine();
  const page = await newPage(env.browser, { viewport: { width: 640, height: 96 } });
  if (clock) await pausedClock(page);
  await page.goto(pageUrl(env.pages.origin, 'overlay', { ws: `127.0.0.1:${engine.port}`, ...query }));
  if (!query.demo) await until(() => engine.connections.length === 1, { what: 'the overlay to connect' });
  const pill = () => page.evaluate(() => {
    const el = document.querySelector('#overlay-root .pill');
    return el ? { text: el.textContent, classes: [...el.classList] } : null;
  });
  const push = (msg) => pushAndWait(page, engine, msg);
  const done = async (expected = []) => {
    assert.deepEqual(page.violations, []);
    assertConsoleErrors(page, expected);
    await page.context().close();
    await engine.close();
  };
  return { engine, page, pill, push, done };
}

describe('holds and idle', () => {
  test('done stays 900 ms although idle follows 100 ms later, then vanishes', async () => {
    const o = await overlay();
    await o.push(state('done'));
    assert.match((await o.pill()).text, /Готово/);
    await o.page.clock.runFor(100);
    await o.push(state('idle'));
    assert.match((await o.pill()).text, /Готово/);
    await o.page.clock.runFor(790);
    assert.ok(await o.pill(), 'still shown at 890 ms');
    await o.page.clock.runFor(20);
    assert.equal(await o.pill(), null);
    await o.done();
  });

  test('done without idle vanishes after 900 ms; cancel shows grey dots for 700 ms', async () => {
    const o = await overlay();
    await o.push(state('done'));
    await o.page.clock.runFor(899);
    assert.ok(await o.pill());
    await o.page.clock.runFor(2);
    assert.equal(await o.pill(), null);
    await o.push(state('cancel'));
    const dots = await o.page.locator('.pill__dots i').count();
    assert.equal(dots, 3);
    assert.match((await o.pill()).text, /Отменено/);
    await o.page.clock.runFor(701);
    assert.equal(await o.pill(), null);
    await o.done();
  });

  test('a labelled error stays 3600 ms through idle; listen replaces it at once', async () => {
    const o = await overlay();
    await o.push(state('error', { label: 'Микрофон недоступен' }));
    assert.equal((await o.pill()).text, 'локальноМикрофон недоступен');
    await o.page.clock.runFor(1000);
    await o.push(state('idle'));
    await o.page.clock.runFor(2590);
    assert.match((await o.pill()).text, /Микрофон недоступен/);
    await o.page.clock.runFor(20);
    assert.equal(await o.pill(), null);

    await o.push(state('error', { label: 'Ошибка распознавания' }));
    await o.page.clock.runFor(500);
    await o.push(state('listen'));
    assert.match((await o.pill()).text, /Слушаю/);
    await o.page.clock.runFor(4000);
    assert.match((await o.pill()).text, /Слушаю/, 'listen has no hold and no hide timer');
    await o.done();
  });

  test('an error without a label, or with an empty one, reads "Ошибка"; unknown states draw nothing', async () => {
    const o = await overlay();
    for (const label of [null, '']) {
      await o.push(state('error', { label }));
      assert.match((await o.pill()).text, /Ошибка$/);
    }
    await o.push(state('teleport'));
    assert.equal(await o.pill(), null);
    await o.push({ type: 'ready' });
    await o.push({ type: 'theme', value: 'light' });
    const before = await o.page.evaluate(() => window.__wsReceived);
    o.engine.connections[0].ws.send('not json');
    await until(async () => (await o.page.evaluate(() => window.__wsReceived)) > before, { what: 'the frame' });
    assert.equal(await o.pill(), null);
    assert.deepEqual(o.engine.requests, [], 'the overlay never sends a request');
    await o.done();
  });
});

describe('table and variants', () => {
  test('every state of the table shows its glyph and label', async () => {
    const o = await overlay({}, { clock: false });
    const table = [
      ['listen', 'pill__wave', 'локальноСлушаю'],
      ['recognize', 'pill__shimmer', 'локальноРаспознаю'],
      ['clean', 'pill__spark', 'локальноЧищу'],
      ['insert', 'pill__insert', 'локальноВставляю'],
      ['done', 'pill__check', 'локальноГотово'],
      ['error', 'pill__cross', 'локальноОшибка'],
      ['cancel', 'pill__dots', 'локальноОтменено'],
      ['cmdLocal', 'pill__wave', 'локальноКоманда · локально'],
      ['cmdCloud', 'pill__wave', 'облакоКоманда · ОБЛАКО'],
    ];
    for (const [name, glyph, text] of table) {
      await o.push(state(name, { privacy: 'local' }));
      const p = await o.pill();
      assert.equal(p.text, text, name);
      assert.equal(await o.page.locator(`.pill .${glyph}`).count(), 1, name);
      assert.ok(p.classes.includes(name === 'cmdCloud' ? 'pill--cloud' : 'pill--local'), `${name}: privacy from the table`);
    }
    await o.done();
  });

  test('variant A2 from a push stays compact; a cloud A2 pill has the blue border', async () => {
    const o = await overlay({ variant: 'A' }, { clock: false });
    await o.push(state('error', { variant: 'A2', label: 'Микрофон недоступен' }));
    let p = await o.pill();
    assert.ok(p.classes.includes('pill--a2'));
    assert.equal(p.text, '', 'A2 shows no words, so no error text');
    await o.push(state('cmdCloud', { variant: '', privacy: 'cloud' }));
    p = await o.pill();
    assert.ok(p.classes.includes('pill--a2'), 'an empty variant keeps the compact pill');
    const look = await o.page.evaluate(() => {
      const s = getComputedStyle(document.querySelector('.pill'));
      const dot = getComputedStyle(document.querySelector('.pill__dot'));
      return { border: s.borderTopColor, glow: s.boxShadow, dot: dot.backgroundColor };
    });
    assert.deepEqual(look, {
      border: 'rgba(76, 125, 255, 0.7)',
      glow: 'rgba(76, 125, 255, 0.4) 0px 0px 18px 0px, rgba(0, 0, 0, 0.45) 0px 8px 24px 0px',
      dot: 'rgb(76, 125, 255)',
    });
    await o.done();
  });

  test('the page parameter A2 holds until the engine says otherwise', async () => {
    const o = await overlay({ variant: 'A2', state: 'listen' }, { clock: false });
    assert.ok((await o.pill()).classes.includes('pill--a2'));
    await o.push(state('listen', { variant: 'A' }));
    assert.ok((await o.pill()).classes.includes('pill--a'));
    await o.done();
  });
});

describe('wave', () => {
  // Levels are written at the next frame.
  const heights = (page) => page.evaluate(async () => {
    await new Promise(requestAnimationFrame);
    return [...document.querySelectorAll('.pill__bar')].map((b) => parseFloat(getComputedStyle(b).height));
  });
  const profile = [0.24, 0.32, 0.44, 0.58, 0.74, 0.9, 1, 0.9, 0.74, 0.58, 0.44, 0.32, 0.24];
  const expect = (factor) => profile.map((p) => Math.max(4, 16 * p * factor));
  const close = (a, b) => a.length === 13 && a.every((v, i) => Math.abs(v - b[i]) < 0.02); // layout snaps to 1/64 px

  test('13 bars at 100% without a level, 55% at level 0, 145% at level 1, never below 4 px', async () => {
    const o = await overlay({}, { clock: false });
    await o.push(state('listen'));
    assert.ok(close(await heights(o.page), expect(1)));
    // A level change resizes the bars of the pill on display and rebuilds nothing.
    await o.page.evaluate(() => {
      window.__childChanges = 0;
      new MutationObserver((list) => {
        for (const m of list) if (m.type === 'childList') window.__childChanges += 1;
      }).observe(document.getElementById('overlay-root'), { childList: true, subtree: true });
    });
    await o.push({ type: 'level', rms: 0 });
    assert.ok(close(await heights(o.page), expect(0.55)));
    assert.equal((await heights(o.page))[0], 4);
    await o.push({ type: 'level', rms: 1 });
    assert.ok(close(await heights(o.page), expect(1.45)));
    assert.equal(await o.page.evaluate(() => window.__childChanges), 0);
    // A level stored while no wave is shown is used by the next wave; a new state redraws.
    await o.push(state('recognize'));
    await o.push({ type: 'level', rms: 0.5 });
    await o.push(state('cmdLocal'));
    assert.ok(close(await heights(o.page), expect(0.55 + 0.45)));
    const anim = await o.page.evaluate(() => {
      const b = document.querySelectorAll('.pill__bar');
      return [b[6].style.animationDuration, b[6].style.animationDelay, b[0].style.animationDuration, b[0].style.animationDelay];
    });
    assert.deepEqual(anim, ['620ms', '0ms', '860ms', '330ms']);
    await o.done();
  });
});

describe('debug parameters', () => {
  test('demo=1 opens no socket and repeats the five states every 6700 ms', async () => {
    const o = await overlay({ demo: '1' });
    const text = async () => (await o.pill())?.text ?? '';
    const seen = [await text()];
    for (let i = 0; i < 4; i++) {
      await o.page.clock.runFor(1150);
      seen.push(await text());
    }
    assert.deepEqual(seen, ['локальноСлушаю', 'локальноРаспознаю', 'локальноЧищу', 'локальноВставляю', 'локальноГотово']);
    await o.page.clock.runFor(1000); // 5600 ms: done has had its 900 ms
    assert.equal(await text(), '');
    await o.page.clock.runFor(1100); // 6700 ms: the next cycle
    assert.equal(await text(), 'локальноСлушаю');
    await o.page.clock.runFor(1150);
    assert.equal(await text(), 'локальноРаспознаю');
    assert.equal(o.engine.connections.length, 0, 'no connection attempted');
    await o.done();
  });

  test('state=error shows the error pill for 3600 ms; stage=1 shows the mock editor', async () => {
    const o = await overlay({ state: 'error', stage: '1' });
    assert.match((await o.pill()).text, /Ошибка/);
    assert.equal(await o.page.locator('#stage').isVisible(), true);
    assert.match(await o.page.locator('.stage-window__bar').textContent(), /Черновик статьи — Блокнот/);
    await o.page.clock.runFor(3601);
    assert.equal(await o.pill(), null);
    await o.done();
  });
});

test('screenshots of every state on a transparent background, and on the stage', async () => {
  const o = await overlay({}, { clock: false });
  await o.page.emulateMedia({ reducedMotion: 'reduce' }); // a still picture of each state
  for (const name of ['listen', 'recognize', 'clean', 'insert', 'done', 'error', 'cancel', 'cmdLocal', 'cmdCloud']) {
    await o.push(state(name, name === 'error' ? { label: 'Микрофон недоступен' } : {}));
    await screenshot(o.page, `overlay-${name}`, { omitBackground: true });
    await o.push(state(name, { variant: 'A2' }));
    await screenshot(o.page, `overlay-${name}-a2`, { omitBackground: true });
    await o.push(state('idle', { variant: 'A' }));
  }
  // How a start-up ends when the recogniser did not load.
  await o.push(state('error', { label: 'модель распознавания' }));
  await screenshot(o.page, 'overlay-error-startup', { omitBackground: true });
  await o.push(state('idle', { variant: 'A' }));
  const transparent = await o.page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor]);
  assert.deepEqual(transparent, ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);
  await o.done();

  const stage = await newPage(env.browser, { viewport: { width: 900, height: 420 } });
  await stage.emulateMedia({ reducedMotion: 'reduce' });
  await stage.goto(pageUrl(env.pages.origin, 'overlay', { demo: '1', stage: '1' }));
  await stage.waitForSelector('.pill');
  await screenshot(stage, 'overlay-stage');
  await stage.context().close();
});

describe("the engine's own WebSocket server", () => {
  let server;
  let port;
  const token = 'b'.repeat(64);

  before(async () => {
    server = spawn(path.join(BUILD_DIR, 'tests', 'ipc_test_server'), [token], { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = createInterface({ input: server.stdout });
    port = await new Promise((resolve, reject) => {
      lines.once('line', (l) => resolve(Number(l)));
      server.once('exit', (code) => reject(new Error(`ipc_test_server exited ${code}`)));
    });
  });

  after(() => server?.stdin.end());

  test('the pill follows state pushes broadcast through the engine', async () => {
    // The engine's overlay channel sends exactly these pushes for one dictation.
    const sender = new WebSocket(`ws://127.0.0.1:${port}/main?token=${token}`);
    await new Promise((resolve) => sender.once('open', resolve));
    let seq = 0;
    const broadcast = (message) => new Promise((resolve) => {
      const id = ++seq;
      const onMessage = (raw) => {
        const msg = JSON.parse(raw.toString());
        if (msg.type === 'result' && msg.id === id) {
          sender.off('message', onMessage);
          resolve();
        }
      };
      sender.on('message', onMessage);
      sender.send(JSON.stringify({ type: 'cmd', name: 'broadcast', id, message }));
    });

    await broadcast(state('listen'));
    const page = await newPage(env.browser, { viewport: { width: 640, height: 96 } });
    await page.goto(pageUrl(env.pages.origin, 'overlay', { ws: `127.0.0.1:${port}`, token }));
    const text = () => page.evaluate(() => document.getElementById('overlay-root').textContent);
    // The last state is replayed to a page that connects during a dictation.
    await until(async () => (await text()) === 'локальноСлушаю', { what: 'the replayed listen' });
    const seen = [];
    for (const [msg, want] of [
      [{ type: 'level', rms: 0.8 }, 'локальноСлушаю'],
      [state('recognize'), 'локальноРаспознаю'],
      [state('clean'), 'локальноЧищу'],
      [state('insert'), 'локальноВставляю'],
      [state('done'), 'локальноГотово'],
      [state('idle'), 'локальноГотово'],
    ]) {
      await broadcast(msg);
      await until(async () => (await text()) === want, { what: want });
      seen.push(await text());
    }
    await until(async () => (await text()) === '', { timeoutMs: 3000, what: 'the held done to vanish' });
    const level = await page.evaluate(() => window.__pill.level);
    assert.equal(level, 0.8);
    assert.deepEqual(page.violations, []);
    assertConsoleErrors(page);
    sender.close();
    await page.context().close();
  });
});
