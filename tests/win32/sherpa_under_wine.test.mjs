// The Windows engine's transducer and diarization under Wine: quillory.exe binds sherpa-onnx's
// DLLs (from the npm package, copied beside it by the build) by full path, reads the generated
// transducer's text and the generated diarization models' two speakers from the two voices'
// file, all from a folder in the Cyrillic user profile.
// Run by scripts/test.d/55-wine-engine.sh, which sets QUILLORY_WIN_EXE, WINEPREFIX (a prefix
// whose user, USER, has a Cyrillic name), a display and QUILLORY_TEST_MODELS (the folder
// scripts/gen/sherpa_models.py wrote).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withOffline } from '../offline_config.mjs';
import { exe, run } from './support/engine_run.mjs';

const prefix = process.env.WINEPREFIX;
const user = process.env.USER;
const models = process.env.QUILLORY_TEST_MODELS;
if (!exe || !prefix || !user || !models) throw new Error('QUILLORY_WIN_EXE, WINEPREFIX, USER and QUILLORY_TEST_MODELS must be set');

const win = (unix) => `C:\\${path.relative(path.join(prefix, 'drive_c'), unix).replaceAll('/', '\\')}`;

test('--transcribe with the transducer: its text and the two voices\' speakers', { timeout: 300000 }, async () => {
  const data = path.join(prefix, 'drive_c', 'users', user, 'AppData', 'Roaming', 'Orvel');
  fs.rmSync(data, { recursive: true, force: true });
  const folder = path.join(data, 'модели');
  fs.mkdirSync(folder, { recursive: true });
  fs.cpSync(path.join(models, 'transducer.sherpa'), path.join(folder, 'распознавание.sherpa'), { recursive: true });
  fs.cpSync(path.join(models, 'diar'), path.join(folder, 'спикеры'), { recursive: true });
  const wav = path.join(data, 'разговор.wav');
  fs.copyFileSync(path.join(models, 'two-voices.wav'), wav);
  fs.writeFileSync(path.join(data, 'config.local.toml'), withOffline([
    '[logging]', 'to_file = false', '[feedback]', 'sounds = false',
    '[asr]', 'backend = "sherpa"', `model = '${win(path.join(folder, 'распознавание.sherpa'))}'`,
    '[studio]', 'diarize = true', `diar_segmentation_model = '${win(path.join(folder, 'спикеры', 'segmentation.onnx'))}'`,
    `diar_embedding_model = '${win(path.join(folder, 'спикеры', 'embedding.onnx'))}'`, '',
  ].join('\n')));
  const r = await run(['--transcribe', win(wav), '--format', 'txt']);
  assert.equal(r.code, 0, r.err);
  assert.equal(fs.readFileSync(path.join(data, 'разговор.txt'), 'utf8'), 'Спикер 1:\nпроверка связи\n\nСпикер 2:\nраз два\n');
  assert.doesNotMatch(r.err, /Не удалось подключить библиотеку/);
});

// The library's error for a file that is no model is a Visual C++ exception the engine cannot
// catch as its own: the one-shot command ends with the fault's trace and status 1, never in
// the system's crash dialog (under Wine: its debugger, which waits for ever).
test('--transcribe with files that are no model ends with the fault\'s trace, not a dialog', { timeout: 120000 }, async () => {
  const data = path.join(prefix, 'drive_c', 'users', user, 'AppData', 'Roaming', 'Orvel');
  fs.rmSync(data, { recursive: true, force: true });
  const folder = path.join(data, 'не модель');
  fs.mkdirSync(folder, { recursive: true });
  for (const name of ['encoder.onnx', 'decoder.onnx', 'joiner.onnx']) fs.writeFileSync(path.join(folder, name), 'not a model');
  fs.writeFileSync(path.join(folder, 'tokens.txt'), 'a 0\nb 1\n');
  const wav = path.join(data, 'разговор.wav');
  fs.copyFileSync(path.join(models, 'two-voices.wav'), wav);
  fs.writeFileSync(path.join(data, 'config.local.toml'), withOffline([
    '[logging]', 'to_file = false', '[feedback]', 'sounds = false',
    '[asr]', 'backend = "sherpa"', `model = '${win(folder)}'`, '',
  ].join('\n')));
  const r = await run(['--transcribe', win(wav), '--format', 'txt']);
  assert.equal(r.code, 1, r.err);
  assert.match(r.err, /SEH_EXCEPTION: .*0xe06d7363/);
  assert.match(r.err, /SherpaBackend::load/);
  assert.doesNotMatch(r.err, /starting debugger/);
});
