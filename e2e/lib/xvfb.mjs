// A private X display (Xvfb, no TCP) for the agent's screen and input.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { existsSync } from 'node:fs';

import { waitUntil } from './util.mjs';

export const haveXvfb = () => existsSync('/usr/bin/Xvfb');

export async function startXvfb({ width = 320, height = 240 } = {}) {
  // -displayfd lets the server pick a free display number and tell us.
  const proc = spawn('Xvfb', ['-displayfd', '1', '-nolisten', 'tcp', '-screen', '0', `${width}x${height}x24`], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let out = '';
  proc.stdout.on('data', (d) => {
    out += d;
  });
  const n = await waitUntil(() => /^(\d+)\n/.exec(out)?.[1], { ms: 10000, what: 'Xvfb en marcha' });
  const display = `:${n}`;
  return {
    display,
    // Paints the root window one colour.
    fill: (colour) => spawnSync('xsetroot', ['-solid', colour], { env: { ...process.env, DISPLAY: display } }),
    async stop() {
      proc.kill('SIGTERM');
      await Promise.race([once(proc, 'exit'), new Promise((r) => setTimeout(r, 3000))]);
    },
  };
}
