// Tells the test, through the bridge, each time this page has loaded.
window.addEventListener('load', () => {
  window.quillory.call('event.emit', { event: 'page-loaded', payload: { label: window.__quilloryLabel } });
});
