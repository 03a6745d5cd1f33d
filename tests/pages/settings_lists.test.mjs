// The settings tabs for cleanup, transforms, snippets and glossary against a scripted engine.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, until } from './support/harness.mjs';
import { fullSettings, openSettings } from './support/settings_page.mjs';

const env = browserSuite();

function glossary(over = {}) {
  return {
    enabled: true, available: true, size: 42, user_count: 2, smart_learning: true, threshold: 0.85,
    entries: [
      { variant: 'серп', canonical: 'SERP', source: 'user' },
      { variant: 'кубернетис', canonical: 'Kubernetes', source: 'builtin' },
      { variant: 'постгрес', canonical: 'PostgreSQL', source: 'learned' },
    ],
    candidates: [{ variant: 'реакт', canonical: 'React', count: 4 }, { variant: 'джира', canonical: 'Jira', count: 1 }],
    sets: [{ id: 'dev', label: 'Разработка', count: 120 }, { id: 'seo', label: 'SEO', count: 40 }],
    ...over,
  };
}

function transforms(items) {
  return { available: true, enabled: true, items };
}

const PRESETS = [
  { id: 'polish', name: 'Полировка', prompt: 'Исправь ошибки.', hotkey: 'win+alt+1', source: 'builtin' },
  { id: 'c1', name: 'Перевод <en>', prompt: 'Переведи на английский.', hotkey: '', source: 'custom' },
];

function listAnswers() {
  let presets = [...PRESETS];
  let snippets = [];
  return {
    'get:glossary': glossary(),
    'get:transforms': () => transforms(presets),
    'cmd:transform_remove': (m) => {
      presets = presets.filter((p) => p.id !== m.tid);
      return { ok: true };
    },
    'cmd:transform_add': (m) => {
      presets.push({ id: `c${presets.length + 5}`, name: m.title, prompt: m.prompt, hotkey: m.hotkey, source: 'custom' });
      return { ok: true };
    },
    'cmd:transform_update': () => ({ ok: true }),
    'get:last_transform': { has: true, name: 'Полировка', diff: [{ op: 'eq', text: 'Привет ' }, { op: 'del', text: 'мир' }, { op: 'ins', text: 'всем' }] },
    'get:snippets': () => ({ available: true, enabled: true, items: snippets }),
    'cmd:snippet_add': (m) => {
      snippets = [...snippets, { trigger: m.trigger, text: m.text }];
      return { ok: true };
    },
    'cmd:set_cleaning_mode': (m) => ({ cleaning_mode: m.value }),
    'cmd:fillers_add': (m) => ({ ok: true, word: m.word }),
    'get:llm_models': { models: [{ id: 'qwen-1.5b', label: 'Qwen 1.5B', installed: true }, { id: 'qwen-3b', label: 'Qwen 3B', installed: false }] },
  };
}

const open = (options = {}) => openSettings(env, { ...options, answers: { ...listAnswers(), ...options.answers } });

describe('cleanup tab', () => {
  test('mode pick re-reads; filler add, empty word refused; the engine select decides the model card', async () => {
    const s = await open();
    await s.tab('cleanup');
    await s.page.locator('.seg__opt[data-value="minimal"]').click();
    await until(async () => (await s.toast()) === 'режим: minimal', { what: 'the mode toast' });
    await s.page.locator('#filler-add').click();
    await until(async () => (await s.toast()) === 'впиши слово', { what: 'the empty-word toast' });
    await s.page.locator('#filler-in').fill('  короче ');
    await s.page.locator('#filler-in').press('Enter');
    await until(() => s.sent('cmd:fillers_add').length === 1, { what: 'fillers_add' });
    assert.equal(s.sent('cmd:fillers_add')[0].word, 'короче');
    assert.equal(await s.text('#filler-chips'), 'список пуст');
    assert.equal(await s.text('#ollama-model'), 'qwen2.5-1.5b');
    assert.equal(await s.page.locator('#llm-model-slot').count(), 0);
    s.engine.answers['get:settings'] = fullSettings({ cleanup: { ...fullSettings().cleanup, llm_backend: 'llama_cpp', llm_model_id: '' } });
    await s.page.locator('#llm-backend').selectOption('llama_cpp');
    await until(() => s.page.locator('#llm-model option').count().then((n) => n === 2), { what: 'the model list' });
    assert.deepEqual(await s.page.locator('#llm-model option').allTextContents(), ['Qwen 1.5B ✓', 'Qwen 3B']);
    assert.equal(await s.page.locator('#llm-model').inputValue(), 'qwen-1.5b');
    assert.equal(await s.page.locator('#ollama-model').count(), 0);
    await s.done();
  });
});

