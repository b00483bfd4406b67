// coturn on the namespace's address, with one static user, for routes forced through a relay.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, readFileSync } from 'node:fs';

import { waitUntil } from './util.mjs';

export const TURNSERVER = '/usr/bin/turnserver';
export const haveTurn = () => existsSync(TURNSERVER);

const udpListening = (port) => {
  const hex = `:${port.toString(16).toUpperCase().padStart(4, '0')} `;
  return readFileSync('/proc/net/udp', 'utf8').includes(hex);
};

export async function startTurn({ ip, port = 3478, user = 'tolvo', password = 'clave-de-prueba' }) {
  const proc = spawn(
    TURNSERVER,
    [
      '-n', `--listening-ip=${ip}`, `--listening-port=${port}`, `--relay-ip=${ip}`,
      '--min-port=50000', '--max-port=50100', '--lt-cred-mech', `--user=${user}:${password}`,
      '--realm=tolvo.test', '--allow-loopback-peers', '--no-tls', '--no-dtls', '--no-cli',
      '--no-stdout-log', '--log-file=/dev/null',
    ],
    { stdio: 'ignore' },
  );
  await waitUntil(() => udpListening(port), { ms: 10000, what: 'turnserver escuchando' });
  return {
    iceServers: [{ urls: [`turn:${ip}:${port}?transport=udp`], username: user, credential: password }],
    async stop() {
      proc.kill('SIGTERM');
      await Promise.race([once(proc, 'exit'), new Promise((r) => setTimeout(r, 3000))]);
    },
  };
}
