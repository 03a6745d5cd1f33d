// page.js: the start shared by every page with an engine client: the client on the page's
// window label, the theme (a `theme` parameter forces it, else the engine's is followed) and
// the title bar. The overlay page does not use it (it only listens, through its own connection).
import { EngineClient, engineUrl, pageParams } from './engine_client.js';
import { startTheme } from './theme.js';
import { mountTitleBar } from './titlebar.js';

/** Starts the page `label`; returns {client, params}. */
export function startPage(label) {
  const params = pageParams();
  const client = new EngineClient(engineUrl(label, params));
  startTheme(client, params);
  const bar = document.querySelector('.ql-titlebar');
  if (bar) mountTitleBar(bar);
  return { client, params };
}
