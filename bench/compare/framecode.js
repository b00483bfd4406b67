// Reads the workload's frame code (bench/workloads/workload.c) off a canvas: loaded into a page
// before the scripts that use it, by the comparison's viewers (probe.js) and by the e2e test of a
// slowly drawing page, so both read a picture's code the same way.
(() => {
  // CRC-4 (x^4 + x + 1) of the 12-bit counter, as the workload computes it.
  const crc4 = (v) => {
    let crc = 0;
    for (let i = 11; i >= 0; i--) {
      const bit = ((v >> i) & 1) ^ ((crc >> 3) & 1);
      crc = (crc << 1) & 15;
      if (bit) crc ^= 3;
    }
    return crc;
  };
  const lum = (d, p) => d[p] * 0.299 + d[p + 1] * 0.587 + d[p + 2] * 0.114;

  // The code in the top-right 64x32 corner of `ctx`'s canvas: four rows of eight 8x8 squares;
  // squares 0-15 are the code's bits, squares 16-31 the same bits inverted in reverse order. Each
  // square is read at its middle 4x4 pixels (clear of JPEG ringing at its edges). A square that is
  // neither clearly dark nor clearly light, a copy that does not match, or a wrong CRC means "no
  // valid code" (-1), never a guess.
  const read = (ctx) => {
    const d = ctx.getImageData(ctx.canvas.width - 64, 0, 64, 32).data;
    let code = 0;
    let copy = 0;
    for (let j = 0; j < 32; j++) {
      const bx = (j % 8) * 8;
      const by = Math.floor(j / 8) * 8;
      let sum = 0;
      for (let y = 2; y < 6; y++) for (let x = 2; x < 6; x++) sum += lum(d, ((by + y) * 64 + bx + x) * 4);
      const v = sum / 16;
      if (v > 72 && v < 184) return -1;
      const on = v >= 128;
      if (j < 16) code |= on << j;
      else if (!on) copy |= 1 << (31 - j);
    }
    if (copy !== code) return -1;
    const v = code & 0xfff;
    return crc4(v) === code >> 12 ? v : -1;
  };

  window.__frameCode = { read, lum };
})();
