// tab_lists.js: the tabs "Чистка" (built from the snapshot), "Трансформы", "Сниппеты" and
// "Глоссарий" (each fetches its own list and re-renders itself after every change).
import { h } from '../shared/dom.js';
import { runCommand } from '../shared/command.js';
import { btn, card, confirmDialog, promptDialog, row, select, seg, switchRow, textArea, textInput, valueRow } from './blocks.js';

const MODES = [['raw', 'Raw'], ['baseline', 'Базовая'], ['minimal', 'Minimal'], ['normal', 'Normal']];
const BACKENDS = [['ollama', 'Ollama'], ['llama_cpp', 'Встроенная (без Ollama)'], ['none', 'Выкл']];

export const SNIPPET_EXAMPLES = [
  ['моя почта', 'name@example.com'],
  ['организовать мысли', 'Организуй эти разрозненные мысли в связный, чистый текст, ничего не добавляя, не убирая и не меняя смысл. Улучши читаемость, сохранив все идеи.'],
];

const muted = (text, id) => h('div', { class: 'muted', id, text });
const onEnter = (el, fn) => el.addEventListener('keydown', (e) => {
  if (e.key === 'Enter') {
    e.preventDefault();
    fn();
  }
});

// ---- cleanup ----

export function buildCleanup(page) {
  const c = page.snapshot.cleanup ?? {};
  const backend = c.llm_backend || 'ollama';
  const fillers = Array.isArray(c.fillers) ? c.fillers : [];
  const word = textInput('слово-паразит (напр. короче)', { id: 'filler-in' });
  const add = () => {
    const w = word.value.trim();
    if (!w) {
      page.toast('впиши слово');
      return;
    }
    page.command('fillers_add', { word: w }, `добавлено: ${w}`);
  };
  onEnter(word, add);
  const chips = fillers.length
    ? h('div', { class: 'chips', id: 'filler-chips' }, fillers.map((f) => h('span', {
      class: ['chip', 'chip--filler', f.source === 'builtin' && 'chip--base'], dataset: { word: f.word },
    }, h('span', { class: 'chip__text', text: f.word }),
    h('button', { class: 'chip__x', type: 'button', title: 'убрать из списка', text: '✕', on: { click: () => page.command('fillers_remove', { word: f.word }, 'убрано') } }))))
    : muted('список пуст', 'filler-chips');
  const cards = [
    card([
      h('div', { class: 'srow__name', text: 'Режим чистки' }),
      h('div', { class: 'seg-line' }, seg(MODES, c.mode, (value) => page.command('set_cleaning_mode', { value }, `режим: ${value}`), { id: 'mode-seg' })),
      h('div', { class: 'srow__sub', text: 'Базовая — без Ollama: пунктуация, абзацы, списки, термины. Minimal/Normal добавляют LLM.' }),
    ]),
    card(switchRow('Чистка включена', 'выкл — текст как есть (raw, без обработки)', Boolean(c.enabled), (v) => page.setConfig('cleanup', 'enabled', v))),
    card([
      switchRow('Убирать слова-паразиты', 'детерминированно, до LLM — работает даже в Minimal и без модели', Boolean(c.fillers_enabled),
        (v) => page.setConfig('fillers', 'enabled', v)),
      h('div', { class: 'list-head', id: 'filler-head', text: `Список · ${fillers.length}` }),
      chips,
      h('div', { class: 'form-line' }, word, btn('Добавить', add, { ghost: false, id: 'filler-add' })),
    ], { id: 'filler-card' }),
    card([
      row('Движок умной чистки', 'Нужен только для Minimal/Normal. «Встроенная» — модель внутри Quillory, без отдельного приложения; применяется после перезапуска.',
        select(BACKENDS, backend, (v) => page.setConfig('llm', 'backend', v), { id: 'llm-backend', label: 'Движок умной чистки' })),
    ]),
  ];
  if (backend === 'llama_cpp') {
    cards.push(card([
      h('div', { class: 'srow__name', text: 'Встроенная модель' }),
      h('div', { id: 'llm-model-slot', class: 'mic-slot' }),
      h('div', { class: 'srow__sub', text: 'Скачивается со своего сервера при первом запуске. Если список пуст — модель ещё не загружена на зеркало (см. config: model_path).' }),
    ]));
  }
  cards.push(card(switchRow('Прогрев LLM на старте', 'быстрее первая чистка', Boolean(c.warm_on_start), (v) => page.setConfig('llm', 'warm_on_start', v))));
  if (backend === 'ollama') cards.push(card(valueRow('Модель Ollama', c.llm_model, { id: 'ollama-model' })));
  return cards;
}

