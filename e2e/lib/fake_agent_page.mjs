// An agent played by a second browser page, to test the technician page on its own: it joins
// the signalling channel with the token, offers the agent's four channels, says hello, and can
// send chat lines and screen messages that it makes itself (PNG and JPEG through a canvas).
// `installFakeAgent` runs inside the page (page.evaluate).
export function installFakeAgent({ token }) {
  const A = {
    got: [], // signalling messages
    input: [], // JSON messages from the technician on "input"
    chat: [],
    open: [],
    offers: 0,
  };
  window.agent = A;
  let pc = null;
  const ch = {};
  const ws = new WebSocket(`wss://${location.host}/api/v1/ws`);
  const signal = (m) => ws.send(JSON.stringify(m));
  let iceServers = [];

  async function start() {
    if (pc) pc.close();
    pc = new RTCPeerConnection({ iceServers });
    A.offers++;
    pc.onicecandidate = (e) => e.candidate && signal({ type: 'ice', candidate: e.candidate.toJSON() });
    for (const label of ['screen', 'input', 'chat', 'files']) {
      const c = pc.createDataChannel(label);
      c.binaryType = 'arraybuffer';
      ch[label] = c;
      c.onopen = () => {
        A.open.push(label);
        if (label === 'input') {
          c.send(JSON.stringify({ t: 'hello', name: 'falso', audio: false, files: false, tunnel: true, viewOnly: false }));
          c.send(JSON.stringify({ t: 'notice', msg: 'aviso de prueba' }));
          c.send(JSON.stringify({ t: 'eco', on: true, kbps: 1500 }));
        }
      };
    }
    ch.input.onmessage = (e) => A.input.push(JSON.parse(e.data));
    ch.chat.onmessage = (e) => A.chat.push(JSON.parse(e.data));
    await pc.setLocalDescription(await pc.createOffer());
    signal({ type: 'offer', sdp: { type: 'offer', sdp: pc.localDescription.sdp } });
  }

  ws.onopen = () => signal({ type: 'auth', token });
  ws.onmessage = async (e) => {
    const m = JSON.parse(e.data);
    A.got.push(m);
    if (m.type === 'welcome') {
      iceServers = m.iceServers ?? [];
      if (m.peerPresent) await start();
    } else if (m.type === 'peer-joined') await start();
    else if (m.type === 'answer') await pc?.setRemoteDescription(m.sdp);
    else if (m.type === 'ice') await pc?.addIceCandidate(m.candidate).catch(() => {});
  };

  A.sendChat = (text) => ch.chat.send(JSON.stringify({ type: 'chat', text }));
  A.sendInput = (m) => ch.input.send(JSON.stringify(m));
  A.bye = (reason) => signal({ type: 'bye', reason });

  const u16 = (v, o, x) => v.setUint16(o, x, true);
  A.size = (w, h) => {
    const b = new ArrayBuffer(5);
    const v = new DataView(b);
    v.setUint8(0, 1);
    u16(v, 1, w);
    u16(v, 3, h);
    ch.screen.send(b);
  };
  // A run of one colour: kind 4 is PNG, kind 2 JPEG.
  A.run = async (kind, x, y, w, h, colour) => {
    const c = new OffscreenCanvas(w, h);
    const g = c.getContext('2d');
    g.fillStyle = colour;
    g.fillRect(0, 0, w, h);
    const img = new Uint8Array(await (await c.convertToBlob({ type: kind === 4 ? 'image/png' : 'image/jpeg', quality: 0.95 })).arrayBuffer());
    const b = new Uint8Array(9 + img.length);
    const v = new DataView(b.buffer);
    v.setUint8(0, kind);
    u16(v, 1, x);
    u16(v, 3, y);
    u16(v, 5, w);
    u16(v, 7, h);
    b.set(img, 9);
    ch.screen.send(b.buffer);
  };
  A.frameEnd = (seq) => {
    const b = new ArrayBuffer(5);
    const v = new DataView(b);
    v.setUint8(0, 3);
    v.setUint32(1, seq, true);
    ch.screen.send(b);
  };
}
