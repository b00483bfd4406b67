// The X root window's wallpaper (xroot.c, built with the system's C compiler the first time it
// is needed): a kept pixmap announced as a wallpaper program leaves it, the root's pixels and
// the announced pixmap.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SOURCE = join(dirname(fileURLToPath(import.meta.url)), 'xroot.c');

let built = null;
function program() {
  if (!built) {
    built = join(mkdtempSync(join(tmpdir(), 'tolvo-e2e-xroot-')), 'xroot');
    execFileSync('cc', ['-O2', '-Wall', '-o', built, SOURCE, '-lX11'], { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  return built;
}

function xroot(display, ...args) {
  const r = spawnSync(program(), args.map(String), { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`xroot ${args.join(' ')}: ${r.stderr || r.error?.message || r.status}`);
  return r.stdout.trim();
}

// Sets the user's wallpaper to one colour ('rrggbb'); the pixmap's id.
export const setWallpaper = (display, colour) => Number(xroot(display, 'set', colour));
// The root's pixel at (x, y) as 'rrggbb'.
export const rootPixel = (display, x, y) => xroot(display, 'pixel', x, y);
// The pixmap announced in _XROOTPMAP_ID (0 when none).
export const rootPixmap = (display) => Number(xroot(display, 'pmap'));
