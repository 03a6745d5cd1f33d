// onboarding.js: the first-run walk of seven steps (welcome, microphone, hotkey check, hardware,
// privacy, glossary, done) and the macOS permissions screen.
import { byId, h, replaceChildren } from '../shared/dom.js';
import { HOTKEYS_UNAVAILABLE, micMessage, plural } from '../shared/format.js';
import { startPage } from '../shared/page.js';
import { inShell, openWindow, ownWindow } from '../shared/shell.js';
import { DICTATION_STATES, addTerm, runtimeLabel, smoothLevel } from './steps.js';

const LAST = 7;
const BAR_PATTERN = [0.4, 0.72, 1, 0.62, 0.88, 0.5, 0.96, 0.68, 0.44];
const PROFILES = [['ultra', 'Ultra', 'GPU локально, максимальное качество'], ['standard', 'Standard', 'баланс скорости и точности'], ['cpu-only', 'CPU-only', 'без видеокарты, медленнее']];
const PERMISSIONS = [
  ['microphone', 'Микрофон', 'Чтобы слышать вашу диктовку. Аудио остаётся на устройстве.', 'microphone'],
  ['accessibility', 'Универсальный доступ', 'Чтобы вставлять распознанный текст в активное приложение (⌘V).', null],
  ['input_monitoring', 'Мониторинг ввода', 'Чтобы ловить горячую клавишу диктовки (удержание правого ⌥).', 'input_monitoring'],
];

const { client } = startPage('onboarding');
const app = byId('app');
const st = {
  step: 1,
  strictLocal: true, // the recommended local card, whatever the engine's setting, until the user picks
  hotkeysAvailable: null, // the engine's answer; null until read
  hardware: null,
  devices: [],
  devicesKnown: false, // the engine listed its microphones (and named its system, micOs)
  micOs: undefined,
  device: '',
  level: 0,
  micOpened: undefined, // the monitor's answer on the microphone step; undefined until it came
  runtime: null,
  hotkeyWorks: false,
  liveSocket: null, // the connection whose `ready` came: its state pushes are live
  glossary: null,
  terms: [],
  setsAdded: new Set(),
  canonEdited: false,
  pollTimer: null,
  permissionsShown: false,
};
const ignore = () => {};

// ---- data ----

async function fetchHardware() {
  try {
    st.hardware = await client.get('hardware');
    if (st.step === 4 && !st.permissionsShown) render();
  } catch { /* waiting texts stay */ }
}

async function fetchDevices() {
  try {
    const r = await client.get('audio_devices');
    st.devices = Array.isArray(r?.devices) ? r.devices : [];
    st.devicesKnown = true;
    st.micOs = r?.os;
    st.device = r?.current === null || r?.current === undefined ? '' : String(r.current);
    if (st.step === 2 && !st.permissionsShown) render();
  } catch { /* empty list */ }
}

async function fetchGlossary() {
  try {
    st.glossary = await client.get('glossary');
    if (st.step === 6 && !st.permissionsShown) drawGlossary();
  } catch { /* count stays "…" */ }
}

// On a system without global hooks the hotkey check would wait for ever: the engine says so.
async function fetchHotkeys() {
  try {
    const s = await client.get('settings');
    const available = s?.dictation?.hotkeys_available !== false;
    if (available === st.hotkeysAvailable) return;
    st.hotkeysAvailable = available;
    if ((st.step === 3 || st.step === LAST) && !st.permissionsShown) render();
  } catch { /* the check keeps waiting */ }
}

const hotkeysOff = () => st.hotkeysAvailable === false;

// ---- frame ----

function logo(size) {
  const bars = Array.from({ length: 7 }, (_, i) => h('i', {
    class: 'logo__bar', style: { height: `${Math.max(7, size * 0.65 * BAR_PATTERN[i % BAR_PATTERN.length])}px` },
  }));
  return h('div', { class: 'logo', style: { '--logo': `${size}px` } }, h('span', { class: 'logo__q', text: 'Q' }), h('span', { class: 'logo__wave' }, bars));
}

