// overlay.js: the overlay page. It only listens: each `state` push redraws the pill, each
// `level` push resizes its wave; every other message is ignored. It never follows the theme.
//
// Debug parameters: stage=1 shows a mock editor behind the pill, demo=1 cycles the states with
// no connection, state=<name> shows that state at start, variant=A2 starts compact.
import { engineUrl, pageParams } from '../shared/engine_client.js';
import { connectOverlaySocket } from './overlay_socket.js';
import { PillController, runDemo } from './pill.js';

const params = pageParams();
if (params.get('stage') === '1') {
  document.body.classList.add('stage');
  document.getElementById('stage').hidden = false;
}

const pill = new PillController(document.getElementById('overlay-root'));
pill.set({ variant: params.get('variant') === 'A2' ? 'A2' : 'A', state: 'idle' });
const initial = params.get('state');
if (initial) pill.set({ state: initial });

if (params.get('demo') === '1') {
  runDemo(pill);
} else {
  connectOverlaySocket(engineUrl('overlay', params), {
    onMessage(msg) {
      if (msg?.type === 'state') pill.set({ state: msg.state, variant: msg.variant, label: msg.label });
      else if (msg?.type === 'level') pill.set({ level: msg.rms });
    },
  });
}

globalThis.__pill = pill;
