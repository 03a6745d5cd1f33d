// main.js: the main page's frame: engine client, theme and title bar.
import { startPage } from '../shared/page.js';

export const { client, params } = startPage('main');