function footer() {
  const skip = h('div', { class: 'footer__skip', role: 'button', tabindex: '0', id: 'skip', text: st.step === LAST ? 'Открыть настройки' : 'Пропустить' });
  const act = () => (st.step === LAST ? openSettings() : finish());
  skip.addEventListener('click', act);
  skip.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      act();
    }
  });
  const dots = h('div', { class: 'dots' }, Array.from({ length: LAST }, (_, i) => h('i', {
    class: ['dot', i + 1 === st.step && 'is-cur', i + 1 < st.step && 'is-past'],
  })));
  const buttons = [];
  if (st.step === 1) buttons.push(h('button', { class: 'btn-mint', type: 'button', id: 'next', text: 'Начать', on: { click: next } }));
  else if (st.step < LAST) {
    buttons.push(h('button', { class: 'btn-ghost', type: 'button', id: 'back', text: 'Назад', on: { click: back } }),
      h('button', { class: 'btn-mint', type: 'button', id: 'next', text: st.step === 3 && hotkeysOff() ? 'Пропустить шаг' : 'Далее', on: { click: next } }));
  } else buttons.push(h('button', { class: 'btn-mint', type: 'button', id: 'finish', text: 'Начать диктовать', on: { click: finish } }));
  return h('footer', { class: 'footer' }, skip, h('span', { class: 'footer__spacer' }), dots, ...buttons);
}

const STEP_LABELS = { 2: 'Шаг 2 из 7', 3: 'Шаг 3 из 7', 4: 'Шаг 4 из 7', 5: 'Шаг 5 из 7', 6: 'Шаг 6 из 7 · ваш словарь' };
const GLOWS = { 1: 'glow--center', 3: 'glow--hot', 7: 'glow--center' };

function render() {
  st.permissionsShown = false;
  const stage = h('div', { class: ['stage', [1, 3, 7].includes(st.step) && 'stage--center'] },
    STEP_LABELS[st.step] ? h('div', { class: 'step-label', text: STEP_LABELS[st.step] }) : null,
    ...BUILDERS[st.step]());
  const glow = GLOWS[st.step] ? h('div', { class: ['glow', GLOWS[st.step]] }) : null;
  const ribbon = st.step === 1 ? h('div', { class: 'wlc-ribbon' }, h('i', { class: 'wlc-ribbon__ring' }), h('i', { class: 'wlc-ribbon__ring wlc-ribbon__ring--b' })) : null;
  replaceChildren(app, h('section', { class: 'screen', dataset: { step: String(st.step) } }, glow, ribbon, stage), footer());
  const on = st.step === 2;
  if (!on) {
    st.level = 0;
    st.micOpened = undefined;
  }
  client.cmd('mic_monitor', { value: on }).then((r) => {
    if (st.step !== 2) return;
    st.micOpened = r?.ok !== false;
    const hint = document.getElementById('mic-hint');
    const text = micHint();
    if (hint) {
      hint.hidden = text === null;
      hint.textContent = text ?? '';
    }
  }, ignore);
  if (st.step === 4) drawRuntime();
  if (st.step === 6) {
    drawGlossary();
    if (!st.glossary) fetchGlossary();
    // The caret goes to the dictation field unless the user has already put it somewhere.
    setTimeout(() => {
      const active = document.activeElement;
      if (!active || active === document.body) document.getElementById('cap-raw')?.focus();
    }, 50);
  }
}

function next() {
  if (st.step >= LAST) {
    finish();
    return;
  }
  st.step += 1;
  render();
  if (st.step === 3) fetchHotkeys();
}

function back() {
  st.step = Math.max(1, st.step - 1);
  render();
}

async function finish() {
  client.cmd('mic_monitor', { value: false }).catch(ignore);
  try {
    await client.cmd('onboarding_done');
  } catch { /* the window closes all the same */ }
  if (inShell()) {
    await ownWindow('close');
  } else {
    st.step = LAST;
    render();
  }
}

async function openSettings() {
  if (!inShell()) return;
  await openWindow('settings');
  await ownWindow('close');
}