describe('transforms tab', () => {
  test('presets listed as text; edit then remove another: the form is back in add mode and adds', async () => {
    const s = await open();
    await s.tab('transforms');
    await until(() => s.page.locator('.tx[data-id]').count().then((n) => n === 2), { what: 'the presets' });
    assert.equal(await s.page.locator('.tx[data-id="c1"] .tx-name').textContent(), 'Перевод <en>');
    assert.equal(await s.page.locator('.tx[data-id="polish"] .tx-remove').getAttribute('title'), 'скрыть');
    await until(async () => (await s.text('#tx-diff')).includes('Последний: «Полировка»'), { what: 'the diff' });
    assert.equal(await s.page.locator('#tx-diff .tx-del').textContent(), 'мир');
    await s.page.locator('.tx[data-id="polish"] .tx-edit').click();
    assert.equal(await s.page.locator('#tx-submit').textContent(), 'Сохранить пресет');
    assert.equal(await s.page.locator('#tx-name-in').inputValue(), 'Полировка');
    await s.page.locator('.tx[data-id="c1"] .tx-remove').click();
    await until(() => s.page.locator('.tx[data-id]').count().then((n) => n === 1), { what: 'the removal' });
    assert.equal(await s.toast(), 'пресет удалён');
    assert.equal(await s.page.locator('#tx-submit').textContent(), 'Добавить пресет');
    await s.page.locator('#tx-name-in').fill('Кратко');
    await s.page.locator('#tx-prompt-in').fill('Сократи.');
    await s.page.locator('#tx-submit').click();
    await until(() => s.sent('cmd:transform_add').length === 1, { what: 'the add' });
    assert.equal(s.sent('cmd:transform_update').length, 0);
    assert.deepEqual(s.sent('cmd:transform_add')[0].fields, { type: 'cmd', name: 'transform_add', id: s.sent('cmd:transform_add')[0].id, title: 'Кратко', prompt: 'Сократи.', hotkey: '' });
    await s.done();
  });

  test('a rejected preset is told with the engine text; unavailable store shows its text', async () => {
    const s = await open({ answers: { 'cmd:transform_add': () => ({ ok: false, error: 'слишком длинное название' }) } });
    await s.tab('transforms');
    await until(() => s.page.locator('#tx-submit').isVisible(), { what: 'the form' });
    await s.page.locator('#tx-submit').click();
    assert.equal(await s.toast(), 'нужны название и промпт');
    await s.page.locator('#tx-name-in').fill('x');
    await s.page.locator('#tx-prompt-in').fill('y');
    await s.page.locator('#tx-submit').click();
    await until(async () => (await s.toast()) === 'слишком длинное название', { what: 'the engine text' });
    s.engine.answers['get:transforms'] = { available: false, enabled: false, items: [] };
    await s.tab('general');
    await s.tab('transforms');
    await until(async () => (await s.text('#tab-body')).includes('Управление пресетами доступно при запущенном ядре.'), { what: 'the unavailable text' });
    await s.done([/^cmd:transform_add: слишком длинное название$/]);
  });
});

describe('snippets tab', () => {
  test('"Пример" by the number of snippets; add empties the form', async () => {
    const s = await open();
    await s.tab('snippets');
    await until(() => s.page.locator('#sn-example').isVisible(), { what: 'the form' });
    assert.match(await s.text('#sn-list'), /сниппетов нет — добавьте первый ниже/);
    await s.page.locator('#sn-example').click();
    assert.equal(await s.page.locator('#sn-trigger').inputValue(), 'моя почта');
    await s.page.locator('#sn-add').click();
    await until(() => s.page.locator('#sn-list .tx').count().then((n) => n === 1), { what: 'the first snippet' });
    assert.equal(await s.page.locator('#sn-trigger').inputValue(), '');
    await s.page.locator('#sn-example').click();
    assert.equal(await s.page.locator('#sn-trigger').inputValue(), 'организовать мысли');
    await s.done();
  });
});

