// Decoder of the "screen" channel: binary little-endian messages.
//   1 Size:      w u16, h u16 — the picture starts over at this size
//   2 JPEG run:  x, y, w, h (u16 each), then a JPEG of that rectangle
//   4 PNG run:   as JPEG, with a PNG
//   3 Frame end: seq u32 — everything before it is shown at once
//   5 Copy (only once asked for, see `FORMATS`): x, y, w, h, to x, to y (u16 each) — that
//     rectangle of the picture moves there, before the frame's runs are drawn
//   6 Deflate runs (likewise): records u16, then the next stretch of
//     one deflate stream that restarts after every Size, ending on a sync flush whose last four
//     bytes (00 00 FF FF) the sender leaves off; with them put back it inflates to that many records of
//     x, y, w, h (u16 each), colours u8, colours × RGB, then w × h indexes (or, with 0
//     colours, w × h × RGB)
// Runs decode in parallel as they arrive and are drawn on the canvas all together, in arrival
// order, when their Frame end comes, so a frame cut short is never shown (its runs wait for the
// next Frame end). `onFrame` runs after each frame is drawn, and the next frame waits for what it
// returns. Drawing them straight onto the canvas in one go, rather than onto a back
// buffer copied over at each frame, spares the browser a whole-picture copy per frame.
export const SIZE = 1;
export const JPEG_RUN = 2;
export const FRAME_END = 3;
export const PNG_RUN = 4;
export const COPY = 5;
export const DEFLATE_RUNS = 6;
// The formats this decoder takes beyond the default ones, as the page asks for them.
export const FORMATS = typeof DecompressionStream === 'undefined' ? ['copy'] : ['deflate', 'copy'];

// What ends every sync flush; the sender leaves it off each message.
const SYNC_TAIL = new Uint8Array([0x00, 0x00, 0xff, 0xff]);

// One deflate stream: chunks go in in order, each inflates to whole records.
class Inflater {
  constructor() {
    const ds = new DecompressionStream('deflate');
    this.writer = ds.writable.getWriter();
    this.reader = ds.readable.getReader();
    this.buf = new Uint8Array(0);
    this.chain = Promise.resolve();
  }

  // The records of one message, as ImageData with their places.
  records(bytes, count) {
    const step = this.chain.then(() => this.read(bytes, count));
    this.chain = step.catch(() => {});
    return step;
  }

  async read(bytes, count) {
    // One chunk: the stream takes a chunk only as its output is read, and each write's
    // promise is awaited below, after the reading.
    const chunk = new Uint8Array(bytes.length + SYNC_TAIL.length);
    chunk.set(bytes);
    chunk.set(SYNC_TAIL, bytes.length);
    const written = this.writer.write(chunk);
    const out = [];
    while (out.length < count) {
      const rec = this.take();
      if (rec) {
        out.push(rec);
        continue;
      }
      const { value, done } = await this.reader.read();
      if (done) throw new Error('flujo deflate terminado');
      const joined = new Uint8Array(this.buf.length + value.length);
      joined.set(this.buf);
      joined.set(value, this.buf.length);
      this.buf = joined;
    }
    await written;
    return { records: out };
  }

  // One whole record off the front of what was inflated, or null.
  take() {
    const b = this.buf;
    if (b.length < 9) return null;
    const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
    const x = dv.getUint16(0, true);
    const y = dv.getUint16(2, true);
    const w = dv.getUint16(4, true);
    const h = dv.getUint16(6, true);
    const colours = b[8];
    const n = w * h;
    const size = 9 + colours * 3 + (colours ? n : n * 3);
    if (b.length < size || w === 0 || h === 0) return null;
    const img = new ImageData(w, h);
    const px = new Uint32Array(img.data.buffer);
    if (colours) {
      const pal = new Uint32Array(colours);
      for (let i = 0; i < colours; i++) {
        const p = 9 + i * 3;
        pal[i] = 0xff000000 | (b[p + 2] << 16) | (b[p + 1] << 8) | b[p];
      }
      const idx = b.subarray(9 + colours * 3, size);
      for (let i = 0; i < n; i++) px[i] = pal[idx[i]];
    } else {
      for (let i = 0, p = 9; i < n; i++, p += 3) px[i] = 0xff000000 | (b[p + 2] << 16) | (b[p + 1] << 8) | b[p];
    }
    this.buf = b.subarray(size);
    return { img, x, y };
  }
}

