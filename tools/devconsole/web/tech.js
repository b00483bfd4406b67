// The technician's side of a support session, in the browser's own WebRTC: joins the signalling
// channel with the session token, answers each offer of the agent, and shows what arrives on the
// agent's data channels. Everything received is kept in `window.tech` for the tests.
//
// Page parameters: token (required), relay=1 (relay candidates only), view=WxH (viewer size
// reported to the agent instead of the picture area's own).
import { makeClipboard } from './clipboard.js';
import { AudioPlayer, decodeAudioPacket } from './audio.js';
import { makeFiles } from './files.js';
import { makeFileManager } from './fsmgr.js';
import { FORMATS, ScreenDecoder } from './screen.js';
import { setupInventory } from './inventory.js';
import { initPrivacy } from './privacy.js';
import { initPlain } from './plain.js';
import { setupTunnels } from './tunnel.js';

const params = new URLSearchParams(location.search);
const token = params.get('token') ?? '';
const forceRelay = params.get('relay') === '1';
const fixedView = /^(\d+)x(\d+)$/.exec(params.get('view') ?? '');

const $ = (id) => document.getElementById(id);
const canvas = $('screen');
const decoder = new ScreenDecoder(canvas);
// Each drawn frame is acknowledged, so the agent keeps at most two frames ahead of this page and
// skips to the newest picture when it is slow to draw (paced=0: not acknowledged, the agent sends
// at its own pace). `tech.drawn`, when set, runs first and holds the next frame until it is done.
const paced = params.get('paced') !== '0';
decoder.onFrame = async (stats) => {
  try {
    await tech.drawn?.(stats);
  } finally {
    // Even when the hook fails: an unacknowledged frame would hold the agent back for good.
    if (paced) sendInput({ t: 'ack', seq: stats.seq });
  }
};

const tech = {
  state: 'sin conectar',
  welcome: null,
  signal: [], // every signalling message received, in order
  signalCloses: [], // {code, reason} of each signalling connection that ended
  offers: 0,
  pcStates: [],
  labels: [], // the agent's channels, in arrival order (all peers)
  open: [], // labels of the current peer's channels that are open
  input: [], // every JSON message on "input"
  hello: null,
  notices: [],
  ice: [],
  eco: [],
  chat: [], // {from: "agent" | "tech", text}
  files: [],
  tunnels: {}, // label -> {messages (binary ones decoded as UTF-8), closed}
  audits: [],
  monitors: null, // last "monitors" message
  perf: null, // last "perf" message
  formats: null, // screen formats the agent granted
  typed: [], // every "typed" message (progress, final, refusal)
  ended: null, // reason of "bye"
  screen: decoder.stats,
  pixel: (x, y) => decoder.pixel(x, y),
  screenSettled: () => decoder.settled(),
  sendChat,
  sendInput,
  sendView,
  typeText,
  sendChars,
  end,
  openTunnel,
  tunnelSend,
  selectedPair,
  reconnectSignal: () => ws?.close(1000),
  flood,
};
const clipboard = makeClipboard({ send: (m) => sendInput(m), box: $('clip-text'), status: $('clip-state') });
tech.clip = clipboard.state;
tech.sendClip = clipboard.sendText;
window.tech = tech;
const inventory = setupInventory(tech, sendInput);
const privacy = initPrivacy(tech, sendInput);
const plain = initPlain(tech, sendInput);
const player = new AudioPlayer({ listen: $('audio-on'), mute: $('audio-mute'), send: sendInput });
tech.audio = player.stats;
tech.decodeAudioPacket = decodeAudioPacket;
tech.audioLevel = () => player.level();
const files = makeFiles(() => channels.get('files'), (id) => document.getElementById(id));
tech.xfer = files.state;
const fileManager = makeFileManager(() => channels.get('fs'), (id) => document.getElementById(id));
tech.fsm = fileManager.state;

