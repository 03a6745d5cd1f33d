// modal.js: opening and closing the shared modal (`ql-modal` with `ql-modal__backdrop` and
// `ql-modal__card`). The markup is the page's; this module adds the behaviour: an open modal
// has `is-open`, optionally closes on Escape and on a click beside its card, and gives the
// focus back to where it was when it closes.

export class Modal {
  /**
   * @param {HTMLElement} el the `ql-modal` element
   * @param {{dismissible?: boolean, onDismiss?: () => void}} options dismissible: Escape and a
   *   click on the backdrop close it (onDismiss is called then)
   */
  constructor(el, { dismissible = true, onDismiss = null } = {}) {
    this.el = el;
    this.dismissible = dismissible;
    this.onDismiss = onDismiss;
    this._returnFocus = null;
    this._onKey = (event) => {
      if (event.key === 'Escape' && this.isOpen && this.dismissible) {
        event.preventDefault();
        this.dismiss();
      }
    };
    el.addEventListener('click', (event) => {
      if (this.dismissible && event.target.classList.contains('ql-modal__backdrop')) this.dismiss();
    });
  }

  get isOpen() {
    return this.el.classList.contains('is-open');
  }

  /** Opens the modal and focuses `focus` (an element inside it) when given. */
  open(focus = null) {
    if (!this.isOpen) {
      this._returnFocus = document.activeElement;
      this.el.classList.add('is-open');
      this.el.setAttribute('aria-hidden', 'false');
      document.addEventListener('keydown', this._onKey);
    }
    if (focus) focus.focus();
  }

  close() {
    if (!this.isOpen) return;
    this.el.classList.remove('is-open');
    this.el.setAttribute('aria-hidden', 'true');
    document.removeEventListener('keydown', this._onKey);
    const back = this._returnFocus;
    this._returnFocus = null;
    if (back && typeof back.focus === 'function' && document.contains(back)) back.focus();
  }

  dismiss() {
    this.close();
    if (this.onDismiss) this.onDismiss();
  }
}