// ---- steps ----

function stepWelcome() {
  return [logo(46), h('h1', { class: 'heading' }, 'Добро пожаловать в ', h('span', { class: 'shiny', text: 'Quillory' })),
    h('p', { class: 'lead', text: 'Локальная голосовая диктовка. Настроим за пару минут — и речь не уйдёт за границу.' }),
    h('span', { class: 'chip-local', text: 'работает локально, без интернета' })];
}

/** The microphone step's one message, or null. */
function micHint() {
  return micMessage({ devices: st.devicesKnown ? st.devices : undefined, opened: st.micOpened, os: st.micOs });
}

function stepMic() {
  const sel = h('select', { class: 'sel', id: 'device-sel' },
    h('option', { value: '', text: 'Микрофон по умолчанию' }),
    st.devices.map((d) => h('option', { value: String(d.index), text: `${d.name ?? ''}${d.default ? ' (по умолчанию)' : ''}` })));
  sel.value = st.devices.some((d) => String(d.index) === st.device) ? st.device : '';
  sel.addEventListener('change', () => {
    st.device = sel.value;
    client.cmd('set_audio_device', { value: sel.value }).catch(ignore);
  });
  return [h('h1', { class: 'heading', text: 'Выберите микрофон' }),
    h('p', { class: 'lead', text: 'Скажите что-нибудь — полоска отреагирует. Так вы убедитесь, что Quillory вас слышит.' }),
    sel,
    h('div', { class: 'meter' }, h('span', { class: 'meter__cap', text: 'уровень' }),
      h('div', { class: 'meter__bar' }, h('div', { class: 'meter__fill', id: 'mic-fill', style: { width: `${Math.round(st.level * 100)}%` } }))),
    h('div', { class: 'mic-hint', id: 'mic-hint', hidden: micHint() === null, text: micHint() ?? '' })];
}

function stepHotkey() {
  if (hotkeysOff()) {
    return [h('h1', { class: 'heading', text: 'Ваша горячая клавиша' }),
      h('p', { class: 'lead', text: 'Здесь ядро не может перехватывать клавиши в других приложениях, поэтому этот шаг можно пропустить.' }),
      h('div', { class: 'keycap keycap--off', text: 'Caps Lock' }),
      h('div', { class: 'check', id: 'hk-check' }, h('i', { class: 'check__dot is-off' }),
        h('span', { class: 'check__text', text: HOTKEYS_UNAVAILABLE }))];
  }
  return [h('h1', { class: 'heading', text: 'Ваша горячая клавиша' }),
    h('p', { class: 'lead', text: 'Зажмите и держите — говорите. Отпустите — текст вставится под курсор.' }),
    h('div', { class: 'keycap', text: 'Caps Lock' }),
    h('div', { class: 'check', id: 'hk-check' }, h('i', { class: ['check__dot', st.hotkeyWorks && 'is-ok'] }),
      h('span', { class: 'check__text', text: st.hotkeyWorks ? 'клавиша работает ✓' : 'нажмите клавишу диктовки — проверим, что она ловится' }))];
}

function stepHardware() {
  const hw = st.hardware;
  const active = hw ? hw.profile : 'ultra';
  return [h('h1', { class: 'heading', text: 'Ваш компьютер' }),
    h('div', { class: 'hw-sub', id: 'hw-sub', text: hw?.summary || 'определяем железо…' }),
    h('div', { class: 'profiles' }, PROFILES.map(([id, name, desc]) => h('div', { class: ['profile', id === active && 'is-active'], dataset: { profile: id } },
      h('div', { class: 'profile__name', text: name }), h('div', { class: 'profile__desc', text: desc })))),
    h('div', { class: 'verdict', id: 'verdict', text: hw?.verdict || 'Проверяем, потянет ли ваш ПК локально…' }),
    h('div', { class: 'rt-prog', id: 'rt-prog', hidden: true }, h('div', { class: 'rt-label', id: 'rt-label' }),
      h('div', { class: 'rt-bar' }, h('div', { class: 'rt-fill', id: 'rt-fill' })))];
}

