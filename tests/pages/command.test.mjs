// The shared command helper: success is told only for a reply that says the action worked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { outcome, runCommand } from '../../pages/shared/command.js';

test('outcome of a request: ok only for a reply without ok false', async () => {
  const cases = [
    [Promise.resolve({ removed: 3 }), { ok: true, data: { removed: 3 } }],
    [Promise.resolve(null), { ok: true, data: null }],
    [Promise.resolve({ ok: true, sent: true }), { ok: true, data: { ok: true, sent: true } }],
    [Promise.resolve({ ok: false, error: 'запись не найдена' }), { ok: false, data: { ok: false, error: 'запись не найдена' }, error: 'запись не найдена' }],
    [Promise.resolve({ ok: false }), { ok: false, data: { ok: false }, error: '' }],
    [Promise.reject(new Error('не удалось очистить историю: диск только для чтения')), { ok: false, data: null, error: 'не удалось очистить историю: диск только для чтения' }],
    [Promise.reject(new Error('ipc timeout: cmd:clear_history')), { ok: false, data: null, error: 'ipc timeout: cmd:clear_history' }],
  ];
  for (const [promise, want] of cases) assert.deepEqual(await outcome(promise), want);
});

test('runCommand: a failed clear is told as failed, a clear that worked as done', async () => {
  const toasts = [];
  const toast = (t) => toasts.push(t);
  const warn = console.warn;
  console.warn = () => {};
  try {
    const failing = { cmd: async () => { throw new Error('не удалось очистить историю: нет доступа'); } };
    const ok = { cmd: async (name, args) => ({ removed: 12, name, args }) };
    const partial = { cmd: async () => ({ ok: false, error: '' }) };
    const silent = { cmd: async () => { throw new Error('ipc timeout: cmd:clear_history'); } };
    const r1 = await runCommand(failing, 'clear_history', {}, { toast, success: 'история очищена', failure: 'не удалось очистить историю' });
    const r2 = await runCommand(ok, 'clear_history', { x: 1 }, { toast, success: (d) => `удалено записей: ${d.removed}` });
    const r3 = await runCommand(partial, 'wipe_data', {}, { toast, success: 'данные стёрты' });
    const r4 = await runCommand(silent, 'clear_history', {}, { toast, success: 'история очищена', failure: 'не удалось очистить историю' });
    assert.deepEqual([r1.ok, r2.ok, r3.ok, r4.ok], [false, true, false, false]);
    assert.deepEqual(r2.data.args, { x: 1 });
  } finally {
    console.warn = warn;
  }
  assert.deepEqual(toasts, ['не удалось очистить историю: нет доступа', 'удалено записей: 12', 'не удалось', 'не удалось очистить историю']);
});
