// The signalling channel, WSS /api/v1/ws: one agent side and one technician side per session
// token. The console relays the WebRTC offer, answer and candidates between the two, tells each
// side when the other comes and goes, and keeps everything both sides sent for the operator API.
//
// Both sides open with {"type":"auth","token":T}; the technician's page adds "role":"tech".
import { randomBytes, randomUUID } from 'node:crypto';
import { WebSocketServer } from 'ws';

export const SIGNAL_WS_PATH = '/api/v1/ws';
const AUTH_WAIT_MS = 15000;
const MAX_MESSAGE = 1 << 20;
// Types passed on to the other side unchanged.
const RELAYED = new Set(['offer', 'answer', 'ice']);

export const other = (side) => (side === 'agent' ? 'tech' : 'agent');

// The ws 'close' event reports what the other end answered; keep what we said.
export function closeFromConsole(ws, code, reason) {
  ws.consoleClose = { code, reason };
  ws.close(code, reason);
}

const newSide = () => ({ ws: null, connections: 0, sent: [], closes: [] });

export class Sessions {
  constructor(state) {
    this.state = state;
    // token -> session
    this.byToken = new Map();
    // Messages that arrived before a valid "auth": { message, error }.
    this.refused = [];
  }

  // A new session token. `parent` is the main session's token for an additional technician.
  create({ sessionId, token, techName = 'Técnico', viewOnly = false, deviceId = '', iceServers, parent = '' } = {}) {
    const s = {
      sessionId: sessionId || randomUUID(),
      token: token || randomBytes(18).toString('base64url'),
      techName,
      viewOnly: !!viewOnly,
      deviceId,
      iceServers: iceServers ?? null,
      parent,
      extras: [],
      ended: false,
      bye: null, // { from, reason }
      audits: [],
      agent: newSide(),
      tech: newSide(),
    };
    this.byToken.set(s.token, s);
    return s;
  }

  iceServersFor(s) {
    return s.iceServers ?? this.state.iceServers();
  }

  // The "welcome" each side gets after "auth". The agent reads peerPresent, iceServers,
  // techName and viewOnly; the page gets the same members about the agent, plus the session id.
  welcome(s, side) {
    const m = {
      type: 'welcome',
      peerPresent: s[other(side)].ws !== null,
      iceServers: this.iceServersFor(s),
      techName: s.techName,
      viewOnly: s.viewOnly,
    };
    if (side === 'tech') m.sessionId = s.sessionId;
    return m;
  }

  send(s, side, msg) {
    const ws = s[side].ws;
    if (!ws || ws.readyState !== ws.OPEN) return false;
    ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg));
    return true;
  }

  describe(s) {
    const side = (x) => ({
      connected: x.ws !== null,
      connections: x.connections,
      closes: x.closes,
      sent: x.sent,
    });
    return {
      sessionId: s.sessionId,
      token: s.token,
      techName: s.techName,
      viewOnly: s.viewOnly,
      deviceId: s.deviceId,
      parent: s.parent,
      extras: s.extras,
      ended: s.ended,
      bye: s.bye,
      audits: s.audits,
      agent: side(s.agent),
      tech: side(s.tech),
    };
  }

  // One authenticated connection of `side` in session `s`; an older one with the same token and
  // side is closed with a reason the agent recognises as "replaced".
  attach(s, side, ws) {
    const old = s[side].ws;
    if (old) {
      old.replaced = true;
      closeFromConsole(old, 4000, 'sustituido por una conexión nueva');
    }
    s[side].ws = ws;
    s[side].connections++;
    this.send(s, side, this.welcome(s, side));
    // A side that (re)joins always means a fresh peer connection on both ends.
    this.send(s, other(side), { type: 'peer-joined' });
  }

  // Recorded with the console's own code and reason when the console closed it.
  detach(s, side, ws, code, reason) {
    const c = ws.consoleClose ?? { code, reason };
    s[side].closes.push({ ...c, byConsole: !!ws.consoleClose, replaced: !!ws.replaced });
    if (s[side].ws !== ws) return;
    s[side].ws = null;
    this.send(s, other(side), { type: 'peer-left' });
  }

  // Handles one message of an authenticated side.
  receive(s, side, msg) {
    if (RELAYED.has(msg.type)) {
      this.send(s, other(side), msg);
    } else if (msg.type === 'bye') {
      s.ended = true;
      s.bye = { from: side, reason: String(msg.reason ?? '') };
      this.send(s, other(side), { type: 'bye', reason: s.bye.reason });
    } else if (msg.type === 'audit' && side === 'agent') {
      const a = { action: String(msg.action ?? ''), detail: String(msg.detail ?? '') };
      s.audits.push(a);
      this.send(s, 'tech', { type: 'audit', ...a });
    }
  }

  // The console hands the session over to another technician.
  techChanged(s, techName) {
    s.techName = techName;
    return this.send(s, 'agent', { type: 'tech-changed', techName });
  }

  // An additional technician: his own token, announced on the main session's agent side.
  addExtra(s, { techName = 'Técnico adicional', viewOnly = false } = {}) {
    const extra = this.create({ techName, viewOnly, deviceId: s.deviceId, iceServers: s.iceServers, parent: s.token });
    s.extras.push(extra.token);
    const sent = this.send(s, 'agent', { type: 'extra-tech', token: extra.token, techName, viewOnly: !!viewOnly });
    return { extra, sent };
  }
}

export function installSignal({ wsRoutes, state }) {
  // The operator's list wins; else what the server set once its STUN responder was bound.
  state.iceServers ??= () => state.iceOverride ?? state.iceDefault ?? [];
  const sessions = new Sessions(state);
  // Sessions of the settings file: a console restarted with them still knows the tokens an
  // agent was given before, as a real console keeps them across its own restarts.
  for (const s of state.presetSessions) sessions.create(s);
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE });

  wss.on('connection', (ws) => {
    let s = null;
    let side = null;
    const authTimer = setTimeout(() => ws.terminate(), AUTH_WAIT_MS);

    ws.on('message', (data) => {
      let msg;
      try {
        msg = JSON.parse(data.toString('utf8'));
      } catch {
        msg = null;
      }
      if (!msg || typeof msg !== 'object' || Array.isArray(msg)) {
        if (s) s[side].sent.push({ unparsed: data.toString('utf8') });
        return;
      }
      if (!s) {
        clearTimeout(authTimer);
        const found = msg.type === 'auth' ? sessions.byToken.get(String(msg.token ?? '')) : undefined;
        if (!found || found.ended) {
          sessions.refused.push(msg);
          ws.send(JSON.stringify({ type: 'error', error: 'token no válido' }));
          ws.close(4001, 'token no válido');
          return;
        }
        s = found;
        side = msg.role === 'tech' ? 'tech' : 'agent';
        s[side].sent.push(msg);
        sessions.attach(s, side, ws);
        return;
      }
      s[side].sent.push(msg);
      sessions.receive(s, side, msg);
    });

    ws.on('close', (code, reason) => {
      clearTimeout(authTimer);
      if (s) sessions.detach(s, side, ws, code, reason.toString('utf8'));
    });
    ws.on('error', () => {});
  });

  wsRoutes.set(SIGNAL_WS_PATH, (req, socket, head) => {
    wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
  });
  return sessions;
}
