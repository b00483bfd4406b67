// The remote file manager over the agent's "fs" channel: the machine's roots, a folder's
// listing, downloads (a folder arrives as one zip), uploads in 16 KiB pieces held back while the
// channel's buffer is above 4 MiB, new folder, rename, delete and cancel, with the progress of
// the transfer from its byte counts. `state` is kept in `window.tech.fsm` for the tests.
const CHUNK = 16384;
const LIMIT = 4 << 20;

async function sha256(blob) {
  const digest = await crypto.subtle.digest('SHA-256', await blob.arrayBuffer());
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export function makeFileManager(channel, $) {
  let nextId = 1;
  const waiting = new Map(); // id -> resolve of the next reply
  let download = null; // {id, name, size, got, parts, resolve}
  let upload = null; // {id, name, size, sent}

  const state = {
    replies: [], // every reply, in order
    downloads: [], // {name, size, got, sha256, ok, skipped, error, blob}
    roots: [],
    path: '',
    parent: '',
    entries: [],
    progress: '',
    request,
    loadRoots,
    list,
    get,
    put,
    mkdir: (path, name) => request('mkdir', { path, name }),
    rename: (path, name) => request('rename', { path, name }),
    remove: (path) => request('delete', { path }),
    cancel,
    // The bytes of a finished download, as base64 (small ones, for the tests).
    base64: async (i) => {
      const buf = new Uint8Array(await state.downloads[i].blob.arrayBuffer());
      let s = '';
      for (let k = 0; k < buf.length; k += 0x8000) s += String.fromCharCode(...buf.subarray(k, k + 0x8000));
      return btoa(s);
    },
  };

  const el = (id) => $(id);
  const progress = (text) => {
    state.progress = text;
    if (el('fs-progress')) el('fs-progress').textContent = text;
  };
  const percent = (got, size) => (size > 0 ? ` (${Math.floor((got * 100) / size)} %)` : '');

  function send(obj) {
    const ch = channel();
    if (!ch || ch.readyState !== 'open') throw new Error('no hay canal de archivos');
    ch.send(JSON.stringify(obj));
  }

  // One request; resolves with its (first) reply.
  function request(op, fields = {}) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      waiting.set(id, resolve);
      try {
        send({ op, id, ...fields });
      } catch (err) {
        waiting.delete(id);
        reject(err);
      }
    });
  }

  function onMessage(data) {
    if (typeof data !== 'string') {
      if (!download) return;
      download.parts.push(data);
      download.got += data.byteLength;
      const total = download.size >= 0 ? ` de ${download.size}` : '';
      progress(`descargando ${download.name}: ${download.got}${total} bytes${percent(download.got, download.size)}`);
      return;
    }
    let m;
    try {
      m = JSON.parse(data);
    } catch {
      return;
    }
    state.replies.push(m);
    if (download && m.id === download.id && (m.end || m.start)) return onDownloadReply(m);
    const resolve = waiting.get(m.id);
    if (resolve) {
      waiting.delete(m.id);
      resolve(m);
    }
  }

  async function onDownloadReply(m) {
    const d = download;
    if (m.start) {
      d.name = m.name;
      d.size = m.size;
      return;
    }
    download = null;
    const blob = new Blob(d.parts);
    const rec = { name: d.name, size: d.size, got: d.got, ok: m.ok, error: m.error ?? '', skipped: m.skipped ?? 0, blob, sha256: await sha256(blob) };
    state.downloads.push(rec);
    progress(m.ok ? `descargado ${d.name} (${d.got} bytes${rec.skipped ? `, ${rec.skipped} omitidos` : ''})` : `descarga fallida: ${m.error}`);
    if (m.ok && el('fs-saved')) {
      const li = document.createElement('li');
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = d.name;
      a.textContent = `${d.name} (${d.got} bytes)`;
      li.append(a);
      el('fs-saved').append(li);
    }
    d.resolve({ ...rec, index: state.downloads.length - 1 });
  }

  // Resolves with the finished download's record ({ok: false, error} when refused or failed).
  function get(path) {
    if (download) return Promise.resolve({ ok: false, error: 'ya hay una descarga en esta página' });
    const id = nextId++;
    return new Promise((resolve) => {
      download = { id, name: path, size: -1, got: 0, parts: [], resolve };
      // A refusal before the start has no `end`: it is taken as the end here.
      waiting.set(id, (m) => {
        if (download?.id === id) {
          download = null;
          progress(`descarga rechazada: ${m.error}`);
          resolve({ ok: false, error: m.error });
        }
      });
      try {
        send({ op: 'get', id, path });
      } catch (err) {
        download = null;
        resolve({ ok: false, error: err.message });
      }
    });
  }

  // Uploads `blob` as `name` into the folder `path`; resolves with the "putend" reply (or the
  // refusal of the "put").
  async function put(path, name, blob) {
    const ready = await request('put', { path, name, size: blob.size });
    if (!ready.ok) return ready;
    const ch = channel();
    ch.bufferedAmountLowThreshold = 1 << 20;
    // A channel that closes while full never fires 'bufferedamountlow': wait for either.
    const low = () =>
      new Promise((r) => {
        ch.addEventListener('bufferedamountlow', r, { once: true });
        ch.addEventListener('close', r, { once: true });
      });
    upload = { id: ready.id, name, size: blob.size, sent: 0 };
    const mine = upload;
    const step = 1 << 20;
    for (let off = 0; off < blob.size && upload === mine; off += step) {
      const piece = new Uint8Array(await blob.slice(off, off + step).arrayBuffer());
      for (let k = 0; k < piece.length && upload === mine; k += CHUNK) {
        if (ch.bufferedAmount > LIMIT) await low();
        if (ch.readyState !== 'open') return { ok: false, error: 'conexión cerrada' };
        ch.send(piece.subarray(k, k + CHUNK));
        mine.sent += Math.min(CHUNK, piece.length - k);
      }
      progress(`subiendo ${name}: ${mine.sent} de ${blob.size} bytes${percent(mine.sent, blob.size)}`);
    }
    if (upload !== mine) return { ok: false, error: 'cancelado' };
    upload = null;
    const end = await request('putend');
    progress(end.ok ? `subido ${end.name}` : `subida fallida: ${end.error}`);
    return end;
  }

  function cancel() {
    upload = null;
    try {
      send({ op: 'cancel', id: nextId++ });
    } catch {
      // no channel: nothing runs
    }
  }

  // ---- the panel ----------------------------------------------------------------------------

  async function loadRoots() {
    const r = await request('roots');
    state.roots = r.roots ?? [];
    const box = el('fs-roots');
    if (box) {
      box.replaceChildren();
      for (const root of state.roots) {
        const b = document.createElement('button');
        b.type = 'button';
        b.textContent = root.label ? `${root.name} (${root.label})` : root.name;
        b.onclick = () => list(root.path);
        box.append(b);
      }
    }
    return r;
  }

  async function list(path) {
    const r = await request('list', { path });
    if (!r.ok) {
      progress(`no se puede abrir ${path}: ${r.error}`);
      return r;
    }
    state.path = r.path;
    state.parent = r.parent;
    state.entries = r.entries;
    draw(r);
    return r;
  }

  const button = (text, onclick) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.onclick = onclick;
    return b;
  };
  const reload = () => list(state.path);
  const after = (p) => p.then((r) => {
    if (!r.ok) progress(`error: ${r.error}`);
    return reload();
  });

  function draw(r) {
    if (el('fs-path')) el('fs-path').textContent = r.path + (r.truncated ? ' (lista cortada)' : '');
    const box = el('fs-entries');
    if (!box) return;
    box.replaceChildren();
    for (const e of r.entries) {
      const li = document.createElement('li');
      const name = e.dir ? button(`📁 ${e.name}`, () => list(e.path)) : document.createTextNode(`${e.name} (${e.size} bytes) `);
      li.append(name, button('Descargar', () => get(e.path)),
        button('Renombrar', () => {
          const n = prompt('Nuevo nombre', e.name);
          if (n) after(state.rename(e.path, n));
        }),
        button('Borrar', () => {
          if (confirm(`¿Borrar ${e.path}?`)) after(state.remove(e.path));
        }));
      if (e.hidden) li.style.opacity = '0.6';
      box.append(li);
    }
  }

  if (el('fs-up')) el('fs-up').onclick = () => state.parent && list(state.parent);
  if (el('fs-load')) el('fs-load').onclick = () => loadRoots();
  if (el('fs-cancel')) el('fs-cancel').onclick = () => cancel();
  if (el('fs-mkdir-form')) {
    el('fs-mkdir-form').onsubmit = (e) => {
      e.preventDefault();
      if (state.path) after(state.mkdir(state.path, el('fs-mkdir-name').value));
    };
  }
  if (el('fs-upload')) {
    el('fs-upload').onchange = async (e) => {
      for (const f of e.target.files) {
        if (!state.path) break;
        const r = await put(state.path, f.name, f);
        state.uploads = [...(state.uploads ?? []), r];
      }
      e.target.value = '';
      reload();
    };
  }

  return { state, onMessage };
}
