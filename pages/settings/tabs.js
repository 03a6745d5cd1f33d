// tabs.js: the settings tabs in navigation order. A tab either builds its cards from the
// snapshot (`build`, then `after` once they are in place) or fetches its own data and renders
// itself into the body (`selfRendered`).
import { buildDictation, buildGeneral, fillMicrophones } from './tab_basic.js';

export const TABS = [
  { id: 'general', label: 'Основное', build: buildGeneral },
  {
    id: 'dictation', label: 'Диктовка', build: buildDictation,
    after: (page) => {
      fillMicrophones(page);
      page.startMic();
    },
  },
  { id: 'cleanup', label: 'Чистка', build: () => [] },
  { id: 'transforms', label: 'Трансформы', build: () => [] },
  { id: 'snippets', label: 'Сниппеты', build: () => [] },
  { id: 'glossary', label: 'Глоссарий', build: () => [] },
  { id: 'data', label: 'Данные и приватность', build: () => [] },
  { id: 'about', label: 'О программе', build: () => [] },
];
