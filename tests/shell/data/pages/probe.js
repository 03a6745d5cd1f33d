// Probes the content policy and the page bridge from inside a real page and reports the
// results through the bridge as the event "probe-result".
(async () => {
  const params = new URLSearchParams(location.search);
  const results = { violations: [] };
  document.addEventListener('securitypolicyviolation', (e) => {
    results.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  const settle = (p) => p.then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, error: String(e && e.message || e) }));
  results.fetchOutside = await settle(fetch(`http://127.0.0.2:${params.get('http')}/outside`).then((r) => r.status));
  results.fetchSelf = await settle(fetch('/probe.js').then((r) => r.status));
  results.socket = await new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${params.get('ws')}/main?token=t`);
    ws.onopen = () => resolve('open');
    ws.onerror = () => resolve('error');
    ws.onclose = () => resolve('closed');
    setTimeout(() => resolve('timeout'), 3000);
  });
  results.denied = await settle(window.quillory.call('window.set_position', { x: 0, y: 0 }));
  results.version = await settle(window.quillory.app.getVersion());
  results.current = window.quillory.window.current().label;
  results.inlineRan = window.inlineRan === true;
  await new Promise((r) => setTimeout(r, 200));  // let late violation reports arrive
  await window.quillory.event.emit('probe-result', results);
})();