describe('glossary tab', () => {
  test('terms, badges, candidates with counts, sets; the edit dialog cancelled at its second step sends nothing', async () => {
    const s = await open();
    await s.tab('glossary');
    await until(() => s.page.locator('#gl-list .gl-row').count().then((n) => n === 3), { what: 'the terms' });
    assert.deepEqual(await s.page.locator('#gl-list .gl-badge').allTextContents(), ['база', 'выучено']);
    assert.deepEqual(await s.page.locator('#gl-candidates .gl-count').allTextContents(), ['×4']);
    await s.page.locator('.gl-row[data-variant="серп"] .gl-edit').click();
    await s.page.locator('.ql-modal__input').fill('сёрп');
    await s.page.keyboard.press('Enter');
    await until(async () => (await s.page.locator('.ql-modal__title').textContent()) === 'Термин (как писать):', { what: 'the second step' });
    await s.page.keyboard.press('Escape');
    assert.equal(await s.page.locator('.ql-modal').count(), 0);
    assert.equal(s.sent('cmd:glossary_update').length, 0);
    await s.page.locator('.gl-row[data-variant="серп"] .gl-edit').click();
    await s.page.keyboard.press('Enter');
    await s.page.locator('.ql-modal__input').fill(' SERP2 ');
    // Answered from the start: the update may reach the engine before this test's next step.
    s.engine.answers['cmd:glossary_update'] = (m) => ({ ok: true, ...m });
    await s.page.keyboard.press('Enter');
    await until(() => s.sent('cmd:glossary_update').length === 1, { what: 'the update' });
    const u = s.sent('cmd:glossary_update')[0];
    assert.deepEqual([u.variant, u.new_variant, u.new_canonical], ['серп', 'серп', 'SERP2']);
    await s.done();
  });

  test('suggestion chips; a learn failure shows its own text; import counts; the clear asks first', async () => {
    const s = await open({
      answers: {
        'cmd:glossary_suggest': { suggestions: [{ variant: 'джанго', canonical: 'Django' }] },
        'cmd:glossary_learn': () => { throw new Error('глоссарий недоступен'); },
        'cmd:glossary_import': { added: 3, skipped: 0 },
        'cmd:glossary_clear_user': { ok: true, removed: 2 },
        'cmd:glossary_add': () => { throw new Error('Термин длиннее трёх слов'); },
      },
    });
    await s.tab('glossary');
    await until(() => s.page.locator('#gl-suggest').isVisible(), { what: 'the smart card' });
    await s.page.locator('#gl-before').fill('на джанго');
    await s.page.locator('#gl-after').fill('на Django');
    await s.page.locator('#gl-suggest').click();
    await until(() => s.page.locator('.chip--suggest').count().then((n) => n === 1), { what: 'the chip' });
    assert.equal(await s.page.locator('.chip--suggest').textContent(), 'джанго → Django  +');
    await s.page.locator('.chip--suggest').click();
    await until(async () => (await s.toast()) === 'глоссарий недоступен', { what: 'the learn failure' });
    await s.page.locator('#gl-variant').fill('очень длинный новый термин');
    await s.page.locator('#gl-canonical').fill('X');
    await s.page.locator('#gl-add').click();
    await until(async () => (await s.toast()) === 'Термин длиннее трёх слов', { what: 'the length rule' });
    assert.equal(await s.page.locator('#gl-variant').inputValue(), 'очень длинный новый термин', 'the rejected form keeps its text');
    await s.page.locator('#gl-io').fill('серп,SERP');
    await s.page.locator('#gl-import').click();
    await until(async () => (await s.toast()) === 'импортировано: 3', { what: 'the import toast' });
    await s.page.locator('#gl-clear').click();
    assert.equal(await s.page.locator('.ql-modal__btn--danger').textContent(), 'Стереть');
    await s.page.locator('.ql-modal__btn').first().click();
    assert.equal(s.sent('cmd:glossary_clear_user').length, 0);
    await s.page.locator('#gl-clear').click();
    await s.page.keyboard.press('Enter');
    await until(() => s.sent('cmd:glossary_clear_user').length === 1, { what: 'the clear' });
    await s.done([/^cmd:glossary_learn: глоссарий недоступен$/, /^cmd:glossary_add: Термин длиннее трёх слов$/]);
  });
});

describe('screenshots', () => {
  for (const scheme of ['dark', 'light']) {
    test(`cleanup, transforms, snippets and glossary, ${scheme}`, async () => {
      const s = await open({ colorScheme: scheme, answers: { 'get:settings': fullSettings({ cleanup: { ...fullSettings().cleanup, fillers: [{ word: 'короче', source: 'user' }, { word: 'ну', source: 'builtin' }, { word: 'типа', source: 'builtin' }] } }) } });
      for (const tab of ['cleanup', 'transforms', 'snippets', 'glossary']) {
        await s.tab(tab);
        await s.page.waitForTimeout(250);
        await screenshot(s.page, `settings-${tab}-${scheme}`);
      }
      await s.done();
    });
  }
});
