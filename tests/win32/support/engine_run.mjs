// engine_run.mjs: the Windows engine (QUILLORY_WIN_EXE) run under Wine (QUILLORY_WINE) to its
// end, for the suites that check its one-shot commands.
import { spawn } from 'node:child_process';

export const wine = process.env.QUILLORY_WINE ?? '/usr/lib/wine/wine64';
export const exe = process.env.QUILLORY_WIN_EXE;

/// Runs the engine with `args`; resolves with its exit code and both streams as text.
export function run(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(wine, [exe, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [], err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, out: Buffer.concat(out).toString(), err: Buffer.concat(err).toString() }));
  });
}
