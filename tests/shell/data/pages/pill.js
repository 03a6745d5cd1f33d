// Tells the test, through the bridge, that the pill has been laid out and drawn.
window.addEventListener('load', () => {
  requestAnimationFrame(() => requestAnimationFrame(() => {
    window.quillory.call('event.emit', { event: 'probe-result', payload: { pill: true } });
  }));
});
