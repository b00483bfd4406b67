// The dev console's signalling channel against scripted sides (npm `ws`): welcome, relay of the
// WebRTC messages, presence notices, replacement, hand-over, additional technicians, end, audit,
// refused tokens and the operator's view. No WebRTC here, only loopback.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';

import { startDevconsole } from '../lib/devconsole.mjs';
import { connectSide } from '../lib/fake_agent.mjs';
import { waitUntil } from '../lib/util.mjs';

let dc;
let ca;
const agent = (token) => connectSide(dc.wsUrl, token, { ca });
const tech = (token) => connectSide(dc.wsUrl, token, { ca, role: 'tech' });

before(async () => {
  dc = await startDevconsole();
  ca = readFileSync(dc.cert);
});
after(() => dc.stop());

describe('signalling', () => {
  test('welcome tells each side about the other, with the console STUN server, name and view-only', async () => {
    const { token, page } = await dc.newSession({ techName: 'Ana', viewOnly: true });
    assert.equal(page, dc.pageUrl(token));
    const a = await agent(token);
    const w = await a.next('welcome');
    assert.deepEqual(w, {
      type: 'welcome',
      peerPresent: false,
      iceServers: [{ urls: [`stun:127.0.0.1:${dc.info.stun}`] }],
      techName: 'Ana',
      viewOnly: true,
    });
    const t = await tech(token);
    const tw = await t.next('welcome');
    assert.equal(tw.peerPresent, true);
    assert.equal(tw.techName, 'Ana');
    await a.next('peer-joined');

    // And the other way round: the agent arriving second is told the technician is there.
    const s2 = await dc.newSession({ techName: 'Luis' });
    const t2 = await tech(s2.token);
    assert.equal((await t2.next('welcome')).peerPresent, false);
    const a2 = await agent(s2.token);
    const w2 = await a2.next('welcome');
    assert.equal(w2.peerPresent, true);
    assert.equal(w2.viewOnly, false);
    await t2.next('peer-joined');
    for (const x of [a, t, a2, t2]) x.close();
  });

  test('offer, answer and candidates pass unchanged; the operator lists what each side sent', async () => {
    const { token } = await dc.newSession();
    const a = await agent(token);
    const t = await tech(token);
    await a.next('peer-joined');
    const offer = { type: 'offer', sdp: { type: 'offer', sdp: 'v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n' } };
    const ice = {
      type: 'ice',
      candidate: { candidate: 'candidate:1 1 udp 2122 10.213.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'abcd' },
    };
    a.send(offer);
    a.send(ice);
    assert.deepEqual(await t.next('offer'), offer);
    assert.deepEqual(await t.next('ice'), ice);
    const answer = { type: 'answer', sdp: { type: 'answer', sdp: 'v=0\r\n' } };
    t.send(answer);
    t.send({ ...ice, candidate: { ...ice.candidate, candidate: 'candidate:2 1 udp 1 10.213.0.2 6000 typ host' } });
    assert.deepEqual(await a.next('answer'), answer);
    assert.match((await a.next('ice')).candidate.candidate, /10\.213\.0\.2 6000/);
    a.send('esto no es JSON');

    const d = await waitUntil(async () => {
      const s = await dc.session(token);
      return s.agent.sent.length === 4 && s.tech.sent.length === 3 && s;
    });
    assert.deepEqual(d.agent.sent.map((m) => m.type ?? 'unparsed'), ['auth', 'offer', 'ice', 'unparsed']);
    assert.deepEqual(d.tech.sent.map((m) => m.type), ['auth', 'answer', 'ice']);
    assert.equal(d.tech.sent[0].role, 'tech');
    a.close();
    t.close();
  });

  test('a side that leaves is announced as peer-left to the other', async () => {
    const { token } = await dc.newSession();
    const a = await agent(token);
    const t = await tech(token);
    await a.next('peer-joined');
    t.close();
    await a.next('peer-left');
    const t2 = await tech(token);
    await a.next('peer-joined');
    a.close();
    await t2.next('peer-left');
    t2.close();
  });

  test('a newer connection with the same token replaces the older, which is closed as "sustituido"', async () => {
    const { token } = await dc.newSession();
    const t = await tech(token);
    const a1 = await agent(token);
    await a1.next('welcome');
    await t.next('peer-joined');
    const a2 = await agent(token);
    await a2.next('welcome');
    const c = await a1.waitClosed();
    assert.equal(c.code, 4000);
    assert.match(c.reason, /sustituido/);
    // The technician sees a fresh agent, not one that left.
    await t.next('peer-joined');
    a2.send({ type: 'offer', sdp: { type: 'offer', sdp: 'x' } });
    await t.next('offer');
    assert.equal(t.got.filter((m) => m.type === 'peer-left').length, 0);
    const d = await dc.session(token);
    assert.equal(d.agent.connections, 2);
    assert.equal(d.agent.connected, true);
    assert.equal(d.agent.closes[0].replaced, true);
    a2.close();
    t.close();
  });

  test('unknown and finished tokens are answered "token no válido" and closed', async () => {
    for (const token of ['no-existe', '']) {
      const a = await agent(token);
      assert.deepEqual(await a.next('error'), { type: 'error', error: 'token no válido' });
      assert.equal((await a.waitClosed()).code, 4001);
    }
    // A first message that is not "auth" is refused the same way.
    const { token } = await dc.newSession();
    const ws = new WebSocket(dc.wsUrl, { ca });
    const got = [];
    ws.on('message', (d) => got.push(JSON.parse(d.toString())));
    await new Promise((r) => ws.once('open', r));
    ws.send(JSON.stringify({ type: 'offer', token }));
    await waitUntil(() => got.length === 1);
    assert.equal(got[0].error, 'token no válido');

    // "bye" from the technician reaches the agent and ends the token.
    const a = await agent(token);
    const t = await tech(token);
    await a.next('peer-joined');
    t.send({ type: 'bye', reason: 'terminada por el técnico' });
    assert.equal((await a.next('bye')).reason, 'terminada por el técnico');
    const late = await agent(token);
    assert.equal((await late.next('error')).error, 'token no válido');
    const d = await dc.session(token);
    assert.deepEqual(d.bye, { from: 'tech', reason: 'terminada por el técnico' });
    a.close();
    t.close();
  });

  test('hand-over, additional technician with its own token, audit and operator drop', async () => {
    const { token } = await dc.newSession({ techName: 'Ana' });
    const a = await agent(token);
    const t = await tech(token);
    await a.next('peer-joined');

    await dc.operator('POST', `/sessions/${token}/tech-changed`, { techName: 'Marta' });
    assert.deepEqual(await a.next('tech-changed'), { type: 'tech-changed', techName: 'Marta' });

    const extra = await dc.operator('POST', `/sessions/${token}/extra`, { techName: 'Pablo', viewOnly: true });
    assert.notEqual(extra.token, token);
    assert.deepEqual(await a.next('extra-tech'), { type: 'extra-tech', token: extra.token, techName: 'Pablo', viewOnly: true });
    const xa = await agent(extra.token);
    const xw = await xa.next('welcome');
    assert.equal(xw.techName, 'Pablo');
    assert.equal(xw.viewOnly, true);
    assert.equal(xw.peerPresent, false);
    xa.send({ type: 'bye', reason: 'rechazada por el cliente' });
    await waitUntil(async () => (await dc.session(extra.token)).ended);
    assert.equal((await dc.session(token)).ended, false);
    assert.equal((await dc.session(extra.token)).parent, token);

    a.send({ type: 'audit', action: 'tunel-abierto', detail: 'conexión al puerto 22 del equipo' });
    assert.equal((await t.next('audit')).action, 'tunel-abierto');
    assert.deepEqual((await dc.session(token)).audits, [{ action: 'tunel-abierto', detail: 'conexión al puerto 22 del equipo' }]);

    await dc.operator('POST', `/sessions/${token}/drop`, { side: 'agent' });
    assert.equal((await a.waitClosed()).code, 1006);
    await t.next('peer-left');
    const a2 = await agent(token);
    assert.equal((await a2.next('welcome')).techName, 'Marta');
    await t.next('peer-joined');
    a2.close();
    t.close();
    xa.close();
  });

  test('a session for a device sends the "connect" order on its agent channel', async () => {
    const dev = await dc.operator('POST', '/devices', { name: 'PC-01' });
    await assert.rejects(dc.newSession({ deviceId: dev.deviceId }), /409/);
    const ch = new WebSocket(dc.wsUrl.replace('/api/v1/ws', '/api/v1/agent/ws'), { ca });
    const got = [];
    ch.on('message', (d) => got.push(JSON.parse(d.toString())));
    await new Promise((r) => ch.once('open', r));
    ch.send(JSON.stringify({ type: 'agent-auth', deviceId: dev.deviceId, secret: dev.secret }));
    await waitUntil(() => got.length === 1);
    const s = await dc.newSession({ deviceId: dev.deviceId, techName: 'Ana', winSession: 2 });
    await waitUntil(() => got.length === 2);
    assert.deepEqual(got[1], { type: 'connect', sessionId: s.sessionId, token: s.token, techName: 'Ana', winSession: 2 });
    const s2 = await dc.newSession({ deviceId: dev.deviceId });
    await waitUntil(() => got.length === 3);
    assert.equal(got[2].winSession, null);
    assert.equal(got[2].token, s2.token);
    ch.close();
  });
});