let ws = null;
let pc = null;
let iceServers = [];
const channels = new Map();
const tunnelChannels = new Map();
setupTunnels(tech, () => pc);
let queue = Promise.resolve(); // signalling messages are handled one after the other

const setState = (text) => {
  tech.state = text;
  $('state').textContent = text;
};
const addLine = (list, text) => {
  const li = document.createElement('li');
  li.textContent = text;
  $(list).append(li);
};

// ---- signalling ---------------------------------------------------------------------------

function connectSignal() {
  ws = new WebSocket(`wss://${location.host}/api/v1/ws`);
  const mine = ws;
  ws.onopen = () => {
    mine.send(JSON.stringify({ type: 'auth', token, role: 'tech' }));
    setState('esperando al equipo');
  };
  ws.onmessage = (e) => {
    let m;
    try {
      m = JSON.parse(e.data);
    } catch {
      return;
    }
    tech.signal.push(m);
    queue = queue.then(() => onSignal(m)).catch((err) => addLine('notices', `error: ${err.message ?? err}`));
  };
  ws.onclose = (e) => {
    tech.signalCloses.push({ code: e.code, reason: e.reason });
    if (mine !== ws) return;
    // A lost link comes back by itself; an explicit close (1000) is reopened at once.
    if (tech.ended || e.code === 4000 || e.code === 4001) {
      setState(tech.ended ? 'sesión terminada' : `señalización cerrada: ${e.reason}`);
      return;
    }
    setState('reconectando con la consola');
    setTimeout(connectSignal, e.code === 1000 ? 0 : 500);
  };
}

const sendSignal = (m) => {
  if (ws?.readyState === WebSocket.OPEN) ws.send(JSON.stringify(m));
};

async function onSignal(m) {
  switch (m.type) {
    case 'welcome':
      tech.welcome = m;
      iceServers = m.iceServers ?? [];
      $('peer').textContent = m.peerPresent ? 'equipo conectado' : 'equipo ausente';
      break;
    case 'offer':
      await answerOffer(m.sdp);
      break;
    case 'ice':
      if (pc && m.candidate) await pc.addIceCandidate(m.candidate).catch(() => {});
      break;
    case 'peer-joined':
      $('peer').textContent = 'equipo conectado';
      break;
    case 'peer-left':
      // The agent keeps its peer while it dials its signalling again; a new offer replaces it.
      $('peer').textContent = 'equipo ausente';
      break;
    case 'audit':
      tech.audits.push(m);
      addLine('notices', `auditoría: ${m.action} ${m.detail}`);
      break;
    case 'bye':
      tech.ended = m.reason ?? '';
      setState(`sesión terminada: ${tech.ended}`);
      closePeer();
      break;
    case 'error':
      addLine('notices', `consola: ${m.error}`);
      break;
  }
}

// ---- peer connection ------------------------------------------------------------------------

function closePeer() {
  if (pc) pc.close();
  pc = null;
  channels.clear();
  tech.open = [];
  inventory.reset();
}

const PC_STATES = {
  new: 'preparando la conexión',
  connecting: 'conectando con el equipo',
  connected: 'conectado con el equipo',
  disconnected: 'conexión inestable',
  failed: 'no se ha podido conectar',
  closed: 'conexión cerrada',
};

// Every offer is a fresh peer on the agent's side, so it gets a fresh peer here too.
async function answerOffer(sdp) {
  closePeer();
  const mine = new RTCPeerConnection({ iceServers, iceTransportPolicy: forceRelay ? 'relay' : 'all' });
  pc = mine;
  tech.offers++;
  mine.onicecandidate = (e) => {
    if (e.candidate && pc === mine) sendSignal({ type: 'ice', candidate: e.candidate.toJSON() });
  };
  mine.onconnectionstatechange = () => {
    if (pc !== mine) return;
    tech.pcStates.push(mine.connectionState);
    setState(PC_STATES[mine.connectionState] ?? mine.connectionState);
  };
  mine.ondatachannel = (e) => attachChannel(e.channel, mine);
  await mine.setRemoteDescription(sdp);
  await mine.setLocalDescription(await mine.createAnswer());
  sendSignal({ type: 'answer', sdp: { type: mine.localDescription.type, sdp: mine.localDescription.sdp } });
}

