// Decoder of the "screen" channel: binary little-endian messages.
//   1 Size:      w u16, h u16 — the picture starts over at this size
//   2 JPEG run:  x, y, w, h (u16 each), then a JPEG of that rectangle
//   4 PNG run:   as JPEG, with a PNG
//   3 Frame end: seq u32 — everything before it is shown at once
// Runs are drawn on a back buffer that is copied to the visible canvas on Frame end, so a frame
// cut short is never shown. Images decode in parallel; drawing keeps the arrival order.
export const SIZE = 1;
export const JPEG_RUN = 2;
export const FRAME_END = 3;
export const PNG_RUN = 4;

export class ScreenDecoder {
  constructor(canvas) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d', { willReadFrequently: true });
    this.back = null;
    this.backCtx = null;
    this.chain = Promise.resolve();
    this.stats = { w: 0, h: 0, sizes: 0, jpeg: 0, png: 0, frames: 0, seq: 0, errors: [] };
    this.onFrame = null;
  }

  push(data) {
    const b = new Uint8Array(data);
    const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
    const kind = b[0];
    if (kind === SIZE && b.length >= 5) {
      const w = dv.getUint16(1, true);
      const h = dv.getUint16(3, true);
      this.then(() => this.resize(w, h));
    } else if ((kind === JPEG_RUN || kind === PNG_RUN) && b.length > 9) {
      const x = dv.getUint16(1, true);
      const y = dv.getUint16(3, true);
      const type = kind === JPEG_RUN ? 'image/jpeg' : 'image/png';
      const decoded = createImageBitmap(new Blob([b.subarray(9)], { type }));
      decoded.catch(() => {}); // reported when its turn comes
      this.then(async () => {
        const bmp = await decoded;
        if (this.backCtx) this.backCtx.drawImage(bmp, x, y);
        bmp.close();
        this.stats[kind === JPEG_RUN ? 'jpeg' : 'png']++;
      });
    } else if (kind === FRAME_END && b.length >= 5) {
      const seq = dv.getUint32(1, true);
      this.then(() => {
        if (this.back) this.ctx.drawImage(this.back, 0, 0);
        this.stats.frames++;
        this.stats.seq = seq;
        this.onFrame?.(this.stats);
      });
    } else {
      this.stats.errors.push(`mensaje de pantalla desconocido (${kind}, ${b.length} bytes)`);
    }
  }

  then(step) {
    this.chain = this.chain.then(step).catch((err) => {
      this.stats.errors.push(String(err?.message ?? err));
    });
  }

  resize(w, h) {
    this.canvas.width = w;
    this.canvas.height = h;
    this.back = new OffscreenCanvas(w, h);
    this.backCtx = this.back.getContext('2d');
    this.stats.w = w;
    this.stats.h = h;
    this.stats.sizes++;
  }

  // [r, g, b, a] of the shown picture at (x, y).
  pixel(x, y) {
    return [...this.ctx.getImageData(x, y, 1, 1).data];
  }

  // Waits until everything received so far is drawn.
  settled() {
    return this.chain;
  }
}
