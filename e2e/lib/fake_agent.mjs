// A scripted agent side of the signalling channel, with the npm `ws` client: what the console
// sends it is kept in order, and `next(type)` waits for the next message of a type.
import WebSocket from 'ws';

import { waitUntil } from './util.mjs';

export async function connectSide(url, token, { role, ca } = {}) {
  const ws = new WebSocket(url, { ca, rejectUnauthorized: !!ca });
  const side = {
    ws,
    got: [],
    read: 0,
    closed: null, // { code, reason }
    send: (m) => ws.send(typeof m === 'string' ? m : JSON.stringify(m)),
    // The first message of `type` not yet taken by an earlier next().
    async next(type, ms = 5000) {
      return waitUntil(
        () => {
          for (let i = side.read; i < side.got.length; i++) {
            if (side.got[i].type === type) {
              side.read = i + 1;
              return side.got[i];
            }
          }
          return null;
        },
        { ms, what: `mensaje «${type}»` },
      );
    },
    waitClosed: (ms = 5000) => waitUntil(() => side.closed, { ms, what: 'cierre de la conexión' }),
    close: () => ws.close(1000),
  };
  ws.on('message', (d) => side.got.push(JSON.parse(d.toString())));
  ws.on('close', (code, reason) => {
    side.closed = { code, reason: reason.toString() };
  });
  ws.on('error', () => {});
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  side.send(role ? { type: 'auth', token, role } : { type: 'auth', token });
  return side;
}