function attachChannel(ch, owner) {
  ch.binaryType = 'arraybuffer';
  tech.labels.push(ch.label);
  channels.set(ch.label, ch);
  const opened = () => {
    if (pc !== owner) return;
    tech.open.push(ch.label);
    if (ch.label === 'input') {
      sendView();
      // The agent answers with what it grants (formats=0: the default messages only).
      if (params.get('formats') !== '0') sendInput({ t: 'formats', want: FORMATS });
    }
  };
  if (ch.readyState === 'open') opened();
  else ch.onopen = opened;
  ch.onclose = () => {
    // An older peer's channels close late, after the new peer's of the same label opened.
    if (pc === owner) tech.open = tech.open.filter((l) => l !== ch.label);
  };
  ch.onmessage = (e) => {
    if (pc !== owner) return;
    if (ch.label === 'screen') {
      screenBytes += typeof e.data === 'string' ? e.data.length : e.data.byteLength;
      decoder.push(e.data);
    }
    else if (ch.label === 'input') onInputMessage(e.data);
    else if (ch.label === 'chat') onChat(e.data);
    else if (ch.label === 'audio') player.push(e.data);
    else if (ch.label === 'files') {
      tech.files.push(typeof e.data === 'string' ? e.data : e.data.byteLength);
      files.onMessage(e.data);
    }
    else if (ch.label === 'fs') fileManager.onMessage(e.data);
  };
}

function onInputMessage(data) {
  let m;
  try {
    m = JSON.parse(data);
  } catch {
    return;
  }
  tech.input.push(m);
  inventory.onMessage(m);
  switch (m.t) {
    case 'hello':
      tech.hello = m;
      $('hello').textContent = JSON.stringify(m, null, 1);
      privacy.hello(m);
      plain.hello(m);
      break;
    case 'privacy':
      privacy.message(m);
      break;
    case 'notice':
      tech.notices.push(m.msg);
      addLine('notices', m.msg);
      break;
    case 'ice':
      tech.ice.push(m);
      addLine('notices', `ruta ICE ${m.sel} (parejas ${m.pairs})`);
      break;
    case 'monitors':
      tech.monitors = m;
      fillMonitors(m);
      break;
    case 'perf':
      tech.perf = m;
      break;
    case 'formats':
      tech.formats = m.on;
      break;
    case 'typed':
      tech.typed.push(m);
      showTyped(m);
      break;
    case 'clip':
      clipboard.onClip(m);
      break;
    case 'audio':
      player.status(m);
      if (m.error) addLine('notices', m.error);
      break;
    case 'eco':
      tech.eco.push(m);
      addLine('notices', m.on ? `modo económico (${m.kbps} kbps)` : 'modo económico desactivado');
      break;
  }
}

function onChat(data) {
  let m;
  try {
    m = JSON.parse(data);
  } catch {
    return;
  }
  if (m.type !== 'chat') return;
  tech.chat.push({ from: 'agent', text: m.text });
  addLine('chat', `equipo: ${m.text}`);
}

function send(label, text) {
  const ch = channels.get(label);
  if (!ch || ch.readyState !== 'open') return false;
  ch.send(text);
  return true;
}

// `count` binary messages of `size` bytes on the agent's channel `label`, paced by the channel's
// buffer; resolves with the bytes handed over once the buffer has drained (tests of what the
// agent keeps of what it is sent).
async function flood(label, count, size) {
  const ch = channels.get(label);
  if (!ch || ch.readyState !== 'open') return 0;
  const chunk = new Uint8Array(size);
  ch.bufferedAmountLowThreshold = 1 << 20;
  const low = () => new Promise((r) => ch.addEventListener('bufferedamountlow', r, { once: true }));
  let sent = 0;
  for (let i = 0; i < count; ++i) {
    if (ch.bufferedAmount > 4 << 20) await low();
    ch.send(chunk);
    sent += size;
  }
  while (ch.bufferedAmount > 0) await new Promise((r) => setTimeout(r, 50));
  return sent;
}

