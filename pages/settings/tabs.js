// tabs.js: the settings tabs in navigation order. A tab either builds its cards from the
// snapshot (`build`, then `after` once they are in place) or fetches its own data and renders
// itself into the body (`selfRendered`).
import { buildDictation, buildGeneral, fillMicrophones } from './tab_basic.js';
import { buildAbout, buildData } from './tab_data.js';
import { buildCleanup, fillLlmModels, glossaryTab, snippetsTab, transformsTab } from './tab_lists.js';

export const TABS = [
  { id: 'general', label: 'Основное', build: buildGeneral },
  {
    id: 'dictation', label: 'Диктовка', build: buildDictation,
    after: (page) => {
      fillMicrophones(page);
      page.startMic();
    },
  },
  { id: 'cleanup', label: 'Чистка', build: buildCleanup, after: fillLlmModels },
  { id: 'transforms', label: 'Трансформы', selfRendered: true, render: transformsTab.render },
  { id: 'snippets', label: 'Сниппеты', selfRendered: true, render: snippetsTab.render },
  { id: 'glossary', label: 'Глоссарий', selfRendered: true, render: glossaryTab.render },
  { id: 'data', label: 'Данные и приватность', build: buildData },
  { id: 'about', label: 'О программе', build: buildAbout },
];