function drawRuntime() {
  const box = document.getElementById('rt-prog');
  if (!box) return;
  const s = st.runtime;
  box.hidden = !s || s.state === 'idle' || !s.state;
  box.classList.toggle('is-error', s?.state === 'error');
  box.classList.toggle('is-done', s?.state === 'done');
  byId('rt-fill').style.width = `${Math.round(Number(s?.pct) || 0)}%`;
  byId('rt-label').textContent = runtimeLabel(s);
}

function stepPrivacy() {
  // The recommended local card until the user picks: the engine's default (strict local off)
  // must not read as the user's choice of the cloud.
  const local = st.strictLocal !== false;
  const card = (mode, label, tag, title, body, chosen, value) => {
    const el = h('div', {
      class: ['mode', `mode--${mode}`, chosen && 'is-active'], role: 'radio', tabindex: '0',
      'aria-checked': chosen ? 'true' : 'false', 'aria-label': label,
    }, h('span', { class: `mode__tag mode__tag--${mode}`, text: tag }), h('div', { class: 'mode__title', text: title }), h('p', { class: 'mode__text' }, body));
    const pick = () => {
      st.strictLocal = value;
      client.cmd('set_strict_local', { value }).catch(ignore);
      render();
    };
    el.addEventListener('click', pick);
    el.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        pick();
      }
    });
    return el;
  };
  return [h('h1', { class: 'heading heading--gap', text: 'Как обрабатывать речь?' }), h('div', { class: 'modes' },
    card('local', 'Максимально приватно — всё на устройстве', 'рекомендуем', 'Максимально приватно',
      ['Распознавание и AI-обработка — ', h('b', { text: 'на устройстве' }), '. В сеть не уходит ничего, работает и без интернета.'], local, true),
    card('cloud', 'AI-обработка в облаке (распознавание всегда локальное)', 'для слабого ПК', 'AI-обработка в облаке',
      ['Распознавание речи ', h('b', { text: 'всегда локальное' }), '. По желанию в сеть уходит только AI-обработка (чистка, команды) — быстрее на слабом ПК. Нужен ключ; можно включить позже.'], !local, false))];
}

function hint(text, kind) {
  const el = document.getElementById('cap-hint');
  if (!el) return;
  el.textContent = text;
  el.className = ['cap-hint', kind && `cap-hint--${kind}`].filter(Boolean).join(' ');
}

async function learn() {
  const raw = byId('cap-raw');
  const canon = byId('cap-canon');
  const variant = raw.value.trim();
  const canonical = canon.value.trim();
  if (!variant) {
    hint('Сначала продиктуйте термин в левое поле.', 'bad');
    raw.focus();
    return;
  }
  if (!canonical) {
    hint('Впишите, как термин пишется правильно.', 'bad');
    canon.focus();
    return;
  }
  let reply;
  try {
    reply = await client.cmd('glossary_learn', { variant, canonical });
  } catch (err) {
    learnFailed(err instanceof Error ? err.message : String(err));
    return;
  }
  if (reply && reply.ok === false) {
    learnFailed(reply.error ?? '');
    return;
  }
  st.terms = addTerm(st.terms, variant, canonical);
  raw.value = '';
  canon.value = '';
  st.canonEdited = false;
  drawTerms();
  fetchGlossary();
  hint('Запомнили. Продиктуйте следующий — или идите дальше.', 'ok');
  raw.focus();
}

// Only the word-limit refusal is about the length; any other failure is told as it is.
function learnFailed(text) {
  if (/длинн|слов/i.test(text)) hint('Термин длиннее трёх слов — назовите короче.', 'bad');
  else hint(text && !/^ipc /.test(text) ? `Не вышло запомнить термин: ${text}` : 'Не вышло запомнить термин — нет связи с ядром.', 'bad');
}

