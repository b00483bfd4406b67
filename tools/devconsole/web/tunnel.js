// The tunnel panel: opens "tcp:<port>" channels to services on the machine's loopback address and
// shows how each one stands. The real technician application bridges such a channel to a local
// socket; here the channel itself is handed to the tests (`tech.tunnelPanel`).
const $ = (id) => document.getElementById(id);

export function setupTunnels(tech, getPc) {
  const latest = new Map(); // label -> the newest channel of that label
  const list = $('tunnel-list');

  function show(li, label, text) {
    li.textContent = `${label}: ${text}`;
  }

  function open(port) {
    const pc = getPc();
    if (!pc) throw new Error('no hay conexión con el equipo');
    const ch = pc.createDataChannel(`tcp:${port}`);
    ch.binaryType = 'arraybuffer';
    latest.set(ch.label, ch);
    const li = document.createElement('li');
    list?.append(li);
    let answered = false;
    let bytes = 0;
    show(li, ch.label, 'abriendo…');
    ch.addEventListener('message', (e) => {
      if (!answered && typeof e.data === 'string') {
        answered = true;
        show(li, ch.label, e.data === 'OK' ? 'abierto' : e.data.replace(/^ERR /, 'rechazado: '));
        return;
      }
      bytes += typeof e.data === 'string' ? e.data.length : e.data.byteLength;
      show(li, ch.label, `abierto, ${bytes} bytes recibidos`);
    });
    ch.addEventListener('close', () => show(li, ch.label, answered ? `cerrado (${bytes} bytes recibidos)` : 'cerrado'));
    return ch;
  }

  tech.tunnelPanel = { open, channel: (port) => latest.get(`tcp:${port}`) ?? null };

  $('tunnel-form')?.addEventListener('submit', (e) => {
    e.preventDefault();
    const port = $('tunnel-port').value.trim();
    if (!port) return;
    try {
      open(port);
    } catch (err) {
      const li = document.createElement('li');
      li.textContent = `tcp:${port}: ${err.message}`;
      list?.append(li);
    }
  });
}
