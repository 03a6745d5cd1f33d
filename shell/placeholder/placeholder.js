// Stand-in for the page bundle: connects to the engine with the address and token the shell
// gave this window and shows the connection's state.
(() => {
  const params = new URLSearchParams(location.search);
  const ws = params.get('ws') || '127.0.0.1:8765';
  const token = params.get('token') || '';
  const page = document.body.dataset.page;
  const line = document.getElementById('engine');
  const show = (text, mod) => {
    line.textContent = text;
    line.className = line.className.replace(/ ?ph__engine--\w+/g, '') + (mod ? ` ph__engine--${mod}` : '');
    document.body.dataset.engine = mod || '';
  };
  const close = document.querySelector('.ph__close');
  if (close && window.quillory) close.addEventListener('click', () => window.quillory.window.current().close());
  // The page may load before the engine listens: it tries again each second, as the real
  // pages' client does.
  const connect = () => {
    let socket;
    try {
      socket = new WebSocket(`ws://${ws}/${page}?token=${encodeURIComponent(token)}`);
    } catch (e) {
      show(`ядро: ${e.message}`, 'down');
      return;
    }
    socket.addEventListener('message', (ev) => {
      let msg;
      try { msg = JSON.parse(ev.data); } catch { return; }
      if (msg.type === 'ready') show(`ядро: подключено (${ws})`, 'ready');
    });
    socket.addEventListener('close', (ev) => {
      show(`ядро: соединение закрыто (${ev.code})`, 'down');
      if (token) setTimeout(connect, 1000);
    });
  };
  connect();
})();
