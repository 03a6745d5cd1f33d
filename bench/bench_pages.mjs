#!/usr/bin/env node
// bench_pages.mjs: the pages' speed in Debian's Chromium. Run by hand after scripts/build:
//   node bench/bench_pages.mjs [overlay|main|studio|settings ...]   (all when none is named)
// Prints, against their targets:
// - overlay: script time per `level` push at 100 pushes a second (the page's message handler:
//   parse, route, resize the bars; and, for reference, all script of the page by CDP), and the
//   DOM rebuilds they cause (childList mutations under the pill; the target is none);
// - main page: the time to render a history feed of 100 entries (build, insert, layout);
// - main page: first paint from navigation, with the real engine of build/ running;
// - studio: the segment editor filled with 2,000 segments (build, insert, layout), the slowest
//   block of rows built while scrolling through them (a frame's time), and the rows rebuilt by
//   typing into one of them (the target is none);
// - settings: the hotkey capture's reaction to one key event.
import { promises as fs } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  launchBrowser, newPage, pageUrl, servePages, startRealEngine, startScriptedEngine, until,
} from '../tests/pages/support/harness.mjs';
import { feedEntries, historyLines } from '../tests/pages/support/fixtures.mjs';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const report = (name, value, unit, target) =>
  console.log(`${name.padEnd(44)} ${value.toFixed(3).padStart(9)} ${unit.padEnd(3)} target < ${target} ${unit}  ${value < target ? 'ok' : 'OVER'}`);

async function scriptSeconds(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'ScriptDuration').value;
}

