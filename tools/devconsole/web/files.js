// Whole files over the agent's "files" channel: a file the technician sends to the user (16 KiB
// pieces, held back while the channel's buffer is above 4 MiB) and the files the user sends to
// the technician (kept, offered as a download, and hashed for the tests).
const CHUNK = 16384;
const LIMIT = 4 << 20;

const ctl = (t, id, name = '', size = 0, msg = '') => JSON.stringify({ t, id, name, size, msg });

async function sha256(blob) {
  const digest = await crypto.subtle.digest('SHA-256', await blob.arrayBuffer());
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export function makeFiles(channel, $) {
  const state = {
    replies: [], // "saved" and "error" of the agent, in order
    received: [], // {id, name, size, got, sha256, ok}
    sent: [], // {id, name, size, sent}
    incoming: null,
    sink: false, // count incoming bytes without keeping them (throughput runs)
    sendToUser,
    sendGenerated,
    cancel,
    drop: (id) => channel()?.readyState === 'open' && channel().send(ctl('cancel', id)),
  };

  const show = (text) => {
    const el = $('files-status');
    if (el) el.textContent = text;
  };

  async function finish(inc) {
    if (state.sink) {
      state.received.push({ id: inc.id, name: inc.name, size: inc.size, got: inc.got, ok: inc.got === inc.size, sha256: '' });
      return;
    }
    const blob = new Blob(inc.parts);
    inc.parts = null;
    const rec = { id: inc.id, name: inc.name, size: inc.size, got: inc.got, ok: inc.got === inc.size, sha256: await sha256(blob) };
    state.received.push(rec);
    show(`recibido ${rec.name} (${rec.got} bytes)`);
    const list = $('files-received');
    if (list) {
      const li = document.createElement('li');
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = rec.name;
      a.textContent = `${rec.name} (${rec.got} bytes)`;
      li.append(a);
      list.append(li);
    }
  }

  function onMessage(data) {
    if (typeof data !== 'string') {
      const inc = state.incoming;
      if (!inc) return;
      if (!state.sink) inc.parts.push(data);
      inc.got += data.byteLength;
      if (inc.size > 0 && performance.now() - inc.shown > 500) {
        inc.shown = performance.now();
        show(`recibiendo ${inc.name}: ${Math.floor((inc.got * 100) / inc.size)} %`);
      }
      return;
    }
    let m;
    try {
      m = JSON.parse(data);
    } catch {
      return;
    }
    if (m.t === 'start') {
      state.incoming = { id: m.id, name: m.name, size: m.size, got: 0, parts: [], shown: 0 };
      show(`recibiendo ${m.name}`);
    } else if (m.t === 'end' && state.incoming?.id === m.id) {
      const inc = state.incoming;
      state.incoming = null;
      state.pending = finish(inc);
    } else if (m.t === 'saved' || m.t === 'error') {
      state.replies.push(m);
      show(m.t === 'saved' ? `guardado en el equipo como ${m.name}` : `el equipo no lo ha guardado: ${m.msg}`);
    }
  }

  // A channel that closes while full never fires 'bufferedamountlow': wait for either.
  const roomOrClose = (ch) =>
    new Promise((r) => {
      ch.addEventListener('bufferedamountlow', r, { once: true });
      ch.addEventListener('close', r, { once: true });
    });

  // Sends `data` (a Blob or bytes) under `name`; resolves once every byte is handed to the
  // channel, with the transfer's id. `announce` overrides the size announced (tests).
  async function sendToUser(name, data, { id, announce } = {}) {
    const ch = channel();
    if (!ch || ch.readyState !== 'open') throw new Error('el canal de archivos no está abierto');
    const blob = data instanceof Blob ? data : new Blob([data]);
    id = id ?? crypto.randomUUID();
    const rec = { id, name, size: blob.size, sent: 0 };
    state.sent.push(rec);
    ch.bufferedAmountLowThreshold = 1 << 20;
    ch.send(ctl('start', id, name, announce ?? blob.size));
    const step = 1 << 20;
    for (let off = 0; off < blob.size; off += step) {
      const piece = new Uint8Array(await blob.slice(off, off + step).arrayBuffer());
      for (let i = 0; i < piece.length; i += CHUNK) {
        while (ch.bufferedAmount > LIMIT) {
          if (ch.readyState !== 'open') throw new Error('conexión cerrada');
          await roomOrClose(ch);
        }
        ch.send(piece.subarray(i, i + CHUNK));
        rec.sent += Math.min(CHUNK, piece.length - i);
      }
      show(`enviando ${name}: ${Math.floor((rec.sent * 100) / Math.max(1, blob.size))} %`);
    }
    ch.send(ctl('end', id));
    return id;
  }

  // `size` bytes made up as they go (nothing held but one piece), for throughput runs.
  async function sendGenerated(name, size) {
    const ch = channel();
    if (!ch || ch.readyState !== 'open') throw new Error('el canal de archivos no está abierto');
    const id = crypto.randomUUID();
    ch.bufferedAmountLowThreshold = 1 << 20;
    ch.send(ctl('start', id, name, size));
    const piece = new Uint8Array(CHUNK);
    crypto.getRandomValues(piece);
    for (let off = 0; off < size; off += CHUNK) {
      while (ch.bufferedAmount > LIMIT) {
        if (ch.readyState !== 'open') throw new Error('conexión cerrada');
        await roomOrClose(ch);
      }
      piece[0] = off & 0xff;
      ch.send(piece.subarray(0, Math.min(CHUNK, size - off)));
    }
    ch.send(ctl('end', id));
    return id;
  }

  function cancel(id = '') {
    const ch = channel();
    if (ch?.readyState === 'open') ch.send(ctl('cancel', id));
  }

  const input = $('files-pick');
  const button = $('files-send');
  if (input && button) {
    button.onclick = async () => {
      for (const f of input.files ?? []) {
        try {
          await sendToUser(f.name, f);
        } catch (err) {
          show(String(err.message ?? err));
        }
      }
    };
  }
  const stop = $('files-cancel');
  if (stop) stop.onclick = () => cancel(state.incoming?.id ?? '');

  return { state, onMessage };
}
