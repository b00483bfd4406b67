// A private X display (Xvfb, no TCP) for the agent's screen and input.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, existsSync, mkdirSync } from 'node:fs';

import { waitUntil } from './util.mjs';

export const haveXvfb = () => existsSync('/usr/bin/Xvfb');

// `user`: the display's owner. One owned by an ordinary user is a logged-on desktop; one owned by
// root counts as a logon screen, where the service orders no session.
export async function startXvfb({ width = 320, height = 240, user } = {}) {
  // -noreset: the server would reset (and forget the root's colour) when its last client leaves.
  const xvfb = ['Xvfb', '-displayfd', '1', '-noreset', '-nolisten', 'tcp', '-screen', '0', `${width}x${height}x24`];
  if (user) {
    // Its socket goes in the shared folder, which an ordinary user may write to.
    mkdirSync('/tmp/.X11-unix', { recursive: true });
    chmodSync('/tmp/.X11-unix', 0o1777);
    xvfb.unshift('setpriv', `--reuid=${user}`, `--regid=${user === 'nobody' ? 'nogroup' : user}`, '--clear-groups');
  }
  // -displayfd lets the server pick a free display number and tell us.
  const proc = spawn(xvfb[0], xvfb.slice(1), { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  proc.stdout.on('data', (d) => {
    out += d;
  });
  const n = await waitUntil(() => /^(\d+)\n/.exec(out)?.[1], { ms: 10000, what: 'Xvfb en marcha' });
  const display = `:${n}`;
  return {
    display,
    number: Number(n),
    pid: proc.pid,
    env: { ...process.env, DISPLAY: display },
    // Paints the root window one colour.
    fill: (colour) => spawnSync('xsetroot', ['-solid', colour], { env: { ...process.env, DISPLAY: display } }),
    async stop() {
      proc.kill('SIGTERM');
      await Promise.race([once(proc, 'exit'), new Promise((r) => setTimeout(r, 3000))]);
    },
  };
}
