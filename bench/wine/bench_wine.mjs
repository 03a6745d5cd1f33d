#!/usr/bin/env node
// bench_wine.mjs: the Windows engine under Wine beside the Linux engine, on the same machine.
// Run by bench/wine/run.sh (which builds the Linux Release engine; scripts/build-win first).
// For each engine it prints the median (and the range) of RUNS good starts of:
// - start to the listening socket: from the spawn to the first WebSocket that opens;
// - the bridge's round trip: one `get:theme` request at a time over one page socket;
// - idle memory two seconds after the start: the working set as Windows reports it
//   (GetProcessMemoryInfo, through build-win/tests/working_set.exe) and VmRSS on Linux;
// and the wall time of `--version` (what starting a process costs at all), with the ratios
// Windows/Linux. A lost start (no socket within 60 s, a Ctrl+C unanswered for
// 15 s, the memory not read) is reported and left out of the medians, and another start takes
// its place, up to RUNS more in all. Environment: QUILLORY_LINUX_ENGINE, QUILLORY_WIN_EXE,
// QUILLORY_WINE, WINEPREFIX; RUNS (default 5), ROUND_TRIPS (default 500).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';

const linuxExe = process.env.QUILLORY_LINUX_ENGINE;
const winExe = process.env.QUILLORY_WIN_EXE;
const wine = process.env.QUILLORY_WINE ?? '/usr/lib/wine/wine64';
const runs = Number(process.env.RUNS ?? 5);
const roundTrips = Number(process.env.ROUND_TRIPS ?? 500);
const token = 'bench-token';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillory-bench-'));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// A page socket whose frames are queued from its first moment: the engine sends `ready` as
// soon as the socket opens, before any later listener could see it.
function openPage(port) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/settings?token=${token}`);
    const frames = [];
    let wake = null, closed = false;
    const rouse = () => { if (wake) { wake(); wake = null; } };
    ws.on('message', (d) => { frames.push(JSON.parse(d.toString())); rouse(); });
    ws.on('close', () => { closed = true; rouse(); });
    ws.next = async () => {
      while (!frames.length) {
        if (closed) throw new Error('the engine closed the page socket');
        await new Promise((r) => { wake = r; });
      }
      return frames.shift();
    };
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// The page socket's requests one at a time; resolves with the median round trip in ms.
async function roundTrip(ws) {
  for (;;) if ((await ws.next()).type === 'ready') break;
  const times = [];
  for (let id = 1; id <= roundTrips; id++) {
    const t0 = process.hrtime.bigint();
    ws.send(JSON.stringify({ type: 'get', name: 'theme', id }));
    for (;;) { const f = await ws.next(); if (f.type === 'result' && f.id === id) break; }
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return median(times);
}

function linuxRss(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
  return m ? Number(m[1]) * 1024 : NaN;
}

// The working sets of the running quillory.exe processes (none: an empty list). The helper
// writes to a file, not a pipe: the Wine services it may start keep its output open.
function windowsWorkingSets() {
  const helper = path.join(path.dirname(winExe), '..', 'tests', 'working_set.exe');
  const file = path.join(home, 'working_set.txt');
  const fd = fs.openSync(file, 'w');
  let r;
  try {
    r = spawnSync(wine, [helper, 'quillory.exe'], { stdio: ['ignore', fd, 'ignore'], timeout: 60000 });
  } finally {
    fs.closeSync(fd);
  }
  if (r.status === 1) return [];  // the helper found no such process
  if (r.status !== 0) throw new Error(`working_set.exe: ${r.error ?? `exit ${r.status}`}`);
  return fs.readFileSync(file, 'utf8').trim().split('\n').map((line) => Number(line.trim().split(/\s+/)[1]));
}

// One configuration for both engines that keeps them off the maker's server: every mirror,
// manifest and report address emptied (bench/offline_config.hpp); Wine sees the Linux root as
// drive Z:.
const offlineConfig = path.join(home, 'offline.toml');
const offlineKeys = {
  asr: ['model_mirror_url'], llm: ['llm_mirror_url'], studio: ['diar_mirror_url', 'ytdlp_mirror_url'],
  update: ['manifest_url'], runtime: ['manifest_url'], feedback: ['report_url'], eval: ['report_url'],
  contribute: ['report_url'], analytics: ['report_url'],
};
fs.writeFileSync(offlineConfig, Object.entries(offlineKeys)
  .map(([section, keys]) => `[${section}]\n${keys.map((k) => `${k} = ""\n`).join('')}`).join('\n'));
function configArgs(kind) {
  return ['--config', kind === 'windows' ? `Z:${offlineConfig.replaceAll('/', '\\')}` : offlineConfig];
}

// The wall time of `--version`, which returns before any start-up: the cost of starting a
// process at all (for Wine, its loader and DLLs), to read the start to the socket against.
function versionRun(kind) {
  const [cmd, args] = kind === 'windows' ? [wine, [winExe, '--version']] : [linuxExe, ['--version']];
  const t0 = process.hrtime.bigint();
  const r = spawnSync(cmd, args, { stdio: 'ignore', timeout: 60000 });
  return r.status === 0 ? Number(process.hrtime.bigint() - t0) / 1e6 : NaN;
}

// One start of an engine: its figures, or { lost } with the reason when the start can't count.
async function once(kind, env) {
  if (kind === 'windows' && windowsWorkingSets().length) {
    return { lost: 'a quillory.exe of an earlier start was still running' };
  }
  const port = await freePort();
  const [cmd, args] = kind === 'windows'
    ? [wine, [winExe, ...configArgs(kind), '--overlay-backend', 'ipc']]
    : [linuxExe, [...configArgs(kind), '--overlay-backend', 'ipc']];
  const t0 = process.hrtime.bigint();
  const child = spawn(cmd, args, {
    env: { ...process.env, ...env, QUILLORY_IPC_PORT: String(port), QUILLORY_IPC_TOKEN: token },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const exited = new Promise((resolve) => child.on('close', resolve));
  // A start whose Ctrl+C is lost (seen now and then under Wine with no terminal) is ended hard.
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return true;
    child.kill('SIGINT');
    if (await Promise.race([exited.then(() => true), sleep(15000).then(() => false)])) return true;
    child.kill('SIGKILL');
    await exited;
    return false;
  };
  let ws;
  for (const deadline = Date.now() + 60000; !ws; await sleep(5)) {
    if (child.exitCode !== null) return { lost: `exited with ${child.exitCode} before listening` };
    if (Date.now() > deadline) {
      await stop();
      return { lost: 'no listening socket within 60 s' };
    }
    ws = await openPage(port).catch(() => null);
  }
  const start_ms = Number(process.hrtime.bigint() - t0) / 1e6;
  let rt_ms;
  try {
    rt_ms = await Promise.race([roundTrip(ws), sleep(120000).then(() => { throw new Error('no answers within 120 s'); })]);
  } catch (e) {
    ws.terminate();
    await stop();
    return { lost: e.message };
  }
  ws.close();
  await sleep(2000);
  let memory = NaN;
  if (kind === 'windows') {
    const sets = windowsWorkingSets();
    if (sets.length === 1) memory = sets[0];
  } else {
    memory = linuxRss(child.pid);
  }
  if (!(await stop())) return { lost: 'Ctrl+C unanswered for 15 s, ended hard' };
  if (!Number.isFinite(memory)) return { lost: 'its memory could not be read' };
  const version_ms = versionRun(kind);
  if (!Number.isFinite(version_ms)) return { lost: '--version failed' };
  return { start_ms, rt_ms, memory, version_ms };
}

const results = { linux: [], windows: [] };
const lost = [];
const load0 = os.loadavg()[0];
try {
  // Turn about, so a drift of the machine's speed reaches both; the first pair warms up.
  const linuxEnv = { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  console.error('warm-up:', JSON.stringify(await once('linux', linuxEnv)), JSON.stringify(await once('windows', {})));
  for (let tries = 0; tries < 2 * runs && (results.linux.length < runs || results.windows.length < runs); tries++) {
    for (const [kind, env] of [['linux', linuxEnv], ['windows', {}]]) {
      if (results[kind].length >= runs) continue;
      const r = await once(kind, env);
      console.error(`${kind}: ${r.lost ? `lost (${r.lost})` : `${r.start_ms.toFixed(1)} ms, ${r.rt_ms.toFixed(3)} ms, ${(r.memory / 1048576).toFixed(1)} MiB`}`);
      if (r.lost) lost.push(`${kind}: ${r.lost}`);
      else results[kind].push(r);
    }
  }
} finally {
  fs.rmSync(home, { recursive: true, force: true });
}
const fmt = (x) => x.toFixed(3).padStart(9);
const row = (name, key, unit, scale = 1) => {
  const of = (kind) => results[kind].map((r) => r[key] / scale);
  const l = of('linux'), w = of('windows');
  const range = (xs) => `${Math.min(...xs).toFixed(3)}–${Math.max(...xs).toFixed(3)}`;
  console.log(`${name.padEnd(34)} linux ${fmt(median(l))} ${unit} (${range(l)})   ` +
    `wine ${fmt(median(w))} ${unit} (${range(w)})   wine/linux ${(median(w) / median(l)).toFixed(2)}`);
};
console.log(`${results.linux.length} Linux and ${results.windows.length} Wine starts, ${roundTrips} round trips a start, ` +
  `medians (ranges); load average ${load0.toFixed(1)} at the start, ${os.loadavg()[0].toFixed(1)} at the end`);
for (const why of lost) console.log(`lost start, left out: ${why}`);
if (!results.linux.length || !results.windows.length) {
  console.log('no good start of one of the engines: no figures');
  process.exit(1);
}
row('start to listening socket', 'start_ms', 'ms');
row('--version to its exit', 'version_ms', 'ms');
row('bridge round trip (get:theme)', 'rt_ms', 'ms');
row('idle memory (VmRSS / working set)', 'memory', 'MiB', 1024 * 1024);
// The time limits of a start would otherwise hold the process for their remaining time.
process.exit(results.linux.length < runs || results.windows.length < runs ? 1 : 0);
