// The agent channel: the first message must be "agent-auth" with a known device id and secret;
// the console then answers "welcome" and keeps every message the device sends.
import { WebSocketServer } from 'ws';

export const AGENT_WS_PATH = '/api/v1/agent/ws';
const AUTH_WAIT_MS = 15000;

export function installAgentChannel({ wsRoutes, state }) {
  // autoPong off: the operator may tell the console to stop answering pings.
  const wss = new WebSocketServer({ noServer: true, autoPong: false, maxPayload: 1 << 20 });

  wss.on('connection', (ws) => {
    let dev = null;
    const authTimer = setTimeout(() => ws.terminate(), AUTH_WAIT_MS);

    ws.on('ping', (data) => {
      if (state.answerPings) ws.pong(data);
    });

    ws.on('message', (data, isBinary) => {
      let msg;
      try {
        msg = JSON.parse(data.toString('utf8'));
      } catch {
        msg = { unparsed: data.toString('utf8'), binary: isBinary };
      }
      if (!dev) {
        clearTimeout(authTimer);
        const found =
          msg && msg.type === 'agent-auth' ? state.authenticate(msg.deviceId, msg.secret) : undefined;
        if (!found) {
          state.rejected.push(msg);
          ws.close(4001, 'equipo no autorizado');
          return;
        }
        dev = found;
        if (dev.socket && dev.socket !== ws) dev.socket.terminate();
        dev.socket = ws;
        dev.connections++;
        dev.messages.push(msg);
        const welcome = { type: 'welcome', name: dev.name, ...(dev.welcome ?? {}) };
        ws.send(JSON.stringify(welcome));
        return;
      }
      dev.messages.push(msg);
    });

    ws.on('close', (code, reason) => {
      clearTimeout(authTimer);
      if (!dev) return;
      dev.closes.push({ code, reason: reason.toString('utf8') });
      if (dev.socket === ws) dev.socket = null;
    });
    ws.on('error', () => {});
  });

  wsRoutes.set(AGENT_WS_PATH, (req, socket, head) => {
    wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
  });
}
