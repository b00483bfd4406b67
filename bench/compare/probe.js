// Measurement hooks loaded into both viewer pages (the agent's technician page and the noVNC
// page) before their own scripts (after framecode.js, the frame code's reader), so both are measured the same way, from the outside:
//   - bytes received: every data channel of every RTCPeerConnection, every WebSocket;
//   - pictures shown: the frame code the workload paints in the top-right corner, read from the
//     viewer's canvas on every animation frame;
//   - input-to-photon: a key sent by the viewer, the time until the marker square flips.
// The runner sets `__bench.canvas` (a function returning the viewer's canvas) and
// `__bench.sendKey(down)` (how this viewer sends the key) once the viewer is connected.
(() => {
  const B = {
    canvas: () => null,
    sendKey: null,
    pcs: [],
    dcBytes: 0,
    dcMessages: 0,
    wsBytes: 0,
    wsMessages: 0,
    // frame code reading, always on; `begin` resets the counts
    last: -1,
    frames: 0,
    advance: 0, // sum of code steps between shown pictures: pictures painted meanwhile
    invalid: 0,
    backward: 0,
    reads: 0,
    rafs: 0,
    stamps: [],
    t0: 0,
  };
  window.__bench = B;

  const size = (d) => (typeof d === 'string' ? d.length : (d?.byteLength ?? d?.size ?? 0));

  // The constructors are wrapped, not subclassed: the page gets the browser's own objects (a
  // library that checks what it was given sees nothing unusual), with one listener more.
  const wrap = (Native, attach) => {
    const Wrapped = function (...args) {
      const obj = new Native(...args);
      attach(obj);
      return obj;
    };
    Wrapped.prototype = Native.prototype;
    Object.setPrototypeOf(Wrapped, Native);
    return Wrapped;
  };
  if (window.RTCPeerConnection) {
    window.RTCPeerConnection = wrap(window.RTCPeerConnection, (pc) => {
      B.pcs.push(pc);
      pc.addEventListener('datachannel', (e) =>
        e.channel.addEventListener('message', (m) => {
          B.dcBytes += size(m.data);
          B.dcMessages++;
        }),
      );
    });
  }
  window.WebSocket = wrap(window.WebSocket, (ws) =>
    ws.addEventListener('message', (m) => {
      B.wsBytes += size(m.data);
      B.wsMessages++;
    }),
  );

  // Data-channel bytes as the browser's WebRTC statistics count them, over the current peer.
  B.dataChannelStats = async () => {
    const pc = B.pcs.at(-1);
    if (!pc) return { bytes: 0, messages: 0, screenBytes: 0 };
    const stats = await pc.getStats();
    let bytes = 0;
    let messages = 0;
    let screenBytes = 0;
    stats.forEach((s) => {
      if (s.type !== 'data-channel') return;
      bytes += s.bytesReceived ?? 0;
      messages += s.messagesReceived ?? 0;
      if (s.label === 'screen') screenBytes += s.bytesReceived ?? 0;
    });
    return { bytes, messages, screenBytes };
  };

  let ctxOf = null;
  let ctx = null;
  const context = () => {
    const c = B.canvas();
    if (!c || c.width < 128 || c.height < 64) return null;
    if (c !== ctxOf) {
      ctxOf = c;
      ctx = c.getContext('2d');
    }
    return ctx;
  };
  const { lum } = window.__frameCode;
  B.readCode = () => {
    const g = context();
    return g ? window.__frameCode.read(g) : -1;
  };

  const sample = () => {
    B.reads++;
    const v = B.readCode();
    if (v < 0) {
      B.invalid++;
      return;
    }
    if (v === B.last) return;
    if (B.last >= 0) {
      const step = (v - B.last) & 0xfff;
      // An older code than the one already shown would be a misread: counted, never shown.
      if (step >= 2048) {
        B.backward++;
        return;
      }
      B.frames++;
      B.advance += step;
      B.stamps.push(performance.now());
    }
    B.last = v;
  };
  const onFrame = () => {
    B.rafs++;
    sample();
    requestAnimationFrame(onFrame);
  };
  requestAnimationFrame(onFrame);

  // Counting starts afresh: the first code seen from here on is the reference (the workload of
  // the previous measurement counted from its own start).
  B.begin = () => {
    B.last = -1;
    B.frames = 0;
    B.advance = 0;
    B.invalid = 0;
    B.backward = 0;
    B.reads = 0;
    B.rafs = 0;
    B.stamps = [];
    B.t0 = performance.now();
  };
  B.end = () => {
    const seconds = (performance.now() - B.t0) / 1000;
    const gaps = B.stamps.slice(1).map((t, i) => t - B.stamps[i]);
    return {
      seconds,
      frames: B.frames,
      advance: B.advance,
      invalid: B.invalid,
      backward: B.backward,
      reads: B.reads,
      rafPerSecond: B.rafs / seconds,
      longestGapMs: gaps.length ? Math.max(...gaps) : null,
      lastCode: B.last,
    };
  };

  // Mean brightness of the marker square's middle: true when white.
  B.markerOn = () => {
    const g = context();
    if (!g) return null;
    const d = g.getImageData(16, 16, 32, 32).data;
    let sum = 0;
    for (let p = 0; p < d.length; p += 4) sum += lum(d, p);
    return sum / (d.length / 4) >= 128;
  };

  // Picture quality: PSNR (dB, over R, G and B) of the canvas against a picture the workload
  // painted, fetched as PPM from /__bench_ref/ (the runner serves those). The frame code's corner
  // and the pointer's corner are left out (the agent draws the pointer into its picture).
  const refs = new Map();
  const ref = async (name) => {
    if (!refs.has(name)) {
      const b = new Uint8Array(await (await fetch(`/__bench_ref/${name}`)).arrayBuffer());
      const tokens = [];
      let pos = 0;
      while (tokens.length < 4) {
        while (/\s/.test(String.fromCharCode(b[pos]))) pos++;
        let t = '';
        while (!/\s/.test(String.fromCharCode(b[pos]))) t += String.fromCharCode(b[pos++]);
        tokens.push(t);
      }
      if (tokens[0] !== 'P6') throw new Error(`${name}: not a binary PPM`);
      refs.set(name, { w: Number(tokens[1]), h: Number(tokens[2]), rgb: b.subarray(pos + 1) });
    }
    return refs.get(name);
  };
  const psnr = (r, d, w, h) => {
    let se = 0;
    let n = 0;
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        if ((y < 32 && x >= w - 64) || (y >= h - 32 && x < 32)) continue;
        const p = (y * w + x) * 4;
        const q = (y * w + x) * 3;
        const e0 = d[p] - r.rgb[q];
        const e1 = d[p + 1] - r.rgb[q + 1];
        const e2 = d[p + 2] - r.rgb[q + 2];
        se += e0 * e0 + e1 * e1 + e2 * e2;
        n += 3;
      }
    }
    return se === 0 ? 99 : 10 * Math.log10((255 * 255 * n) / se);
  };
  const nextFrame = () => new Promise((r) => requestAnimationFrame(r));
  // still: the canvas against `name` once. Otherwise `samples` shown pictures, each against the
  // photo its frame code names ((code - 1) mod `photos`), read in the same task as the code.
  B.quality = async ({ still, photos = 6, samples = 8, gapMs = 250 }) => {
    const g = context();
    if (!g) return null;
    const { width: w, height: h } = g.canvas;
    if (still) {
      const r = await ref(still);
      return [psnr(r, g.getImageData(0, 0, w, h).data, w, h)];
    }
    for (let k = 0; k < photos; k++) await ref(`photo${k}.ppm`);
    const out = [];
    for (let tries = 0; out.length < samples && tries < samples * 20; tries++) {
      await nextFrame();
      const c = B.readCode();
      if (c < 1) continue;
      const d = g.getImageData(0, 0, w, h).data;
      out.push(psnr(refs.get(`photo${(c - 1) % photos}.ppm`), d, w, h));
      await new Promise((r) => setTimeout(r, gapMs));
    }
    return out;
  };

  // `n` key presses, ~`gapMs` apart plus up to `jitterMs`; each is timed from just before the
  // viewer sends it until the marker on the canvas has flipped (checked on every animation
  // frame and on a fast timer). A press not seen within `timeoutMs` is counted as lost.
  B.latency = async ({ n = 60, gapMs = 150, jitterMs = 60, timeoutMs = 3000 } = {}) => {
    const samples = [];
    let lost = 0;
    for (let k = 0; k < n; k++) {
      const before = B.markerOn();
      if (before === null) throw new Error('no canvas to read the marker from');
      const t0 = performance.now();
      B.sendKey(true);
      const t = await new Promise((resolve) => {
        let done = false;
        const finish = (v) => {
          if (done) return;
          done = true;
          clearInterval(timer);
          clearTimeout(limit);
          resolve(v);
        };
        const check = () => {
          if (B.markerOn() !== before) finish(performance.now() - t0);
        };
        const timer = setInterval(check, 1);
        const limit = setTimeout(() => finish(null), timeoutMs);
        const frame = () => {
          if (done) return;
          check();
          requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      });
      B.sendKey(false);
      if (t === null) lost++;
      else samples.push(t);
      await new Promise((r) => setTimeout(r, gapMs + Math.random() * jitterMs));
      // A late flip of a lost press would be taken for the next one: wait it out.
      if (t === null) await new Promise((r) => setTimeout(r, timeoutMs));
    }
    return { samples, lost };
  };
})();
