// Tells the test, through the bridge, when this page is shown and when it is left, and whether
// WebKit kept the page it left in memory (a suspended copy for the back button).
const tell = (event, payload) => window.quillory.call('event.emit', { event, payload });
window.addEventListener('pageshow', (e) => tell('shown', { address: location.search, restored: e.persisted }));
window.addEventListener('pagehide', (e) => tell('left', { address: location.search, kept: e.persisted }));
