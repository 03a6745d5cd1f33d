// main.js: the main page: dashboard, activity and history sections, banners and dialogs, over
// one engine client at the label "main".
import { byId, h } from '../shared/dom.js';
import { startPage } from '../shared/page.js';
import { appVersion, inShell } from '../shared/shell.js';
import { createToast } from '../shared/toast.js';
import { createBanners } from './banners.js';
import { createDashboard } from './dashboard.js';
import { createFeedback } from './feedback.js';
import { createFeed } from './history.js';

const LOGO_BARS = [0.4, 0.72, 1, 0.62, 0.88, 0.5, 0.96];

function drawLogo() {
  byId('logo-bars').replaceChildren(
    ...LOGO_BARS.map((f) => h('i', { class: 'logo__bar', style: { height: `${Math.max(5, f * 20)}px` } })),
  );
}

drawLogo();
const { client } = startPage('main');
const page = {
  client,
  toast: createToast(byId('toast'), { durationMs: 2200 }),
  overview: null,
  overviewLoaded: false,
  lastMilestone: null,
  section: 'overview',
  loadOverview: () => {},
  onOverviewLoaded: () => {},
  onEnterHistory: () => {},
};

const banners = createBanners(page);
const feed = createFeed(page);
const dashboard = createDashboard(page);
const feedback = createFeedback(page);
page.loadOverview = dashboard.loadOverview;
page.onOverviewLoaded = banners.closeEngineDown;
page.onEnterHistory = feed.load;

byId('feedback-link').addEventListener('click', () => feedback.open());

client
  .onReady(() => {
    dashboard.loadOverview();
    banners.loadStatuses();
  })
  .onUpdate(banners.onEngineUpdate)
  .onRuntime((status) => {
    banners.onRuntime(status);
    if (status?.asr_ready === true || status?.asr_failed === true) dashboard.loadOverview();
  })
  .onHistory(feed.onPush);

dashboard.loadOverview();
banners.loadStatuses();
if (inShell()) banners.queueNativeCheck();
banners.startEngineDownTimer();
if (inShell()) appVersion().then(dashboard.setAppVersion);
window.addEventListener('focus', () => dashboard.loadOverview());
