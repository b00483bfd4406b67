// Decoder of the "screen" channel: binary little-endian messages.
//   1 Size:      w u16, h u16 — the picture starts over at this size
//   2 JPEG run:  x, y, w, h (u16 each), then a JPEG of that rectangle
//   4 PNG run:   as JPEG, with a PNG
//   3 Frame end: seq u32 — everything before it is shown at once
// Runs decode in parallel as they arrive and are drawn on the canvas all together, in arrival
// order, when their Frame end comes, so a frame cut short is never shown (its runs wait for the
// next Frame end). `onFrame` runs after each frame is drawn, and the next frame waits for what it
// returns. Drawing them straight onto the canvas in one go, rather than onto a back
// buffer copied over at each frame, spares the browser a whole-picture copy per frame.
export const SIZE = 1;
export const JPEG_RUN = 2;
export const FRAME_END = 3;
export const PNG_RUN = 4;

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
    this.stats = { w: 0, h: 0, sizes: 0, jpeg: 0, png: 0, frames: 0, ended: 0, bytes: 0, seq: 0, errors: [] };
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
      this.then(() => this.resize(w, h));
    } else if ((kind === JPEG_RUN || kind === PNG_RUN) && b.length > 9) {
      const x = dv.getUint16(1, true);
      const y = dv.getUint16(3, true);
      const type = kind === JPEG_RUN ? 'image/jpeg' : 'image/png';
      const decoded = decodeImage(b.subarray(9), type);
      // Counted once decoded; a failure is reported when its frame is drawn.
      decoded.then(() => this.stats[kind === JPEG_RUN ? 'jpeg' : 'png']++, () => {});
      this.runs.push({ decoded, x, y });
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
    for (const r of runs) r.decoded.then((bmp) => bmp.close(), () => {});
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