async function levelPushes(browser, pages) {
  const engine = await startScriptedEngine();
  const page = await newPage(browser, { viewport: { width: 640, height: 96 } });
  await page.addInitScript(() => {
    // Times each socket's message handler (parsing, routing, redrawing one push), per path.
    window.__handlerMs = {};
    const Base = window.WebSocket;
    window.WebSocket = class extends Base {
      set onmessage(fn) {
        const path = new URL(this.url).pathname;
        window.__handlerMs[path] = 0;
        if (path === '/overlay') window.__onmessage = fn;
        super.onmessage = (event) => {
          const t0 = performance.now();
          fn(event);
          window.__handlerMs[path] += performance.now() - t0;
        };
      }
      get onmessage() {
        return super.onmessage;
      }
    };
  });
  await page.goto(pageUrl(pages.origin, 'overlay', { ws: `127.0.0.1:${engine.port}` }));
  await until(() => engine.connections.length === 1, { what: 'the overlay' });
  if (!(await page.evaluate(() => crossOriginIsolated))) throw new Error('the overlay is not cross-origin isolated');
  engine.push({ type: 'state', state: 'listen', variant: 'A', privacy: 'local', label: null });
  await page.waitForSelector('.pill__wave');
  // The floor: a second socket of the same page whose handler does nothing.
  await page.evaluate((port) => {
    const floor = new WebSocket(`ws://127.0.0.1:${port}/floor`);
    floor.onmessage = () => {};
  }, engine.port);
  await until(() => engine.connections.length === 2, { what: 'the floor socket' });
  await page.evaluate(() => {
    window.__rebuilds = 0;
    new MutationObserver((list) => {
      for (const m of list) if (m.type === 'childList') window.__rebuilds += 1;
    }).observe(document.getElementById('overlay-root'), { childList: true, subtree: true });
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const pushes = 500;
  const before = await page.evaluate(() => window.__wsReceived);
  const t0 = await scriptSeconds(cdp);
  const h0 = await page.evaluate(() => ({ ...window.__handlerMs }));
  for (let i = 0; i < pushes; i++) {
    engine.push({ type: 'level', rms: (i % 20) / 20 });
    await new Promise((r) => setTimeout(r, 10));
  }
  await until(async () => (await page.evaluate(() => window.__wsReceived)) >= before + 2 * pushes, { what: 'every push' });
  const allScriptMs = ((await scriptSeconds(cdp)) - t0) * 1000 / pushes; // both sockets
  const h1 = await page.evaluate(() => window.__handlerMs);
  const perPushMs = (h1['/overlay'] - h0['/overlay']) / pushes;
  const floorMs = (h1['/floor'] - h0['/floor']) / pushes;
  const rebuilds = await page.evaluate(() => window.__rebuilds);
  // The same handler called back to back (warm caches, no event dispatch around it).
  const warmMs = await page.evaluate(() => {
    const t0 = performance.now();
    for (let i = 0; i < 5000; i++) window.__onmessage({ data: `{"type":"level","rms":${(i % 20) / 20}}` });
    return (performance.now() - t0) / 5000;
  });
  await page.context().close();
  await engine.close();
  return { perPushMs, floorMs, allScriptMs, warmMs, rebuilds };
}

async function feedRender(browser, pages) {
  const engine = await startScriptedEngine({ answers: { 'get:theme': { value: 'dark' } } });
  const page = await newPage(browser);
  await page.goto(pageUrl(pages.origin, 'main', { ws: `127.0.0.1:${engine.port}` }));
  const base = feedEntries();
  const entries = Array.from({ length: 100 }, (_, i) => ({ ...base[i % base.length], id: `e${i}`, time: `1${i % 10}:0${i % 10}` }));
  const times = await page.evaluate(async (list) => {
    const { feedNodes } = await import('/assets/main/history.js');
    document.querySelector('[data-section=history]').click();
    const feed = document.getElementById('feed');
    const out = [];
    for (let run = 0; run < 30; run++) {
      const t0 = performance.now();
      feed.replaceChildren(...feedNodes(list));
      void feed.offsetHeight; // style and layout of the new rows
      out.push(performance.now() - t0);
    }
    return out;
  }, entries);
  await page.context().close();
  await engine.close();
  return median(times.slice(5));
}

async function firstPaint(browser, pages) {
  const dataHome = await fs.mkdtemp(path.join(os.tmpdir(), 'quillory-bench-'));
  await fs.mkdir(path.join(dataHome, 'Orvel'));
  await fs.writeFile(path.join(dataHome, 'Orvel', 'history.jsonl'), historyLines([0, 1, 2, 4, 8, 16, 32]).map((e) => JSON.stringify(e)).join('\n') + '\n');
  const engine = await startRealEngine({ dataHome });
  const paints = [];
  try {
    for (let run = 0; run < 12; run++) {
      const page = await newPage(browser);
      await page.goto(pageUrl(pages.origin, 'main', { ws: `127.0.0.1:${engine.port}`, token: engine.token }));
      await until(() => page.evaluate(() => performance.getEntriesByName('first-contentful-paint').length > 0), { what: 'the paint' });
      paints.push(await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0].startTime));
      await page.context().close();
    }
  } finally {
    await engine.stop();
    await fs.rm(dataHome, { recursive: true, force: true });
  }
  return median(paints.slice(2));
}

async function studioEditor(browser, pages) {
  const engine = await startScriptedEngine({ answers: { 'get:theme': { value: 'dark' }, 'get:studio_status': { available: false }, 'get:studio_queue': { items: [] } } });
  const page = await newPage(browser);
  await page.goto(pageUrl(pages.origin, 'studio', { ws: `127.0.0.1:${engine.port}` }));
  const result = await page.evaluate(async () => {
    const { fillEditor } = await import('/assets/studio/editor.js');
    const segments = Array.from({ length: 2000 }, (_, i) => ({ i, start: i * 3.1, end: i * 3.1 + 3, text: `Сегмент номер ${i}: немного текста для строки.`, speaker: i % 3 }));
    const res = { available: true, diarized: true, speakers: [0, 1, 2], speaker_names: { 0: 'Анна' }, segments };
    document.getElementById('st-result').hidden = false;
    document.getElementById('st-editor').hidden = false;
    const list = document.getElementById('st-editor-list');
    const out = [];
    for (let run = 0; run < 12; run++) {
      const t0 = performance.now();
      fillEditor(res);
      void list.offsetHeight;
      out.push(performance.now() - t0);
    }
    // Scrolled through: the rows are built a block at a time as they come near view.
    performance.clearMeasures('studio editor block');
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await frame();
    while (list.querySelector('.st-edit-later')) {
      list.scrollTop += 300;
      await frame();
    }
    const blocks = performance.getEntriesByName('studio editor block').map((m) => m.duration);
    let mutations = 0;
    const watch = new MutationObserver((records) => (mutations += records.filter((r) => r.type === 'childList').length));
    watch.observe(list, { childList: true, subtree: true });
    const ta = list.querySelectorAll('textarea')[1000];
    ta.value += ' правка';
    ta.dispatchEvent(new Event('input', { bubbles: true }));
    await new Promise((r) => setTimeout(r, 50));
    watch.disconnect();
    return { out, mutations, blocks };
  });
  await page.context().close();
  await engine.close();
  return { renderMs: median(result.out.slice(2)), mutations: result.mutations, blockMs: Math.max(...result.blocks), blocks: result.blocks.length };
}

