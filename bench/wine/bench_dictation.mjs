#!/usr/bin/env node
// bench_dictation.mjs: what a user waits for after releasing CapsLock, under Wine. Dictations
// into the target program's Edit window (tests/win32/support/dictation.mjs): the time from the
// key-up (taken in the target, right before its SendInput) to the first change of the Edit's
// text, beside the engine's own recognition time for the same dictation (the history entry's
// latency_ms.asr), so that what the engine adds beyond recognition (the recorder's stop,
// cleanup, the insertion with its focus check and modifier waits, Wine's message passing) is
// a figure of its own. Prints median and max of each over RUNS dictations (default 12, at
// least 10), the overhead and the ratio latency/recognition, and the load average.
// Run by bench/wine/dictation.sh.
import os from 'node:os';

import { dictate, insertedText, microphoneFeed, prepareEngine, startEngine, startTarget } from '../../tests/win32/support/dictation.mjs';

const runs = Math.max(10, Number(process.env.RUNS ?? 12));
const speech = process.env.QUILLORY_PULSE_SPEECH;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const max = (xs) => Math.max(...xs);
const fmt = (x) => x.toFixed(1).padStart(8);

const mic = await microphoneFeed();
const data = prepareEngine();
const target = await startTarget();
const engine = await startEngine();
const load0 = os.loadavg();
const rows = [];
let lost = 0;
try {
  while (rows.length < runs && lost < runs) {
    const { entry, after, latency_ms: latency } = await dictate(mic, engine, target, data, speech);
    if (!entry || entry.status !== 'inserted' || after.text !== insertedText(entry) || latency < 0) {
      lost++;
      console.log(`lost dictation: ${JSON.stringify(entry)} text ${JSON.stringify(after.text)} latency ${latency}`);
      continue;
    }
    rows.push({ latency, asr: entry.latency_ms.asr, insert: entry.latency_ms.insert });
  }
} finally {
  await target.stop();
  await engine.stop();
  mic.stop();
}
const load1 = os.loadavg();
const col = (k) => rows.map((r) => r[k]);
const overhead = rows.map((r) => r.latency - r.asr);
console.log(`dictations: ${rows.length} measured, ${lost} lost`);
console.log('                                   median      max   (ms)');
console.log(`key-up -> text in the window     ${fmt(median(col('latency')))} ${fmt(max(col('latency')))}`);
console.log(`  recognition (engine, asr)      ${fmt(median(col('asr')))} ${fmt(max(col('asr')))}`);
console.log(`  insertion (engine, insert)     ${fmt(median(col('insert')))} ${fmt(max(col('insert')))}`);
console.log(`  beyond recognition             ${fmt(median(overhead))} ${fmt(max(overhead))}`);
console.log(`ratio key-up->text / recognition: ${(median(col('latency')) / median(col('asr'))).toFixed(2)} (medians)`);
console.log(`load average: before ${load0.map((x) => x.toFixed(2)).join(' ')}, after ${load1.map((x) => x.toFixed(2)).join(' ')}`);
if (rows.length < 10) process.exit(1);
