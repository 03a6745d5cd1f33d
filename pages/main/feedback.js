// feedback.js: the feedback dialog ("Обратная связь"). A reply that says the feedback was kept
// locally names where, and says that the engine put its text on the clipboard; a reply that
// kept nothing leaves the dialog open with the user's text.
import { byId, clickOnKeys } from '../shared/dom.js';
import { Modal } from '../shared/modal.js';
import { feedbackOutcome } from './model.js';

/** @param page the main page's state: client, toast */
export function createFeedback(page) {
  const { client, toast } = page;
  const modal = new Modal(byId('feedback'));
  const text = byId('feedback-text');
  const diag = byId('feedback-diag');
  const kinds = [...byId('feedback-kinds').querySelectorAll('[data-kind]')];
  let kind = 'idea';

  for (const opt of kinds) {
    opt.addEventListener('click', () => {
      kind = opt.dataset.kind;
      for (const o of kinds) o.setAttribute('aria-checked', String(o === opt));
    });
    clickOnKeys(opt);
  }

  byId('feedback-cancel').addEventListener('click', () => modal.close());

  byId('feedback-send').addEventListener('click', async () => {
    const body = text.value.trim();
    if (!body) {
      text.focus();
      return;
    }
    let reply;
    try {
      reply = await client.cmd('send_feedback', { kind, text: body, with_diag: diag.checked });
    } catch {
      toast('не удалось отправить отзыв');
      return;
    }
    const result = feedbackOutcome(reply);
    toast(result.text);
    if (result.keep) return;
    text.value = '';
    diag.checked = false;
    modal.close();
  });

  return { open: () => modal.open(text) };
}