async function hotkeyReaction(browser, pages) {
  const engine = await startScriptedEngine({ answers: { 'get:theme': { value: 'dark' }, 'get:settings': { dictation: { hotkey: 'caps lock', paste_last: 'alt+shift+z' } }, 'get:transforms': { items: [] } } });
  const page = await newPage(browser);
  await page.goto(pageUrl(pages.origin, 'settings', { ws: `127.0.0.1:${engine.port}` }));
  const times = await page.evaluate(async () => {
    const { createCapture } = await import('/assets/settings/hotkey.js');
    const root = createCapture({ current: 'caps lock', dictation: { paste_last: 'alt+shift+z' }, loadPresets: async () => [], save: () => {}, attach: () => {} });
    document.body.append(root);
    root.querySelector('button').click();
    const out = [];
    for (let run = 0; run < 200; run++) {
      const code = run % 2 ? 'F9' : 'ControlLeft';
      const t0 = performance.now();
      document.dispatchEvent(new KeyboardEvent('keydown', { code, bubbles: true, cancelable: true }));
      out.push(performance.now() - t0);
      document.dispatchEvent(new KeyboardEvent('keyup', { code, bubbles: true, cancelable: true }));
    }
    return out;
  });
  await page.context().close();
  await engine.close();
  return median(times.slice(20));
}

const pages = await servePages();
// Cross-origin isolation gives the page's clock its fine resolution (5 µs instead of 100 µs);
// it also moves the page into a process of its own, so the paint is measured without it.
const isolated = await servePages({ headers: { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' } });
const browser = await launchBrowser();
const only = new Set(process.argv.slice(2));
const wanted = (name) => only.size === 0 || only.has(name);
try {
  if (wanted('overlay')) {
    const level = await levelPushes(browser, isolated);
    report('overlay: script time per level push', level.perPushMs, 'ms', 0.2);
    console.log(`${'  an empty handler on the same page (floor)'.padEnd(44)} ${level.floorMs.toFixed(3).padStart(9)} ms`);
    console.log(`${'  all script per push, both sockets (CDP)'.padEnd(44)} ${level.allScriptMs.toFixed(3).padStart(9)} ms`);
    console.log(`${'  the handler called back to back'.padEnd(44)} ${level.warmMs.toFixed(3).padStart(9)} ms`);
    console.log(`${'overlay: DOM rebuilds by 500 level pushes'.padEnd(44)} ${String(level.rebuilds).padStart(9)}     target 0  ${level.rebuilds === 0 ? 'ok' : 'OVER'}`);
  }
  if (wanted('main')) {
    report('main: feed of 100 entries rendered', await feedRender(browser, pages), 'ms', 16);
    report('main: first paint with the real engine', await firstPaint(browser, pages), 'ms', 200);
  }
  if (wanted('studio')) {
    const editor = await studioEditor(browser, isolated);
    report('studio: editor of 2,000 segments rendered', editor.renderMs, 'ms', 100);
    report(`studio: slowest of ${editor.blocks} blocks built on scrolling`, editor.blockMs, 'ms', 16);
    console.log(`${'studio: rows rebuilt by one edit'.padEnd(44)} ${String(editor.mutations).padStart(9)}     target 0  ${editor.mutations === 0 ? 'ok' : 'OVER'}`);
  }
  if (wanted('settings')) report('settings: hotkey capture, one key event', await hotkeyReaction(browser, isolated), 'ms', 5);
} finally {
  await browser.close();
  await pages.close();
  await isolated.close();
}
