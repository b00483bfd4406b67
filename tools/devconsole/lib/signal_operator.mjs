// Operator API of the signalling channel: support sessions (tokens and the "connect" order to
// the device), hand-over, additional technicians, dropping a side, and what each side sent.
import { parseJson, readBody, sendJson } from './http_util.mjs';
import { closeFromConsole } from './signal.mjs';

const SIDES = new Set(['agent', 'tech']);

export function installSignalOperator({ router, state, sessions }) {
  // The technician page of a session (state.consoleBase is set once the console listens).
  const pageUrl = (s) => `${state.consoleBase ?? ''}/tech/?token=${encodeURIComponent(s.token)}`;
  const jsonBody = async (req) => parseJson(await readBody(req)) ?? {};
  const session = (res, token) => {
    const s = sessions.byToken.get(token);
    if (!s) sendJson(res, 404, { error: 'sesión desconocida' });
    return s;
  };
  const sideOf = (res, b) => {
    const side = b.side ?? 'agent';
    if (!SIDES.has(side)) sendJson(res, 400, { error: 'side debe ser "agent" o "tech"' });
    return SIDES.has(side) ? side : null;
  };

  // {deviceId?, techName?, viewOnly?, winSession?, iceServers?, sessionId?, token?}. With a
  // device, the "connect" order goes out on its agent channel (409 when it is not connected).
  router.add('POST', '/sessions', async (req, res) => {
    const b = await jsonBody(req);
    let dev = null;
    if (b.deviceId) {
      dev = state.devices.get(String(b.deviceId));
      if (!dev) return sendJson(res, 404, { error: 'equipo desconocido' });
      if (!dev.socket) return sendJson(res, 409, { error: 'el equipo no está conectado' });
    }
    const s = sessions.create({ ...b, deviceId: dev?.deviceId ?? '' });
    if (dev) {
      const order = { type: 'connect', sessionId: s.sessionId, token: s.token, techName: s.techName };
      order.winSession = Number.isInteger(b.winSession) ? b.winSession : null;
      dev.socket.send(JSON.stringify(order));
    }
    sendJson(res, 201, { sessionId: s.sessionId, token: s.token, techName: s.techName, viewOnly: s.viewOnly, page: pageUrl(s) });
  });
  router.add('GET', '/sessions', async (req, res) => {
    sendJson(res, 200, [...sessions.byToken.values()].map((s) => sessions.describe(s)));
  });
  router.add('GET', '/sessions/:token', async (req, res, { params }) => {
    const s = session(res, params.token);
    if (s) sendJson(res, 200, sessions.describe(s));
  });
  // The token stops being valid; connected sides stay until they leave.
  router.add('DELETE', '/sessions/:token', async (req, res, { params }) => {
    const s = session(res, params.token);
    if (!s) return;
    s.ended = true;
    sendJson(res, 200, { ok: true });
  });
  // {techName}: "tech-changed" to the agent.
  router.add('POST', '/sessions/:token/tech-changed', async (req, res, { params }) => {
    const s = session(res, params.token);
    if (!s) return;
    const { techName = '' } = await jsonBody(req);
    sendJson(res, 200, { sent: sessions.techChanged(s, String(techName)) });
  });
  // {techName, viewOnly}: a second token, announced to the agent as "extra-tech".
  router.add('POST', '/sessions/:token/extra', async (req, res, { params }) => {
    const s = session(res, params.token);
    if (!s) return;
    if (!s.agent.ws) return sendJson(res, 409, { error: 'el agente no está conectado' });
    const { extra, sent } = sessions.addExtra(s, await jsonBody(req));
    sendJson(res, 201, { sessionId: extra.sessionId, token: extra.token, techName: extra.techName, viewOnly: extra.viewOnly, page: pageUrl(extra), sent });
  });
  // {side, how: "terminate" (TCP dropped, no closing handshake) | "close", code, reason}.
  router.add('POST', '/sessions/:token/drop', async (req, res, { params }) => {
    const s = session(res, params.token);
    if (!s) return;
    const b = await jsonBody(req);
    const side = sideOf(res, b);
    if (!side) return;
    const ws = s[side].ws;
    if (!ws) return sendJson(res, 409, { error: 'ese lado no está conectado' });
    if ((b.how ?? 'terminate') === 'terminate') ws.terminate();
    else closeFromConsole(ws, b.code ?? 1000, b.reason ?? '');
    sendJson(res, 200, { ok: true });
  });
  // {side, message}: sends `message` (an object as JSON, a text as it is) to that side.
  router.add('POST', '/sessions/:token/send', async (req, res, { params }) => {
    const s = session(res, params.token);
    if (!s) return;
    const b = await jsonBody(req);
    const side = sideOf(res, b);
    if (!side) return;
    if (!sessions.send(s, side, b.message ?? '')) return sendJson(res, 409, { error: 'ese lado no está conectado' });
    sendJson(res, 200, { ok: true });
  });
  router.add('GET', '/signal/refused', async (req, res) => sendJson(res, 200, sessions.refused));
  // {iceServers}: the list handed out in every later "welcome" of sessions without their own.
  router.add('POST', '/ice', async (req, res) => {
    const b = await jsonBody(req);
    state.iceOverride = Array.isArray(b.iceServers) ? b.iceServers : null;
    sendJson(res, 200, { iceServers: state.iceServers() });
  });
  router.add('GET', '/ice', async (req, res) => sendJson(res, 200, { iceServers: state.iceServers() }));
}