function stepGlossary() {
  const raw = h('textarea', { class: 'cap-raw', id: 'cap-raw', rows: '1', placeholder: 'продиктуйте термин (CapsLock)…' });
  const canon = h('input', { class: 'cap-canon', id: 'cap-canon', type: 'text', placeholder: 'как пишется верно' });
  raw.addEventListener('input', () => {
    if (!st.canonEdited) canon.value = raw.value.trim();
  });
  canon.addEventListener('input', () => (st.canonEdited = true));
  canon.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      learn();
    }
  });
  return [h('h1', { class: 'heading', text: 'Соберём ваш словарь' }),
    h('p', { class: 'lead', text: 'Это ваш ров: профессиональные термины, которые другие диктовки ломают, а Quillory пишет правильно.' }),
    h('div', { class: 'label', text: 'Ваша сфера — добавим готовый набор:' }),
    h('div', { class: 'spheres', id: 'spheres' }),
    h('div', { class: 'divider', text: 'или продиктуйте свои термины' }),
    h('div', { class: 'cap-row' }, raw, h('span', { class: 'arrow', text: '→' }), canon,
      h('button', { class: 'btn-mint', type: 'button', id: 'cap-add', text: 'Добавить', on: { click: learn } })),
    h('div', { class: 'cap-hint', id: 'cap-hint', text: 'Скажите термин — увидите, как он распознался, и впишите верное написание.' }),
    h('div', { class: 'cap-list', id: 'cap-list' }),
    h('div', { class: 'cap-count', id: 'cap-count', text: 'В вашем словаре … терминов' })];
}

function drawGlossary() {
  const spheres = document.getElementById('spheres');
  if (!spheres) return;
  const sets = Array.isArray(st.glossary?.sets) ? st.glossary.sets : [];
  replaceChildren(spheres, sets.map((s) => {
    const added = st.setsAdded.has(s.id);
    return h('button', {
      class: ['sphere', added && 'is-on'], type: 'button', disabled: added, dataset: { set: s.id },
      on: { click: () => addSet(s) },
    }, h('span', { text: s.label ?? '' }), h('span', { class: 'sphere__count', text: added ? '✓' : `+${s.count ?? 0}` }));
  }));
  if (st.glossary) {
    const size = Number.isFinite(Number(st.glossary.size)) ? Number(st.glossary.size) : 0;
    byId('cap-count').textContent = `В вашем словаре ${size} ${plural(size, 'terms')}`;
  }
  drawTerms();
}

async function addSet(s) {
  try {
    const r = await client.cmd('glossary_add_set', { set_id: s.id });
    if (r && r.ok === false) throw new Error(r.error ?? '');
    st.setsAdded.add(s.id);
    fetchGlossary();
    const added = Number(r?.added) || 0;
    hint(`Добавили ${added} ${plural(added, 'terms')} из набора.`, 'ok');
  } catch {
    hint('Не вышло добавить набор — попробуйте ещё раз.', 'bad');
  }
}

function drawTerms() {
  const list = document.getElementById('cap-list');
  if (!list) return;
  replaceChildren(list, st.terms.map((t) => h('div', { class: 'cap-term', dataset: { variant: t.variant } },
    h('span', { text: t.variant }), h('span', { class: 'arrow', text: '→' }), h('span', { class: 'cap-term__canon', text: t.canonical }),
    h('button', { class: 'cap-term__x', type: 'button', text: '×', on: { click: () => {
      client.cmd('glossary_remove', { variant: t.variant }).catch(ignore);
      st.terms = st.terms.filter((x) => x.variant !== t.variant);
      drawTerms();
      fetchGlossary();
    } } }))));
}

function stepDone() {
  return [logo(44), h('h1', { class: 'heading heading--big', text: 'Всё готово' }),
    hotkeysOff()
      ? h('p', { class: 'lead', id: 'done-lead', text: `${HOTKEYS_UNAVAILABLE}.` })
      : h('p', { class: 'lead', id: 'done-lead' }, 'Зажмите ', h('span', { class: 'kbd', text: 'CapsLock' }), ' в любом приложении и говорите.')];
}