function sendChat(text) {
  if (!send('chat', JSON.stringify({ type: 'chat', text }))) return false;
  tech.chat.push({ from: 'tech', text });
  addLine('chat', `yo: ${text}`);
  return true;
}

function sendInput(m) {
  return send('input', JSON.stringify(m));
}

// The space the picture may take, in device pixels (the agent scales the screen down to it).
function sendView() {
  const dpr = window.devicePixelRatio || 1;
  const w = fixedView ? Number(fixedView[1]) : Math.round($('view').clientWidth * dpr);
  const h = fixedView ? Number(fixedView[2]) : Math.round($('view').clientHeight * dpr);
  return sendInput({ t: 'view', w, h });
}

// Remote typing: a whole text typed by the agent at its own pace ("typed" reports progress), or
// short pieces and named keys typed in order.
function typeText(text) {
  return sendInput({ t: 'type', text });
}

function sendChars(text, code) {
  return sendInput(code ? { t: 'chars', text: text ?? '', code } : { t: 'chars', text });
}

function showTyped(m) {
  let text;
  if (m.error) text = `no se puede escribir: ${m.error}`;
  else if (m.end) text = m.stopped ? `detenido: ${m.done} de ${m.total}` : `escrito: ${m.done} de ${m.total}`;
  else text = `escribiendo: ${m.done} de ${m.total}`;
  $('typed').textContent = text;
}

function end() {
  sendSignal({ type: 'bye', reason: 'terminada por el técnico' });
  setState('terminando la sesión');
}

// Opens "tcp:<port>" and resolves with the agent's first answer ("OK" or "ERR ...") and whether
// the channel closed by then; the record goes on filling in `tech.tunnels`.
function openTunnel(port, ms = 10000) {
  if (!pc) return Promise.reject(new Error('no hay conexión con el equipo'));
  const ch = pc.createDataChannel(`tcp:${port}`);
  ch.binaryType = 'arraybuffer';
  tunnelChannels.set(ch.label, ch);
  const rec = { messages: [], closed: false };
  tech.tunnels[ch.label] = rec;
  return new Promise((resolve) => {
    const done = () => resolve({ first: rec.messages[0] ?? null, closed: rec.closed });
    const timer = setTimeout(done, ms);
    ch.onmessage = (e) => {
      rec.messages.push(typeof e.data === 'string' ? e.data : new TextDecoder().decode(e.data));
      if (rec.messages.length === 1) {
        clearTimeout(timer);
        done();
      }
    };
    ch.onclose = () => {
      rec.closed = true;
      if (!rec.messages.length) {
        clearTimeout(timer);
        done();
      }
    };
  });
}

// Bytes for the TCP connection behind an open tunnel (text, sent as binary).
function tunnelSend(port, text) {
  const ch = tunnelChannels.get(`tcp:${port}`);
  if (!ch || ch.readyState !== 'open') return false;
  ch.send(new TextEncoder().encode(text));
  return true;
}

// "local/remote" candidate types of the selected pair, or "" before there is one.
async function selectedPair() {
  if (!pc) return '';
  const stats = await pc.getStats();
  let pair = null;
  stats.forEach((s) => {
    if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
  });
  if (!pair) return '';
  const l = stats.get(pair.localCandidateId);
  const r = stats.get(pair.remoteCandidateId);
  return l && r ? `${l.candidateType}/${r.candidateType}` : '';
}

// ---- page controls --------------------------------------------------------------------------

$('end').onclick = end;
$('chat-form').onsubmit = (e) => {
  e.preventDefault();
  const text = $('chat-text').value;
  if (text && sendChat(text)) $('chat-text').value = '';
};
window.addEventListener('resize', () => sendView());

