// dom.js: building elements by hand.
//
// `h()` creates elements through the DOM, so a text from the engine becomes a text node and
// never markup. Where markup is unavoidable, `escapeHtml()` escapes every text before it goes in.

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

/** The text with &, <, >, " and ' escaped for markup (attribute values included). */
export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

/**
 * h(tag, props, ...children): an element. `props` keys:
 *   class   a class name text (or an array, falsy entries skipped)
 *   style   an object of style properties ("--custom" names allowed) or a text
 *   dataset an object of data-* values
 *   on      an object of event listeners ({click: fn})
 *   text    the element's text
 *   any other key: an attribute (true gives an empty attribute; false, null and undefined none)
 * Children: elements, texts (added as text nodes), arrays of them; null/false are skipped.
 */
export function h(tag, props = null, ...children) {
  const el = document.createElement(tag);
  if (props) {
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'class') {
        el.className = Array.isArray(value) ? value.filter(Boolean).join(' ') : value;
      } else if (key === 'style') {
        if (typeof value === 'string') el.style.cssText = value;
        else for (const [p, v] of Object.entries(value)) el.style.setProperty(p, v);
      } else if (key === 'dataset') {
        Object.assign(el.dataset, value);
      } else if (key === 'on') {
        for (const [type, fn] of Object.entries(value)) el.addEventListener(type, fn);
      } else if (key === 'text') {
        el.textContent = String(value);
      } else {
        el.setAttribute(key, value === true ? '' : String(value));
      }
    }
  }
  append(el, children);
  return el;
}

/** Appends children (elements, texts, nested arrays; null and false skipped). */
export function append(parent, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(parent, child);
    else parent.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return parent;
}

/** Replaces all children of `el`. */
export function replaceChildren(el, ...children) {
  el.replaceChildren();
  return append(el, children);
}

/** document.getElementById that fails loudly on a missing element (a page template fault). */
export function byId(id) {
  const el = document.getElementById(id);
  if (!el) throw new Error(`element #${id} missing`);
  return el;
}

/** Makes Enter and Space act as a click on a focused button-like element that is not a button. */
export function clickOnKeys(el) {
  el.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    if (el instanceof HTMLButtonElement) return;
    event.preventDefault();
    el.click();
  });
}