export async function fillLlmModels(page) {
  const slot = document.getElementById('llm-model-slot');
  if (!slot) return;
  slot.replaceChildren(muted('Загрузка списка моделей…'));
  let reply;
  try {
    reply = await page.client.get('llm_models');
  } catch {
    slot.replaceChildren(muted('Не удалось получить список (нет сети?).'));
    return;
  }
  const models = Array.isArray(reply?.models) ? reply.models : [];
  if (!models.length) {
    slot.replaceChildren(muted('Зеркало моделей недоступно или пусто.'));
    return;
  }
  const current = page.snapshot.cleanup?.llm_model_id || models.find((m) => m.current)?.id || models[0].id;
  slot.replaceChildren(row('Модель', null, select(models.map((m) => [String(m.id), `${m.label ?? m.id}${m.installed ? ' ✓' : ''}`]), String(current),
    (v) => page.setConfig('llm', 'model_id', v), { id: 'llm-model', label: 'Модель' })));
}

// ---- the list tabs' shared routine ----

/**
 * A list tab's command: through the shared helper (a rejection or `ok` false is told with the
 * engine's text); the tab is fetched again after a command that worked.
 */
async function listCommand(page, tab, name, args, success) {
  const result = await runCommand(page.client, name, args, { toast: page.toast, success });
  if (result.ok && page.tab === tab.id) tab.render(page);
  return result;
}

async function fetchList(page, name) {
  try {
    return await page.client.get(name);
  } catch (err) {
    console.warn(`get:${name}:`, err);
    page.body.replaceChildren(muted('нет связи с ядром…'));
    return null;
  }
}

// ---- transforms ----

export const transformsTab = {
  id: 'transforms',
  async render(page) {
    const reply = await fetchList(page, 'transforms');
    if (!reply || page.tab !== 'transforms') return;
    const run = (name, args, success) => listCommand(page, transformsTab, name, args, success);
    const cards = [card(switchRow('Трансформы включены', 'пресеты пост-обработки выделения по хоткеям (применяются после перезапуска)', Boolean(reply.enabled),
      (v) => page.setConfig('transforms', 'enabled', v)), { accent: true })];
    if (reply.available === false) {
      cards.push(card(muted('Управление пресетами доступно при запущенном ядре.')));
      page.body.replaceChildren(...cards);
      return;
    }
    const items = Array.isArray(reply.items) ? reply.items : [];
    let editing = null;
    const name = textInput('название (напр. Полировка)', { id: 'tx-name-in' });
    const hotkey = textInput('хоткей (напр. win+alt+1, можно пусто)', { id: 'tx-hotkey-in' });
    const prompt = textArea('что сделать с текстом (промпт пресета)', { id: 'tx-prompt-in' });
    const submit = btn('Добавить пресет', () => save(), { ghost: false, id: 'tx-submit' });
    const resetForm = () => {
      editing = null;
      name.value = '';
      hotkey.value = '';
      prompt.value = '';
      submit.textContent = 'Добавить пресет';
    };
    async function save() {
      const title = name.value.trim();
      const text = prompt.value.trim();
      if (!title || !text) {
        page.toast('нужны название и промпт');
        return;
      }
      const hk = hotkey.value.trim();
      const id = editing;
      resetForm();
      if (id) await run('transform_update', { tid: id, title, prompt: text, hotkey: hk }, 'пресет сохранён');
      else await run('transform_add', { title, prompt: text, hotkey: hk }, 'пресет добавлен');
    }
    const rows = items.length ? items.map((p) => {
      const builtin = p.source === 'builtin';
      return h('div', { class: 'tx', dataset: { id: p.id } },
        h('div', { class: 'tx__line' },
          h('span', { class: 'tx-name', text: p.name ?? '' }),
          builtin ? h('span', { class: 'gl-badge gl-badge--base', text: 'база' }) : null,
          p.hotkey ? h('span', { class: 'tx-hk', text: p.hotkey }) : h('span', { class: 'muted', text: 'без хоткея' }),
          h('span', { class: 'tx__spacer' }),
          h('button', { class: 'icon-btn tx-edit', type: 'button', title: 'изменить', text: '✎', on: { click: () => {
            editing = p.id;
            name.value = p.name ?? '';
            hotkey.value = p.hotkey ?? '';
            prompt.value = p.prompt ?? '';
            submit.textContent = 'Сохранить пресет';
            name.focus();
          } } }),
          h('button', { class: 'icon-btn tx-remove', type: 'button', title: builtin ? 'скрыть' : 'удалить', text: '✕',
            on: { click: () => run('transform_remove', { tid: p.id }, builtin ? 'пресет скрыт' : 'пресет удалён') } })),
        h('div', { class: 'tx-prompt', text: p.prompt ?? '' }));
    }) : [muted('пресетов нет')];
    const diff = h('div', { class: 'tx-diff', id: 'tx-diff' });
    const loadDiff = async () => {
      let last;
      try {
        last = await page.client.get('last_transform');
      } catch {
        diff.replaceChildren(muted('нет связи'));
        return;
      }
      if (!last?.has) {
        diff.replaceChildren(muted('ещё ничего не применяли'));
        return;
      }
      const runs = Array.isArray(last.diff) ? last.diff : [];
      diff.replaceChildren(
        h('div', { class: 'tx-diff__cap', text: last.name ? `Последний: «${last.name}»` : 'Последний результат' }),
        runs.length
          ? h('div', { class: 'tx-diff__text' }, runs.map((r) => h('span', { class: r.op === 'del' ? 'tx-del' : r.op === 'ins' ? 'tx-ins' : null, text: r.text ?? '' })))
          : muted('без изменений'));
    };
    cards.push(
      h('p', { class: 'muted para', text: 'Выдели текст и нажми хоткей пресета — текст перепишется по промпту и заменит выделение. Выполняется локально.' }),
      card([h('div', { class: 'scard__title', text: `Пресеты · ${items.length}` }), ...rows], { id: 'tx-list' }),
      card([h('div', { class: 'scard__title', text: 'Новый пресет' }), h('div', { class: 'form-line' }, name, hotkey), prompt,
        h('div', { class: 'form-line' }, submit, btn('Сброс', resetForm))]),
      card([h('div', { class: 'scard__title', text: 'Последние изменения' }),
        h('div', { class: 'srow__sub', text: 'Что трансформ изменил в последний раз: красное — было, зелёное — стало.' }), diff,
        h('div', { class: 'form-line' }, btn('Обновить', loadDiff))]),
    );
    page.body.replaceChildren(...cards);
    loadDiff();
  },
};

