// Starts the dev console as a child process and talks to its operator API.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Output } from './util.mjs';

const SERVER = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tools', 'devconsole', 'server.mjs');

// `deployKeys`: the keys its enrolment endpoint accepts. `port`, `tls` ({cert, key} files of an
// earlier console) and `settings` (devices, sessions) start one in the place of another.
export async function startDevconsole({ host = '127.0.0.1', iceServers, deployKeys, port = 0, tls, settings: more } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tolvo-e2e-console-'));
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  const args = [SERVER, '--host', host, '--port', String(port), '--cert-out', cert, '--key-out', key, '--exit-on-stdin-end'];
  if (tls) args.push('--cert-in', tls.cert, '--key-in', tls.key);
  if (iceServers) args.push('--ice-servers', JSON.stringify(iceServers));
  if (deployKeys || more) {
    const settings = join(dir, 'settings.json');
    writeFileSync(settings, JSON.stringify({ ...more, ...(deployKeys ? { deployKeys } : {}) }));
    args.push('--settings', settings);
  }
  const proc = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const errors = new Output(proc.stderr);
  const [chunk] = await Promise.race([
    once(proc.stdout, 'data'),
    once(proc, 'exit').then(() => {
      throw new Error(`la consola no arrancó: ${errors.text}`);
    }),
  ]);
  const info = JSON.parse(chunk.toString().split('\n')[0]);
  const hostInUrl = host.includes(':') ? `[${host}]` : host;
  const base = `https://${hostInUrl}:${info.https}`;

  const operator = async (method, path, body) => {
    const res = await fetch(`http://127.0.0.1:${info.operator}${path}`, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const value = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(value)}`);
    return value;
  };

  return {
    pid: proc.pid, // to pause the console (SIGSTOP) while a test keeps the agent reconnecting
    info,
    host,
    cert,
    key,
    proc,
    base,
    wsUrl: `wss://${hostInUrl}:${info.https}/api/v1/ws`,
    errors,
    operator,
    newSession: (body = {}) => operator('POST', '/sessions', body),
    session: (token) => operator('GET', `/sessions/${encodeURIComponent(token)}`),
    pageUrl: (token, params = {}) => `${base}/tech/?${new URLSearchParams({ token, ...params })}`,
    async stop() {
      proc.stdin.end();
      if (proc.exitCode === null) await Promise.race([once(proc, 'exit'), new Promise((r) => setTimeout(r, 2000))]);
      proc.kill('SIGKILL');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
