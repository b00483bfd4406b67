// Another program's use of the CLIPBOARD selection on a test's X display: xclipboard.c, built
// with the system's C compiler the first time it is needed.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Output, waitUntil } from './util.mjs';

const SOURCE = join(dirname(fileURLToPath(import.meta.url)), 'xclipboard.c');

let built = null;
function program() {
  if (!built) {
    built = join(mkdtempSync(join(tmpdir(), 'tolvo-e2e-xclip-')), 'xclipboard');
    execFileSync('cc', ['-O2', '-Wall', '-o', built, SOURCE, '-lX11'], { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  return built;
}

// The selection's text as another program pastes it.
export function pasteText(display) {
  const r = spawnSync(program(), ['get'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`xclipboard get: ${r.stderr || r.error?.message || r.status}`);
  return r.stdout;
}

// Another program copies `text`; resolves once it owns the selection. It serves the text until
// another owner takes over or stop() ends it.
export async function copyText(display, text) {
  const proc = spawn(program(), ['set'], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'inherit'] });
  const out = new Output(proc.stdout);
  proc.stdin.end(text);
  await waitUntil(() => out.text.includes('ok'), { ms: 5000, what: 'xclipboard con la selección' });
  return { stop: () => proc.kill('SIGTERM') };
}
