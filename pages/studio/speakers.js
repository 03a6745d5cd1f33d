// speakers.js: the studio's speaker bar, renaming a speaker (from the bar or a preview row)
// and merging two speakers. Every change is one `cmd:studio_edit` over the whole transcript.
import { byId, clickOnKeys, h, replaceChildren } from '../shared/dom.js';
import { customName, failureText, renamedTable, speakerLabel } from './studio_rules.js';

/**
 * `ctx`: {client, toast, reload}; reload() asks `get:studio_result` and redraws the preview and
 * the bar, resolving to false when the request failed.
 */
export function createSpeakers(ctx) {
  const bar = byId('st-speakers');
  let speakers = [];
  let names = {};
  let last = null;

  /** Sends one edit; resolves true when the engine applied it (failures are toasted). */
  async function edit(edits) {
    let r;
    try {
      r = await ctx.client.cmd('studio_edit', { edits });
    } catch (err) {
      ctx.toast(failureText(err));
      return false;
    }
    if (!r?.ok) {
      ctx.toast(r?.error || 'не удалось');
      return false;
    }
    if (!(await ctx.reload())) {
      ctx.toast('нет связи с ядром');
      return false;
    }
    return true;
  }

  /** Makes `el` (showing speaker n's label) rename that speaker on click, Enter or Space. */
  function renamable(el, n) {
    el.setAttribute('role', 'button');
    el.tabIndex = 0;
    clickOnKeys(el);
    el.addEventListener('click', () => {
      if (el.querySelector('input')) return;
      const old = el.textContent;
      const field = h('input', { class: 'st-rename', type: 'text', placeholder: `Спикер ${n + 1}`, 'aria-label': 'Имя спикера' });
      field.value = customName(n, names);
      let done = false;
      const commit = async () => {
        if (done) return;
        done = true;
        const ok = await edit({ speaker_names: renamedTable(speakers, names, n, field.value.trim()) });
        if (ok) ctx.toast('имя применено ко всей расшифровке');
        else done = false; // the field stays with what was typed; Enter tries again
      };
      field.addEventListener('keydown', (e) => {
        e.stopPropagation();
        if (e.key === 'Escape') {
          e.preventDefault();
          done = true;
          el.textContent = old;
          el.focus();
        } else if (e.key === 'Enter') {
          e.preventDefault();
          commit();
        }
      });
      field.addEventListener('click', (e) => e.stopPropagation());
      field.addEventListener('blur', () => commit());
      replaceChildren(el, field);
      field.focus();
      field.select();
    });
    return el;
  }

  function mergeForm(chip, a) {
    const pick = h('select', { class: 'st-merge__pick', 'aria-label': 'С каким спикером объединить' },
      speakers.filter((n) => n !== a).map((n) => h('option', { value: String(n), text: speakerLabel(n, names) })));
    const go = h('button', { class: 'st-tool', type: 'button', text: 'Объединить' });
    const cancel = h('button', { class: 'st-tool', type: 'button', text: 'Отмена' });
    const form = h('span', { class: 'st-chip st-chip--merge' }, h('span', { text: `${speakerLabel(a, names)} →` }), pick, go, cancel);
    cancel.addEventListener('click', async () => (await ctx.reload()) || draw(last));
    form.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      cancel.click();
    });
    go.addEventListener('click', async () => {
      const b = Number(pick.value);
      const into = speakerLabel(b, names);
      go.disabled = true;
      if (await edit({ merge: [{ from: a, into: b }] })) ctx.toast(`Спикер ${a + 1} объединён со «${into}»`);
      go.disabled = false;
    });
    chip.replaceWith(form);
    pick.focus();
  }

  /** Redraws the bar from a `get:studio_result` answer (null hides it). */
  function draw(res) {
    last = res;
    speakers = res?.diarized ? (res.speakers ?? []).map(Number) : [];
    names = res?.speaker_names ?? {};
    if (!speakers.length) {
      bar.hidden = true;
      replaceChildren(bar);
      return;
    }
    replaceChildren(bar, h('span', { class: 'st-muted', text: 'Спикеры:' }), speakers.map((n) => {
      const chip = h('span', { class: 'st-chip' }, h('span', { class: ['st-spk-dot', `st-spk-dot--${n % 6}`] }));
      chip.append(renamable(h('span', { class: 'st-chip__name', title: 'Переименовать — во всей расшифровке', text: speakerLabel(n, names) }), n));
      if (speakers.length >= 2) {
        chip.append(h('button', { class: 'st-chip__merge', type: 'button', title: 'Объединить с другим спикером', 'aria-label': 'Объединить с другим спикером', text: '⤳', on: { click: () => mergeForm(chip, n) } }));
      }
      return chip;
    }), h('div', { class: 'st-speakers__note st-muted', text: 'клик по имени — во всей расшифровке · ⤳ — объединить' }));
    bar.hidden = false;
  }

  return { draw, renamable, names: () => names };
}