// The browser's own decoders. ImageDecoder takes the bytes as they are; a Blob costs the page's
// thread more than the decoding itself at a few dozen runs per frame.
function decodeImage(bytes, type) {
  if (typeof ImageDecoder === 'undefined') return createImageBitmap(new Blob([bytes], { type }));
  const dec = new ImageDecoder({ data: bytes, type });
  return dec.decode().then(
    (r) => {
      dec.close();
      return r.image;
    },
    (err) => {
      dec.close();
      throw err;
    },
  );
}

export class ScreenDecoder {
  constructor(canvas) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.runs = []; // {decoded, x, y} of the frame being received
    this.chain = Promise.resolve();
    // frames: drawn; ended: whose Frame end has arrived (drawn or waiting to be); bytes: received
    this.stats = { w: 0, h: 0, sizes: 0, jpeg: 0, png: 0, frames: 0, ended: 0, bytes: 0, deflate: 0, copies: 0, seq: 0, errors: [] };
    this.onFrame = null;
  }

  push(data) {
    const b = new Uint8Array(data);
    this.stats.bytes += b.byteLength;
    const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
    const kind = b[0];
    if (kind === SIZE && b.length >= 5) {
      const w = dv.getUint16(1, true);
      const h = dv.getUint16(3, true);
      // Runs of the old size have no place on the new picture.
      this.drop(this.runs);
      this.runs = [];
      this.inflater = null;
      this.then(() => this.resize(w, h));
    } else if ((kind === JPEG_RUN || kind === PNG_RUN) && b.length > 9) {
      const x = dv.getUint16(1, true);
      const y = dv.getUint16(3, true);
      const type = kind === JPEG_RUN ? 'image/jpeg' : 'image/png';
      const decoded = decodeImage(b.subarray(9), type);
      // Counted once decoded; a failure is reported when its frame is drawn.
      decoded.then(() => this.stats[kind === JPEG_RUN ? 'jpeg' : 'png']++, () => {});
      this.runs.push({ decoded, x, y });
    } else if (kind === COPY && b.length >= 13) {
      const r = [1, 3, 5, 7, 9, 11].map((at) => dv.getUint16(at, true));
      this.runs.push({ decoded: Promise.resolve({ copy: r }), x: 0, y: 0 });
      this.stats.copies++;
    } else if (kind === DEFLATE_RUNS && b.length >= 3) {
      this.inflater ??= new Inflater();
      // Copied: the stream reads it later, after this message's buffer may be gone.
      const decoded = this.inflater.records(b.slice(3), dv.getUint16(1, true));
      decoded.then(() => this.stats.deflate++, () => {});
      this.runs.push({ decoded, x: 0, y: 0 });
    } else if (kind === FRAME_END && b.length >= 5) {
      const seq = dv.getUint32(1, true);
      this.stats.ended++;
      const runs = this.runs;
      this.runs = [];
      this.then(async () => {
        const settled = await Promise.allSettled(runs.map((r) => r.decoded));
        settled.forEach((got, i) => {
          const r = runs[i];
          if (got.status !== 'fulfilled') {
            this.stats.errors.push(String(got.reason?.message ?? got.reason));
            return;
          }
          if (got.value.copy) {
            const [x, y, w, h, tx, ty] = got.value.copy;
            if (this.stats.w > 0) this.ctx.drawImage(this.canvas, x, y, w, h, tx, ty, w, h);
            return;
          }
          if (got.value.records) {
            if (this.stats.w > 0) for (const rec of got.value.records) this.ctx.putImageData(rec.img, rec.x, rec.y);
            return;
          }
          if (this.stats.w > 0) this.ctx.drawImage(got.value, r.x, r.y);
          got.value.close();
        });
        this.stats.frames++;
        this.stats.seq = seq;
        await this.onFrame?.(this.stats);
      });
    } else {
      this.stats.errors.push(`mensaje de pantalla desconocido (${kind}, ${b.length} bytes)`);
    }
  }

  drop(runs) {
    for (const r of runs) r.decoded.then((bmp) => bmp.close?.(), () => {});
  }

  then(step) {
    this.chain = this.chain.then(step).catch((err) => {
      this.stats.errors.push(String(err?.message ?? err));
    });
  }

  resize(w, h) {
    this.canvas.width = w;
    this.canvas.height = h;
    this.stats.w = w;
    this.stats.h = h;
    this.stats.sizes++;
  }

  // [r, g, b, a] of the shown picture at (x, y).
  pixel(x, y) {
    return [...this.ctx.getImageData(x, y, 1, 1).data];
  }

  // Waits until every frame received so far is drawn.
  settled() {
    return this.chain;
  }
}