// ---- snippets ----

export const snippetsTab = {
  id: 'snippets',
  async render(page) {
    const reply = await fetchList(page, 'snippets');
    if (!reply || page.tab !== 'snippets') return;
    const cards = [card(switchRow('Сниппеты включены', 'скажите слово-триггер во время диктовки — вставится сохранённый текст. Срабатывает только на точное совпадение всей фразы.',
      Boolean(reply.enabled), (v) => page.setConfig('snippets', 'enabled', v)), { accent: true })];
    if (reply.available === false) {
      cards.push(card(muted('Управление сниппетами доступно при запущенном ядре.')));
      page.body.replaceChildren(...cards);
      return;
    }
    const items = Array.isArray(reply.items) ? reply.items : [];
    const trigger = textInput('слово-триггер (напр. моя почта)', { id: 'sn-trigger' });
    const text = textArea('текст, который подставится', { id: 'sn-text' });
    const clear = () => {
      trigger.value = '';
      text.value = '';
    };
    const add = async () => {
      const t = trigger.value.trim();
      const x = text.value.trim();
      if (!t || !x) {
        page.toast('нужны триггер и текст');
        return;
      }
      clear();
      await listCommand(page, snippetsTab, 'snippet_add', { trigger: t, text: x }, 'сниппет добавлен');
    };
    const rows = items.length ? items.map((s) => h('div', { class: 'tx', dataset: { trigger: s.trigger } },
      h('div', { class: 'tx__line' }, h('span', { class: 'tx-name', text: s.trigger ?? '' }), h('span', { class: 'tx__spacer' }),
        h('button', { class: 'icon-btn', type: 'button', title: 'удалить', text: '✕',
          on: { click: () => listCommand(page, snippetsTab, 'snippet_remove', { trigger: s.trigger }, 'сниппет удалён') } })),
      h('div', { class: 'tx-prompt', text: s.text ?? '' }))) : [muted('сниппетов нет — добавьте первый ниже')];
    cards.push(
      h('p', { class: 'muted para', text: 'Сохраните текст, который часто печатаете (почта, интро, промпт, ссылка), под коротким словом. Потом просто скажите это слово — текст вставится целиком.' }),
      card([h('div', { class: 'scard__title', text: `Сниппеты · ${items.length}` }), ...rows], { id: 'sn-list' }),
      card([h('div', { class: 'scard__title', text: 'Новый сниппет' }), trigger, text,
        h('div', { class: 'form-line' }, btn('Добавить сниппет', add, { ghost: false, id: 'sn-add' }),
          btn('Пример', () => {
            const [t, x] = SNIPPET_EXAMPLES[items.length % 2];
            trigger.value = t;
            text.value = x;
            trigger.focus();
          }, { id: 'sn-example' }),
          btn('Сброс', clear))]),
    );
    page.body.replaceChildren(...cards);
  },
};

