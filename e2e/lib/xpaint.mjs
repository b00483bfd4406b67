// Known pictures on a test's X display: xpaint.c, built with the system's C compiler the first
// time it is needed, paints flat rectangles and a photo-like noise area onto the root window.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SOURCE = join(dirname(fileURLToPath(import.meta.url)), 'xpaint.c');

export const haveCompiler = () => existsSync('/usr/bin/cc') && existsSync('/usr/include/X11/Xlib.h');

let built = null;
function program() {
  if (!built) {
    built = join(mkdtempSync(join(tmpdir(), 'tolvo-e2e-xpaint-')), 'xpaint');
    execFileSync('cc', ['-O2', '-Wall', '-o', built, SOURCE, '-lX11'], { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  return built;
}

// Ops: ['rect', x, y, w, h, 'rrggbb'], ['noise', x, y, w, h, seed], ['warp', x, y].
export function paint(display, ...ops) {
  const r = spawnSync(program(), ops.flat().map(String), { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`xpaint: ${r.stderr || r.error?.message || r.status}`);
}

// The noise area's pixel at (x, y) relative to its corner, as xpaint.c paints it: [r, g, b].
export function noisePixel(x, y, w, h, seed) {
  let k = (Math.imul(x, 2654435761) ^ Math.imul(y, 2246822519) ^ Math.imul(seed, 3266489917)) >>> 0;
  k = (k ^ (k >>> 15)) >>> 0;
  k = Math.imul(k, 2246822519) >>> 0;
  k = (k ^ (k >>> 13)) >>> 0;
  const c = (v) => Math.max(0, Math.min(255, v));
  const n = (shift) => ((k >>> shift) & 31) - 16;
  return [
    c(Math.floor((x * 255) / Math.max(1, w - 1)) + n(0)),
    c(Math.floor((y * 255) / Math.max(1, h - 1)) + n(8)),
    c(128 + n(16)),
  ];
}

// What the agent's box scaling makes of the noise area when it halves both sides exactly: the
// rounded average of each 2 × 2 block, as a flat [r, g, b, r, g, b, …] of (w/2) × (h/2) pixels.
export function halvedNoise(w, h, seed) {
  const out = [];
  for (let y = 0; y < h / 2; y++) {
    for (let x = 0; x < w / 2; x++) {
      const sum = [0, 0, 0];
      for (const [dx, dy] of [[0, 0], [1, 0], [0, 1], [1, 1]]) {
        noisePixel(2 * x + dx, 2 * y + dy, w, h, seed).forEach((v, i) => (sum[i] += v));
      }
      out.push(...sum.map((s) => Math.floor((s + 2) / 4)));
    }
  }
  return out;
}
