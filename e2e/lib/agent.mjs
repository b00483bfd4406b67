// The real agent: tolvo-session-driver, the session engine run from the command line against
// the dev console. Its log goes to standard error, where the tests look for what the user saw.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Output, waitUntil } from './util.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const DRIVER = process.env.TOLVO_SESSION_DRIVER ?? join(ROOT, 'build', 'linux', 'src', 'app', 'tolvo-session-driver');

export const haveDriver = () => existsSync(DRIVER);

// One log line ("time=… level=INFO msg=… key=value …", values quoted when needed) as an object.
export function parseRecord(line) {
  const rec = {};
  const re = /([A-Za-z0-9_]+)=("(?:[^"\\]|\\.)*"|\S*)/gu;
  for (const [, key, raw] of line.matchAll(re)) {
    rec[key] = raw.startsWith('"') ? JSON.parse(raw.replace(/\\x([0-9a-f]{2})/g, '\\u00$1')) : raw;
  }
  return rec;
}

// `wrap`: a program and its arguments that start the agent (its path follows them), e.g. to give
// it a mount namespace of its own.
export function startAgent(dc, token, { tech = 'Ana', display, extraArgs = [], env: extraEnv = {}, wrap = [] } = {}) {
  const args = [`--host=${dc.host}`, `--ports=${dc.info.https}`, `--token=${token}`, `--tech=${tech}`, `--ca=${dc.cert}`, ...extraArgs];
  if (!display) args.push('--no-desktop');
  // No sound server unless a test brings its own: the hello's "audio" then does not depend on
  // whether the machine running the tests has one.
  const env = { ...process.env, PULSE_SERVER: 'unix:/nonexistent/tolvo-sin-sonido', ...extraEnv };
  if (display) env.DISPLAY = display;
  else delete env.DISPLAY;
  const proc = wrap.length
    ? spawn(wrap[0], [...wrap.slice(1), DRIVER, ...args], { stdio: ['pipe', 'ignore', 'pipe'], env })
    : spawn(DRIVER, args, { stdio: ['pipe', 'ignore', 'pipe'], env });
  const log = new Output(proc.stderr);
  const exited = once(proc, 'exit').then(([code, signal]) => ({ code, signal }));
  const records = () => log.text.split('\n').filter(Boolean).map(parseRecord);
  return {
    proc,
    log,
    records,
    // The first record for which `pred` holds, waiting for it.
    waitRecord: (pred, ms = 15000, what = 'registro del agente') =>
      waitUntil(() => records().find(pred), { ms, what }).catch((err) => {
        throw new Error(`${err.message}; su registro:\n${log.text}`);
      }),
    exited,
    // One service command, as the helper's standard input carries them.
    command: (cmd) => proc.stdin.write(JSON.stringify(cmd) + '\n'),
    // What the user does at the session window: a chat line, the end button.
    userChat: (text) => proc.stdin.write(JSON.stringify({ user: 'chat', text }) + '\n'),
    userEnd: () => proc.stdin.write(JSON.stringify({ user: 'end' }) + '\n'),
    async waitExit(ms = 10000) {
      const r = await Promise.race([exited, new Promise((res) => setTimeout(() => res(null), ms))]);
      if (!r) throw new Error(`el agente no terminó a tiempo; su registro:\n${log.text}`);
      return r;
    },
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.kill('SIGTERM');
      const r = await Promise.race([exited, new Promise((res) => setTimeout(() => res(null), 3000))]);
      if (!r) proc.kill('SIGKILL');
    },
  };
}
