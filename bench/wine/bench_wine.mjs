#!/usr/bin/env node
// bench_wine.mjs: the Windows engine under Wine beside the Linux engine, on the same machine.
// Run by bench/wine/run.sh (which builds nothing: scripts/build and scripts/build-win first).
// For each engine it prints the median of RUNS starts of:
// - start to the listening socket: from the spawn to the first WebSocket that opens;
// - the bridge's round trip: one `get:theme` request at a time over one page socket;
// - idle memory two seconds after the start: the working set as Windows reports it
//   (GetProcessMemoryInfo, through build-win/tests/working_set.exe) and VmRSS on Linux;
// and the ratios Windows/Linux. Environment: QUILLORY_LINUX_ENGINE, QUILLORY_WIN_EXE,
// QUILLORY_WINE, WINEPREFIX; RUNS (default 7), ROUND_TRIPS (default 500).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';

const linuxExe = process.env.QUILLORY_LINUX_ENGINE;
const winExe = process.env.QUILLORY_WIN_EXE;
const wine = process.env.QUILLORY_WINE ?? '/usr/lib/wine/wine64';
const runs = Number(process.env.RUNS ?? 7);
const roundTrips = Number(process.env.ROUND_TRIPS ?? 500);
const token = 'bench-token';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function openPage(port) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/settings?token=${token}`);
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// The page socket's requests one at a time; resolves with the median round trip in ms.
async function roundTrip(ws) {
  const frames = [];
  let wake = null;
  ws.on('message', (d) => { frames.push(JSON.parse(d.toString())); if (wake) { wake(); wake = null; } });
  const next = async () => { while (!frames.length) await new Promise((r) => { wake = r; }); return frames.shift(); };
  for (;;) if ((await next()).type === 'ready') break;
  const times = [];
  for (let id = 1; id <= roundTrips; id++) {
    const t0 = process.hrtime.bigint();
    ws.send(JSON.stringify({ type: 'get', name: 'theme', id }));
    for (;;) { const f = await next(); if (f.type === 'result' && f.id === id) break; }
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return median(times);
}

function linuxRss(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
  return m ? Number(m[1]) * 1024 : NaN;
}

function windowsWorkingSet() {
  const helper = path.join(path.dirname(winExe), '..', 'tests', 'working_set.exe');
  const out = execFileSync(wine, [helper, 'quillory.exe'], { encoding: 'utf8' });
  return Number(out.trim().split(/\s+/)[1]);
}

// One configuration for both engines that keeps them off the maker's server (no model mirror,
// no update check); Wine sees the Linux root as drive Z:.
let offlineConfig;
function configArgs(kind) {
  return ['--config', kind === 'windows' ? `Z:${offlineConfig.replaceAll('/', '\\')}` : offlineConfig];
}

async function once(kind, env) {
  const port = await freePort();
  const [cmd, args] = kind === 'windows'
    ? [wine, [winExe, ...configArgs(kind), '--overlay-backend', 'ipc']]
    : [linuxExe, [...configArgs(kind), '--overlay-backend', 'ipc']];
  const t0 = process.hrtime.bigint();
  const child = spawn(cmd, args, {
    env: { ...process.env, ...env, QUILLORY_IPC_PORT: String(port), QUILLORY_IPC_TOKEN: token },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  let ws;
  for (const deadline = Date.now() + 60000; !ws; await sleep(5)) {
    if (Date.now() > deadline || child.exitCode !== null) throw new Error(`${kind} engine did not listen`);
    ws = await openPage(port).catch(() => null);
  }
  const start_ms = Number(process.hrtime.bigint() - t0) / 1e6;
  const rt_ms = await roundTrip(ws);
  ws.close();
  await sleep(2000);
  const memory = kind === 'windows' ? windowsWorkingSet() : linuxRss(child.pid);
  const exited = new Promise((resolve) => child.on('close', resolve));
  child.kill('SIGINT');
  // A start whose Ctrl+C is lost (seen now and then under Wine with no terminal) is ended hard.
  if (await Promise.race([exited.then(() => true), sleep(15000).then(() => false)]) === false) {
    child.kill('SIGKILL');
    await exited;
  }
  return { start_ms, rt_ms, memory };
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillory-bench-'));
offlineConfig = path.join(home, 'offline.toml');
fs.writeFileSync(offlineConfig, '[asr]\nmodel_mirror_url = ""\n\n[update]\nmanifest_url = ""\n');
const results = { linux: [], windows: [] };
try {
  for (let i = 0; i < runs + 1; i++) {
    // Turn about, so a drift of the machine's speed reaches both; the first pair warms up.
    const l = await once('linux', { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') });
    const w = await once('windows', {});
    if (i > 0) { results.linux.push(l); results.windows.push(w); }
  }
} finally {
  fs.rmSync(home, { recursive: true, force: true });
}
const row = (name, key, unit, scale = 1) => {
  const l = median(results.linux.map((r) => r[key])) / scale;
  const w = median(results.windows.map((r) => r[key])) / scale;
  console.log(`${name.padEnd(34)} linux ${l.toFixed(3).padStart(9)} ${unit}   wine ${w.toFixed(3).padStart(9)} ${unit}   wine/linux ${(w / l).toFixed(2)}`);
};
console.log(`${runs} starts each, ${roundTrips} round trips a start, medians (${os.loadavg()[0].toFixed(1)} load)`);
row('start to listening socket', 'start_ms', 'ms');
row('bridge round trip (get:theme)', 'rt_ms', 'ms');
row('idle memory (VmRSS / working set)', 'memory', 'MiB', 1024 * 1024);