// Mouse and keyboard on the picture, in the picture's own pixels.
const at = (e) => ({
  x: Math.floor((e.offsetX * canvas.width) / Math.max(1, canvas.clientWidth)),
  y: Math.floor((e.offsetY * canvas.height) / Math.max(1, canvas.clientHeight)),
});
canvas.addEventListener('mousemove', (e) => sendInput({ t: 'mm', ...at(e) }));
canvas.addEventListener('mousedown', (e) => {
  canvas.focus();
  sendInput({ t: 'md', ...at(e), b: e.button });
});
canvas.addEventListener('mouseup', (e) => sendInput({ t: 'mu', ...at(e), b: e.button }));
canvas.addEventListener('contextmenu', (e) => e.preventDefault());
canvas.addEventListener(
  'wheel',
  (e) => {
    e.preventDefault();
    // 120 per notch; Chromium reports about 100 pixels per notch.
    const k = e.deltaMode === 1 ? 120 : 1.2;
    sendInput({ t: 'mw', dx: Math.round(e.deltaX * k), dy: Math.round(e.deltaY * k) });
  },
  { passive: false },
);
// A key event without a physical key (an on-screen keyboard, an input method) carries only the
// character: it is typed as a character instead.
const bareChar = (e) => e.code === '' && [...e.key].length === 1 && !/\p{C}/u.test(e.key);
canvas.addEventListener('keydown', (e) => {
  e.preventDefault();
  if (bareChar(e)) sendChars(e.key);
  else sendInput({ t: 'kd', code: e.code });
});
canvas.addEventListener('keyup', (e) => {
  e.preventDefault();
  if (!bareChar(e)) sendInput({ t: 'ku', code: e.code });
});

// Keys held when the page or the picture loses focus would otherwise stay down on the agent.
window.addEventListener('blur', () => sendInput({ t: 'release' }));
canvas.addEventListener('blur', () => sendInput({ t: 'release' }));

$('cad').onclick = () => sendInput({ t: 'cad' });
$('type-form').onsubmit = (e) => {
  e.preventDefault();
  const text = $('type-text').value;
  if (text) typeText(text);
};
$('type-stop').onclick = () => sendInput({ t: 'typestop' });
$('refresh').onclick = () => sendInput({ t: 'refresh' });
$('quality').onchange = (e) => sendInput({ t: 'quality', q: e.target.value });
$('monitor').onchange = (e) => sendInput({ t: 'monitor', i: Number(e.target.value) });

function fillMonitors(m) {
  const sel = $('monitor');
  sel.replaceChildren();
  const add = (value, text) => {
    const o = document.createElement('option');
    o.value = String(value);
    o.textContent = text;
    sel.append(o);
  };
  (m.list ?? []).forEach((mon, i) => add(i, `${i + 1}: ${mon.w}×${mon.h}${mon.primary ? ' (principal)' : ''}`));
  add(-1, 'todos');
  sel.value = String(m.sel ?? 0);
}

// Once a second: frames and kilobits per second seen here, the agent's last timings and the route.
let screenBytes = 0;
let lastFrames = 0;
setInterval(async () => {
  const fps = decoder.stats.frames - lastFrames;
  lastFrames = decoder.stats.frames;
  const kbps = (screenBytes * 8) / 1000;
  screenBytes = 0;
  const pair = await selectedPair().catch(() => '');
  const lastIce = tech.ice.at(-1)?.sel ?? '';
  const route = (pair || lastIce) === '' ? '—' : /relay/.test(pair || lastIce) ? 'relay' : 'direct';
  const p = tech.perf;
  const times = p ? `captura ${p.cap.toFixed(1)} ms · codificación ${p.enc.toFixed(1)} ms` : 'captura — · codificación —';
  tech.overlay = `${fps} fps · ${kbps.toFixed(0)} kbps · ${times} · ruta ${route}`;
  $('overlay').textContent = tech.overlay;
}, 1000);

if (token) connectSignal();
else setState('falta el parámetro token');
