// protocol.js: the studio's AI meeting protocol: asking for it, its progress and result from
// the `studio_summary` pushes, and saving it as Markdown or text.
import { byId, h, replaceChildren } from '../shared/dom.js';
import { decimalComma } from '../shared/format.js';
import { protocolSections } from './studio_rules.js';

/** `ctx`: {client, toast}. */
export function createProtocol(ctx) {
  const section = byId('st-summary');
  const button = byId('st-sum-btn');
  const actions = byId('st-sum-actions');
  const prog = byId('st-sum-prog');
  const body = byId('st-sum-body');

  function showProgress(pct) {
    prog.hidden = false;
    byId('st-sum-prog-pct').textContent = `${decimalComma(pct)}%`;
    actions.hidden = true;
    replaceChildren(body);
    button.disabled = true;
  }

  /** Renders a protocol state: a `studio_summary` push or the refused start. */
  function render(s) {
    if (!s || !s.state || s.state === 'idle') return;
    section.hidden = false;
    button.classList.add('is-on');
    switch (s.state) {
      case 'summarizing':
        showProgress(s.pct ?? 0);
        break;
      case 'done': {
        prog.hidden = true;
        button.disabled = false;
        const parts = protocolSections(s);
        replaceChildren(body, parts.length ? parts.map((p) => h('section', { class: 'st-sum-part' },
          h('div', { class: 'st-sum-part__title', text: p.title }),
          p.paragraph ? h('p', { class: 'st-sum-part__text', text: p.paragraph }) : h('ul', { class: 'st-sum-part__list' }, p.items.map((t) => h('li', { text: t })))))
          : [h('div', { class: 'st-muted', text: 'пусто' })]);
        actions.hidden = false;
        break;
      }
      case 'error':
        prog.hidden = true;
        actions.hidden = true;
        button.disabled = false;
        replaceChildren(body, h('div', { class: 'st-muted', text: `⚠ ${s.error || 'не удалось построить протокол'}` }));
        break;
      default:
    }
  }

  /** Hides the section, the button off and usable: a new result or a selection. */
  function reset() {
    section.hidden = true;
    button.classList.remove('is-on');
    button.disabled = false;
  }

  async function start() {
    section.hidden = false;
    button.classList.add('is-on');
    showProgress(0);
    let r;
    try {
      r = await ctx.client.cmd('studio_summarize', {});
    } catch (err) {
      render({ state: 'error', error: err instanceof Error ? err.message : String(err) });
      return;
    }
    if (!r?.ok) render({ state: 'error', error: r?.error });
  }

  button.addEventListener('click', start);
  return { render, reset };
}