const BUILDERS = { 1: stepWelcome, 2: stepMic, 3: stepHotkey, 4: stepHardware, 5: stepPrivacy, 6: stepGlossary, 7: stepDone };

// ---- permissions ----

async function checkPermissions() {
  let r;
  try {
    r = await client.get('permissions');
  } catch {
    render();
    return;
  }
  if (!r || !r.needed || r.all_granted) {
    render();
    return;
  }
  clearInterval(st.pollTimer);
  drawPermissions(r);
  st.pollTimer = setInterval(async () => {
    try {
      const p = await client.get('permissions');
      if (st.permissionsShown) drawPermissions(p);
    } catch { /* next poll */ }
  }, 1500);
}

function drawPermissions(r) {
  st.permissionsShown = true;
  const status = r?.status ?? r ?? {};
  const rows = PERMISSIONS.map(([key, title, desc, ask]) => {
    const granted = (status[key] ?? 'undetermined') === 'granted';
    return h('div', { class: 'perm', dataset: { perm: key } },
      h('span', { class: ['perm__mark', granted && 'is-ok'], text: granted ? '✓' : '•' }),
      h('div', { class: 'perm__body' }, h('div', { class: 'perm__title', text: granted ? `${title} — выдан` : title }), h('div', { class: 'perm__desc', text: desc })),
      granted ? null : [
        ask ? h('button', { class: 'btn-ghost', type: 'button', text: 'Разрешить', on: { click: () => client.cmd('request_permission', { which: ask }).catch(ignore) } }) : null,
        h('button', { class: 'btn-ghost', type: 'button', text: 'Открыть настройки', on: { click: () => client.cmd('open_settings_pane', { pane: key }).catch(ignore) } }),
      ]);
  });
  replaceChildren(app, h('section', { class: 'perms', id: 'perms' },
    h('div', { class: 'step-label', text: 'Доступ для macOS' }),
    h('h1', { class: 'heading', text: 'Три разрешения, чтобы всё работало' }),
    h('p', { class: 'lead', text: 'Выдайте их в Системных настройках. После «Универсального доступа» и «Мониторинга ввода» приложение нужно перезапустить — система применяет их при старте.' }),
    rows,
    h('div', { class: 'perm__last' }, h('span', { text: r?.all_granted ? 'Все разрешения выданы.' : 'Можно продолжить и выдать позже.' }),
      h('button', { class: 'btn-mint', type: 'button', id: 'perm-continue', text: 'Продолжить', on: { click: () => {
        clearInterval(st.pollTimer);
        st.pollTimer = null;
        render();
      } } }))));
}

// ---- start ----

client.onLevel((rms) => {
  if (st.step !== 2 || st.permissionsShown) return;
  st.level = smoothLevel(st.level, rms);
  const fill = document.getElementById('mic-fill');
  if (fill) fill.style.width = `${Math.round(st.level * 100)}%`;
});
client.onRuntime((status) => {
  st.runtime = status;
  drawRuntime();
});
// A connection replays its last state before its `ready`; only pushes on a connection whose
// `ready` came, while the hotkey step is shown, are dictations started now.
client.onState((push) => {
  if (st.hotkeyWorks || client.ws !== st.liveSocket || st.step !== 3 || st.permissionsShown) return;
  if (!DICTATION_STATES.has(push?.state)) return;
  st.hotkeyWorks = true;
  render();
});
client.get('runtime_status').then((s) => {
  st.runtime = s;
  drawRuntime();
}, ignore);
byId('win-close').addEventListener('click', () => {
  client.cmd('mic_monitor', { value: false }).catch(ignore);
  if (inShell()) ownWindow('close');
});
client.onReady(() => {
  st.liveSocket = client.ws;
  fetchHardware();
  fetchDevices();
  fetchGlossary();
  fetchHotkeys();
  checkPermissions();
});
// A hidden window keeps no microphone open.
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') client.cmd('mic_monitor', { value: false }).catch(ignore);
  else if (st.step === 2 && !st.permissionsShown) render();
});
fetchHardware();
fetchDevices();
fetchGlossary();
fetchHotkeys();
render();