// ---- glossary ----

export const glossaryTab = {
  id: 'glossary',
  async render(page) {
    const reply = await fetchList(page, 'glossary');
    if (!reply || page.tab !== 'glossary') return;
    const run = (name, args, success) => listCommand(page, glossaryTab, name, args, success);
    const cards = [card(switchRow('Глоссарий включён', 'термины не ломаются при распознавании', Boolean(reply.enabled),
      (v) => page.setConfig('glossary', 'enabled', v)))];
    if (reply.available === false) {
      cards.push(card(muted('Управление словарём доступно при запущенном ядре.')));
      page.body.replaceChildren(...cards);
      return;
    }
    const entries = Array.isArray(reply.entries) ? reply.entries : [];
    const candidates = Array.isArray(reply.candidates) ? reply.candidates : [];
    const sets = Array.isArray(reply.sets) ? reply.sets : [];

    const variant = textInput('как слышится (серп)', { id: 'gl-variant' });
    const canonical = textInput('как писать (SERP)', { id: 'gl-canonical' });
    const addTerm = () => {
      const v = variant.value.trim();
      const c = canonical.value.trim();
      if (!v || !c) {
        page.toast('заполни оба поля');
        return;
      }
      run('glossary_add', { variant: v, canonical: c }, `добавлено: ${c}`);
    };
    onEnter(variant, () => canonical.focus());
    onEnter(canonical, addTerm);
    cards.push(card([
      h('div', { class: 'scard__title', text: `Термины · ${reply.size ?? entries.length}` }),
      h('div', { class: 'srow__sub', text: `Свои термины · ${reply.user_count ?? 0}` }),
      h('div', { class: 'form-line' }, variant, h('span', { class: 'arrow', text: '→' }), canonical, btn('Добавить', addTerm, { ghost: false, id: 'gl-add' })),
    ]));

    const edit = async (e) => {
      const v = await promptDialog('Вариант (как слышится):', e.variant ?? '', { ok: 'Далее' });
      if (v === null) return;
      const c = await promptDialog('Термин (как писать):', e.canonical ?? '', { ok: 'Сохранить' });
      if (c === null) return;
      if (!v.trim() || !c.trim()) {
        page.toast('оба поля обязательны');
        return;
      }
      run('glossary_update', { variant: e.variant, new_variant: v.trim(), new_canonical: c.trim() }, 'изменено');
    };
    cards.push(card(entries.length ? entries.map((e) => h('div', { class: 'gl-row', dataset: { variant: e.variant } },
      h('span', { class: 'gl-row__variant', text: e.variant ?? '' }), h('span', { class: 'arrow', text: '→' }),
      h('span', { class: 'gl-row__canon', text: e.canonical ?? '' }),
      e.source === 'builtin' ? h('span', { class: 'gl-badge gl-badge--base', text: 'база' }) : null,
      e.source === 'learned' ? h('span', { class: 'gl-badge gl-badge--learn', text: 'выучено' }) : null,
      h('span', { class: 'tx__spacer' }),
      h('button', { class: 'icon-btn gl-edit', type: 'button', title: 'изменить', text: '✎', on: { click: () => edit(e) } }),
      h('button', { class: 'icon-btn gl-remove', type: 'button', title: 'удалить', text: '✕',
        on: { click: () => run('glossary_remove', { variant: e.variant }, e.source === 'builtin' ? 'термин скрыт' : 'термин удалён') } })))
      : [muted('пока пусто')], { id: 'gl-list' }));

    if (candidates.length) {
      cards.push(card([
        h('div', { class: 'scard__title', text: `Кандидаты в словарь · ${candidates.length}` }),
        h('div', { class: 'srow__sub', text: 'Термины, которые чистка исправила сама, а словарь их не знал. Прими — и они будут исправляться сразу, без LLM.' }),
        ...candidates.map((c) => h('div', { class: 'gl-row gl-cand', dataset: { variant: c.variant } },
          h('span', { class: 'gl-row__variant', text: c.variant ?? '' }), h('span', { class: 'arrow', text: '→' }),
          h('span', { class: 'gl-row__canon', text: c.canonical ?? '' }),
          Number(c.count) > 1 ? h('span', { class: 'gl-count', text: `×${c.count}` }) : null,
          h('span', { class: 'tx__spacer' }),
          btn('+ принять', () => run('glossary_approve', { variant: c.variant }, `выучено: ${c.canonical}`)),
          h('button', { class: 'icon-btn', type: 'button', title: 'отклонить', text: '✕',
            on: { click: () => run('glossary_dismiss', { variant: c.variant }, 'отклонено') } }))),
      ], { id: 'gl-candidates' }));
    }

    cards.push(card([
      h('div', { class: 'scard__title', text: 'Стартовые наборы' }),
      h('div', { class: 'srow__sub', text: 'Готовые словари под твой домен — добавятся к своим терминам.' }),
      h('div', { class: 'form-line wrap' }, sets.map((s) => btn(`${s.label} · ${s.count}`,
        () => run('glossary_add_set', { set_id: s.id }, `набор «${s.label}» добавлен`)))),
    ]));

    const smart = [switchRow('Smart-Learning', 'ловить новые термины из правок: разбор вручную ниже + авто-кандидаты из чистки', Boolean(reply.smart_learning),
      (v) => page.setConfig('glossary', 'smart_learning', v))];
    if (reply.smart_learning) {
      const before = textInput('как распозналось', { id: 'gl-before' });
      const after = textInput('как правильно', { id: 'gl-after' });
      const area = h('div', { class: 'chips', id: 'gl-suggestions' });
      const suggest = async () => {
        const b = before.value.trim();
        const a = after.value.trim();
        if (!b || !a) {
          page.toast('впиши обе версии');
          return;
        }
        let res;
        try {
          res = await page.client.cmd('glossary_suggest', { before: b, after: a });
        } catch (err) {
          console.warn('cmd:glossary_suggest:', err);
          return;
        }
        const list = Array.isArray(res?.suggestions) ? res.suggestions : [];
        area.replaceChildren(...(list.length ? list.map((s) => h('button', {
          class: 'chip chip--suggest', type: 'button', title: 'добавить в словарь', text: `${s.variant} → ${s.canonical}  +`,
          on: { click: () => run('glossary_learn', { variant: s.variant, canonical: s.canonical }, `выучено: ${s.canonical}`) },
        })) : [muted('новых терминов не нашлось')]));
      };
      smart.push(h('div', { class: 'srow__sub', text: 'Вставь, как распозналось и как правильно — предложу термины в словарь:' }),
        h('div', { class: 'form-line' }, before, h('span', { class: 'arrow', text: '→' }), after, btn('Подсказать', suggest, { id: 'gl-suggest' })), area);
    }
    cards.push(card(smart));

    const io = textArea('строки «вариант,термин» по одной на строку, или JSON', { id: 'gl-io' });
    cards.push(card([h('div', { class: 'scard__title', text: 'Импорт / экспорт' }), io, h('div', { class: 'form-line' },
      btn('Импорт', async () => {
        const text = io.value.trim();
        if (!text) {
          page.toast('вставь термины');
          return;
        }
        const result = await runCommand(page.client, 'glossary_import', { text }, {
          toast: page.toast,
          success: (d) => `импортировано: ${d?.added ?? 0}${d?.skipped ? `, пропущено ${d.skipped}` : ''}`,
        });
        if (!result.ok) return;
        io.value = '';
        if (page.tab === 'glossary') glossaryTab.render(page);
      }, { id: 'gl-import' }),
      btn('Экспорт', async () => {
        try {
          const r = await page.client.get('glossary_export');
          io.value = r?.text ?? '';
          page.toast('словарь в поле — можно скопировать');
        } catch (err) {
          page.toast(err instanceof Error && !/^ipc /.test(err.message) ? err.message : 'не удалось');
        }
      }, { id: 'gl-export' }))]));

    cards.push(card([
      h('div', { class: 'scard__title', text: 'Стереть ваш словарь' }),
      h('div', { class: 'srow__sub', text: 'Удалит только ваши термины (добавленные/выученные) и кандидатов. Встроенный словарь и стартовые наборы останутся — их можно влить заново.' }),
      h('div', { class: 'form-line' }, btn('Стереть мой словарь', async () => {
        const ok = await confirmDialog('Стереть ваш словарь (свои и выученные термины, кандидаты)?', {
          detail: 'Встроенный словарь и стартовые наборы останутся — их можно влить заново. Действие необратимо.', ok: 'Стереть', danger: true,
        });
        if (ok) run('glossary_clear_user', {}, 'ваш словарь стёрт');
      }, { danger: true, id: 'gl-clear' })),
    ]));
    cards.push(card(valueRow('Порог совпадения', reply.threshold, { id: 'gl-threshold' })));
    page.body.replaceChildren(...cards);
  },
};
