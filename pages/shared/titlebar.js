// titlebar.js: the pages' own title bar (the windows have no system frame). The bar carries
// data-drag-region, so the shell's bridge moves the window when it is pressed; its "—"
// minimises and its "✕" closes the window, which the shell turns into hiding. Outside the
// shell the buttons do nothing.
import { ownWindow } from './shell.js';

/** Wires the buttons with data-window="minimize" or data-window="close" inside `el`. */
export function mountTitleBar(el) {
  for (const button of el.querySelectorAll('[data-window]')) {
    button.addEventListener('click', () => ownWindow(button.dataset.window));
  }
}
