// The machine's inventory ("sysinfo") and its live network throughput ("netwatch" on, answered
// by a "net" message every second). While the live view is on, the request is renewed every
// 20 s, since one request keeps the figures coming for 30 s. The chart shows the last 30 s of
// received and sent bytes per second, summed over the interfaces.
const SPAN_MS = 30000;
const RENEW_MS = 20000;

const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
export function bytes(n) {
  let v = Number(n) || 0;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    ++i;
  }
  return `${v.toFixed(i === 0 ? 0 : 1)} ${units[i]}`;
}
const bits = (n) => (n >= 1e9 ? `${n / 1e9} Gb/s` : n >= 1e6 ? `${n / 1e6} Mb/s` : n ? `${n} b/s` : '');

export function setupInventory(tech, sendInput) {
  const $ = (id) => document.getElementById(id);
  const samples = []; // {at, rx, tx}
  let renew = null;
  tech.sysinfo = null; // the last "sysinfo" message
  tech.net = []; // every "net" message
  tech.askSysinfo = () => sendInput({ t: 'sysinfo' });
  tech.watchNet = (on) => {
    clearInterval(renew);
    renew = null;
    if (on) renew = setInterval(() => sendInput({ t: 'netwatch', on: true }), RENEW_MS);
    if ($('inv-watch')) $('inv-watch').textContent = on ? 'Parar la red en directo' : 'Red en directo';
    return sendInput({ t: 'netwatch', on });
  };
  $('inv-ask')?.addEventListener('click', () => tech.askSysinfo());
  $('inv-watch')?.addEventListener('click', () => tech.watchNet(renew === null));

  function show(m) {
    const box = $('inventory');
    if (!box) return;
    const i = m.info ?? {};
    const rows = [
      ['Equipo', `${i.host ?? ''}${i.domain ? ` (${i.inDomain ? 'dominio' : 'grupo'} ${i.domain})` : ''}`],
      ['Sistema', i.os],
      ['Procesador', i.cpu],
      ['Memoria', `${bytes(i.ram)}${i.ramType ? ` ${i.ramType}` : ''}`],
      ...(i.volumes ?? []).map((v) => [`Volumen ${v.mount}`, `${v.label ? `${v.label}, ` : ''}${v.fs}, ${bytes(v.free)} libres de ${bytes(v.total)}`]),
      ...(i.disks ?? []).map((d) => ['Disco', `${d.model} ${[d.media, d.bus].filter(Boolean).join(' ')} ${bytes(d.size)}`]),
      ...(i.gpus ?? []).map((g) => ['Gráfica', `${g.name} (${g.kind}${g.memory ? `, ${bytes(g.memory)}` : ''}${g.memType ? `, ${g.memType}` : ''})`]),
      ...(i.nets ?? []).map((n) => [n.wireless ? 'Wi-Fi' : 'Red', `${n.name} ${(n.ips ?? []).join(', ')} ${bits(n.speed)}`]),
      ['IP pública', m.publicIp || '—'],
    ];
    const table = document.createElement('table');
    for (const [k, v] of rows) {
      const tr = table.insertRow();
      tr.insertCell().textContent = k;
      tr.insertCell().textContent = v ?? '';
    }
    box.replaceChildren(table);
  }

  function draw() {
    const c = $('netchart');
    if (!c) return;
    const g = c.getContext('2d');
    g.clearRect(0, 0, c.width, c.height);
    const now = Date.now();
    const max = Math.max(1024, ...samples.map((s) => Math.max(s.rx, s.tx)));
    const line = (key, colour) => {
      g.strokeStyle = colour;
      g.beginPath();
      samples.forEach((s, k) => {
        const x = c.width - ((now - s.at) / SPAN_MS) * c.width;
        const y = c.height - 12 - (s[key] / max) * (c.height - 16);
        if (k === 0) g.moveTo(x, y);
        else g.lineTo(x, y);
      });
      g.stroke();
    };
    line('rx', '#1b7f3b');
    line('tx', '#b3261e');
    g.fillStyle = '#333';
    g.font = '10px sans-serif';
    const last = samples.at(-1);
    g.fillText(`máx. ${bytes(max)}/s · recibe ${bytes(last?.rx ?? 0)}/s · envía ${bytes(last?.tx ?? 0)}/s`, 2, c.height - 2);
  }

  return {
    onMessage(m) {
      if (m.t === 'sysinfo') {
        tech.sysinfo = m;
        show(m);
      } else if (m.t === 'net') {
        tech.net.push(m);
        const nets = Array.isArray(m.nets) ? m.nets : [];
        const at = Date.now();
        samples.push({
          at,
          rx: nets.reduce((a, n) => a + (Number(n.rx) || 0), 0),
          tx: nets.reduce((a, n) => a + (Number(n.tx) || 0), 0),
        });
        while (samples.length && at - samples[0].at > SPAN_MS) samples.shift();
        draw();
      }
    },
    // A new peer: the agent's watcher ended with the old one.
    reset() {
      clearInterval(renew);
      renew = null;
      if ($('inv-watch')) $('inv-watch').textContent = 'Red en directo';
    },
  };
}
