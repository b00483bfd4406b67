// The real agent (tolvo-session-driver, no desktop) and the technician page in Chromium, joined
// through the dev console inside the private network: channels and hello, ICE summary, chat,
// tunnel refusals, the technician's "bye", lost signalling on either side, a refused token and an
// additional technician.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { startAgent } from '../lib/agent.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { ADDR } from '../lib/netns.mjs';
import { whyNot } from '../lib/skip.mjs';
import { waitUntil } from '../lib/util.mjs';

const skip = whyNot({ agent: true });

let dc;
let browser;
const agents = [];

// One session: a fresh token, the agent dialling it and the page joined with it, up to the hello.
async function startSession({ techName = 'Ana', pageParams = {}, agentArgs = [] } = {}) {
  const s = await dc.newSession({ techName });
  const agent = startAgent(dc, s.token, { tech: techName, extraArgs: agentArgs });
  agents.push(agent);
  const page = await browser.openTech(dc.pageUrl(s.token, pageParams));
  await page.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 });
  return { ...s, agent, page };
}

const tech = (page, fn, arg) => page.evaluate(fn, arg);

describe('session with the real agent', { skip }, () => {
  before(async () => {
    dc = await startDevconsole({ host: ADDR });
    browser = await launchBrowser();
  });
  after(async () => {
    await Promise.all(agents.map((a) => a.stop()));
    await browser?.close();
    await dc?.stop();
  });

  test('the agent creates four channels and says hello; the ICE summary follows', async () => {
    const { page, agent } = await startSession();
    const t = await tech(page, () => window.tech);
    assert.deepEqual([...t.labels].sort(), ['chat', 'files', 'input', 'screen']);
    const h = t.hello;
    assert.equal(h.t, 'hello');
    // No audio source and no file roots in this agent.
    assert.equal(h.audio, false);
    assert.equal(h.files, false);
    assert.equal(h.tunnel, true);
    assert.equal(h.quality, true);
    assert.equal(h.admin, false);
    assert.equal(h.viewOnly, false);
    assert.ok(h.ips.includes(ADDR) || h.ips.includes('10.213.0.2'), `ips: ${h.ips}`);
    assert.equal(t.welcome.techName, 'Ana');

    // Five seconds after "connected" the agent sends its ICE summary.
    await page.waitForFunction(() => window.tech.ice.length > 0, null, { timeout: 15000 });
    const ice = await tech(page, () => window.tech.ice[0]);
    assert.match(ice.sel, /^(host|prflx|srflx)\/(host|prflx|srflx)$/);
    assert.ok(ice.local.host >= 1, JSON.stringify(ice));
    assert.ok(ice.directOk >= 1, JSON.stringify(ice));
    assert.equal(ice.mdns, 0);
    assert.ok(!/relay/.test(await tech(page, () => window.tech.selectedPair())));
    await agent.waitRecord((r) => r.msg === 'ruta ICE');
  });

  test('what the page sends on "screen" is not kept by the agent', async (t) => {
    const { page, agent } = await startSession();
    await page.waitForFunction(() => window.tech.open.includes('screen'), null, { timeout: 10000 });
    const rss = () => {
      const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${agent.proc.pid}/status`, 'utf8'));
      return Number(m[1]) * 1024;
    };
    await new Promise((r) => setTimeout(r, 1000));
    const before = rss();
    const sent = await tech(page, () => window.tech.flood('screen', 1600, 65536));
    assert.equal(sent, 100 * 1024 * 1024);
    await new Promise((r) => setTimeout(r, 1000));
    const grown = rss() - before;
    t.diagnostic(`resident memory after 100 MB on "screen": ${(grown / 1048576).toFixed(1)} MB more`);
    assert.ok(grown < 12 * 1024 * 1024, `the agent grew by ${(grown / 1048576).toFixed(1)} MB`);
    // Still serving the page.
    assert.ok(await tech(page, () => window.tech.sendChat('¿sigues ahí?')));
    await agent.waitRecord((r) => r.msg === 'chat' && r.texto === '¿sigues ahí?');
  });

  test('"lock" in a loop while the agent reconnects: no thread per message, one lock after', async (t) => {
    const { page, agent, token } = await startSession();
    await page.waitForFunction(() => window.tech.open.includes('input'), null, { timeout: 10000 });
    const threads = () => readdirSync(`/proc/${agent.proc.pid}/task`).length;
    // The console pauses right after dropping the agent's link: every dial hangs in its TLS
    // handshake, so the agent's loop stays in its reconnect and reads none of its events.
    await dc.operator('POST', `/sessions/${token}/drop`, { side: 'agent', how: 'terminate' });
    process.kill(dc.pid, 'SIGSTOP');
    let before;
    let after;
    try {
      await agent.waitRecord((r) => r.msg === 'estado' && r.texto === 'Reconectando con el servidor de soporte…');
      before = threads();
      const ok = await tech(page, () => {
        let n = 0;
        for (let i = 0; i < 20000; ++i) n += window.tech.sendInput({ t: 'lock' }) ? 1 : 0;
        return n;
      });
      assert.equal(ok, 20000);
      await new Promise((r) => setTimeout(r, 2000));
      after = threads();
    } finally {
      process.kill(dc.pid, 'SIGCONT');
    }
    t.diagnostic(`agent threads: ${before} before the flood, ${after} after it`);
    // A dial in progress may hold a thread or two of its own; one per message would be thousands.
    assert.ok(after <= before + 8, `threads: ${before} -> ${after}`);
    await agent.waitRecord((r) => r.msg === 'señalización reconectada', 30000);
    // This agent has no desktop to lock: the one lock the flood became answers with why.
    await page.waitForFunction(() => window.tech.notices.includes('no hay escritorio en esta sesión'), null, { timeout: 10000 });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal((await tech(page, () => window.tech.notices)).filter((n) => n === 'no hay escritorio en esta sesión').length, 1);
    assert.equal(agent.proc.exitCode, null, 'the agent is alive');
  });

  test('chat both ways; the technician\'s lines are cut to 2000 characters', async () => {
    const { page, agent } = await startSession({ techName: 'Luis' });
    agent.userChat('buenos días, no me funciona la impresora');
    await page.waitForFunction(() => window.tech.chat.some((c) => c.from === 'agent' && c.text === 'buenos días, no me funciona la impresora'));
    assert.ok(await tech(page, () => window.tech.sendChat('hola, ¿me ves?')));
    await agent.waitRecord((r) => r.msg === 'chat' && r.texto === 'hola, ¿me ves?' && r.de === 'Luis');
    // Characters of three bytes: the cut counts characters, not bytes.
    const long = '€'.repeat(1999) + 'ñ' + 'x'.repeat(500);
    await tech(page, (text) => window.tech.sendChat(text), long);
    const r = await agent.waitRecord((x) => x.msg === 'chat' && x.texto.startsWith('€'));
    assert.equal([...r.texto].length, 2000);
    assert.equal(r.texto, '€'.repeat(1999) + 'ñ');
  });

  test('tunnel channels with a bad port are answered "ERR puerto no válido" and closed', async () => {
    const { page } = await startSession();
    for (const port of ['0', '70000', 'abc']) {
      const r = await tech(page, (p) => window.tech.openTunnel(p), port);
      assert.equal(r.first, 'ERR puerto no válido', `tcp:${port}`);
      await page.waitForFunction((l) => window.tech.tunnels[l].closed, `tcp:${port}`, { timeout: 5000 });
    }
  });

  test('a tunnel to a listening port carries bytes both ways and is audited', async () => {
    const server = net.createServer((sock) => sock.pipe(sock));
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const port = server.address().port;
    try {
      const { page, token } = await startSession();
      const r = await tech(page, (p) => window.tech.openTunnel(p, 5000), port);
      assert.equal(r.first, 'OK');
      assert.ok(await tech(page, (p) => window.tech.tunnelSend(p, 'eco por el túnel'), port));
      await page.waitForFunction((l) => window.tech.tunnels[l].messages.includes('eco por el túnel'), `tcp:${port}`, { timeout: 5000 });
      const detail = `conexión al puerto ${port} del equipo`;
      await waitUntil(async () => (await dc.session(token)).audits.some((a) => a.action === 'tunel-abierto' && a.detail === detail));
      await page.waitForFunction((d) => window.tech.audits.some((a) => a.detail === d), detail);
    } finally {
      server.close();
    }
  });

  test('"bye" from the technician ends the agent', async () => {
    const { page, agent, token } = await startSession();
    await tech(page, () => window.tech.end());
    await agent.waitRecord((r) => r.msg === 'sesión terminada' && r.motivo === 'El técnico ha terminado la sesión.');
    assert.deepEqual(await agent.waitExit(), { code: 0, signal: null });
    const d = await dc.session(token);
    assert.deepEqual(d.bye, { from: 'tech', reason: 'terminada por el técnico' });
    assert.equal(d.agent.connected, false);
    await page.waitForFunction(() => window.tech.signal.some((m) => m.type === 'peer-left'));
  });

  test('the agent reconnects its lost signalling; a technician who comes back gets a fresh offer', async () => {
    const { page, agent, token } = await startSession();
    // The agent's link dropped without a closing handshake: it dials again and keeps its peer.
    await dc.operator('POST', `/sessions/${token}/drop`, { side: 'agent', how: 'terminate' });
    await agent.waitRecord((r) => r.msg === 'señalización reconectada');
    const d = await dc.session(token);
    assert.equal(d.agent.connections, 2);
    assert.equal(d.agent.sent.filter((m) => m.type === 'auth').length, 2);
    assert.ok(await tech(page, () => window.tech.sendChat('¿sigues ahí?')));
    await agent.waitRecord((r) => r.msg === 'chat' && r.texto === '¿sigues ahí?');

    // The technician's link dropped: the page comes back, the agent hears peer-left then
    // peer-joined and makes a fresh offer, and the new peer says hello again.
    await dc.operator('POST', `/sessions/${token}/drop`, { side: 'tech', how: 'terminate' });
    await page.waitForFunction(() => window.tech.offers === 2 && window.tech.input.filter((m) => m.t === 'hello').length === 2, null, {
      timeout: 20000,
    });
    await page.waitForFunction(() => window.tech.open.length === 4);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual((await tech(page, () => window.tech.open)).sort(), ['chat', 'files', 'input', 'screen']);
    const after = await dc.session(token);
    assert.equal(after.tech.connections, 2);
    assert.equal(after.agent.sent.filter((m) => m.type === 'offer').length, 2);
    assert.ok(await tech(page, () => window.tech.sendChat('ya estoy de vuelta')));
    await agent.waitRecord((r) => r.msg === 'chat' && r.texto === 'ya estoy de vuelta');
  });

  test('a message over the read limit drops the link, which comes back; other errors only log', async () => {
    const { page, agent, token } = await startSession();
    await dc.operator('POST', `/sessions/${token}/send`, { side: 'agent', message: { type: 'note', pad: 'x'.repeat(262144) } });
    await agent.waitRecord((r) => r.msg === 'señalización reconectada');
    assert.equal((await dc.session(token)).agent.connections, 2);
    await dc.operator('POST', `/sessions/${token}/send`, { side: 'agent', message: { type: 'error', error: 'algo raro' } });
    await agent.waitRecord((r) => r.msg === 'servidor' && r.level === 'WARN' && /algo raro/.test(JSON.stringify(r)));
    assert.ok(await tech(page, () => window.tech.sendChat('todo sigue')));
    await agent.waitRecord((r) => r.msg === 'chat' && r.texto === 'todo sigue');
    assert.equal(agent.proc.exitCode, null);
  });

  test('"tech-changed" hands the session to another technician', async () => {
    const { page, agent, token } = await startSession({ techName: 'Ana' });
    await dc.operator('POST', `/sessions/${token}/tech-changed`, { techName: 'Marta' });
    await agent.waitRecord((r) => r.msg === 'sesión transferida' && r.de === 'Ana' && r.a === 'Marta');
    await agent.waitRecord(
      (r) => r.msg === 'chat' && r.de === 'Quesna' && r.texto === 'Ana ha pasado tu sesión de soporte a Marta, que te atenderá a partir de ahora.',
    );
    await agent.waitRecord((r) => r.msg === 'estado' && r.texto === 'Ana ha pasado tu sesión a Marta (Quesna). Espera un momento…');
    await tech(page, () => window.tech.sendChat('soy Marta'));
    await agent.waitRecord((r) => r.msg === 'chat' && r.de === 'Marta' && r.texto === 'soy Marta');
  });

  test('the user\'s end button reaches the technician as "bye"', async () => {
    const { page, agent, token } = await startSession();
    agent.userEnd();
    await page.waitForFunction(() => window.tech.ended === 'terminada por el cliente', null, { timeout: 10000 });
    assert.equal((await agent.waitExit()).code, 0);
    assert.deepEqual((await dc.session(token)).bye, { from: 'agent', reason: 'terminada por el cliente' });
    assert.ok(!agent.records().some((r) => r.msg === 'mensaje al usuario'));
  });

  test('the service\'s "desconectar" reaches the technician as "bye"', async () => {
    const { page, agent, token } = await startSession();
    agent.command({ cmd: 'desconectar' });
    await page.waitForFunction(() => window.tech.ended === 'desconectado por el usuario del equipo', null, { timeout: 10000 });
    assert.equal((await agent.waitExit()).code, 0);
    assert.deepEqual((await dc.session(token)).bye, { from: 'agent', reason: 'desconectado por el usuario del equipo' });
  });

  test('a second agent with the same token takes over; the first leaves quietly', async () => {
    const { page, agent, token } = await startSession();
    const second = startAgent(dc, token);
    agents.push(second);
    await agent.waitRecord((r) => r.msg === 'otra conexión ha entrado con el mismo token: esta se retira');
    assert.equal((await agent.waitExit()).code, 0);
    assert.ok(!agent.records().some((r) => r.msg === 'mensaje al usuario'));
    const d = await dc.session(token);
    assert.equal(d.agent.closes[0].replaced, true);
    assert.match(d.agent.closes[0].reason, /sustituido/);
    // The newcomer finds the technician present and offers afresh.
    await page.waitForFunction(() => window.tech.offers === 2 && window.tech.input.filter((m) => m.t === 'hello').length === 2, null, {
      timeout: 20000,
    });
    await tech(page, () => window.tech.sendChat('¿quién está?'));
    await second.waitRecord((r) => r.msg === 'chat' && r.texto === '¿quién está?');
  });

  test('an unknown token ends the agent with "La sesión ya no es válida."', async () => {
    const agent = startAgent(dc, 'no-existe');
    agents.push(agent);
    await agent.waitRecord((r) => r.msg === 'sesión terminada' && r.motivo === 'La sesión ya no es válida.');
    assert.equal((await agent.waitExit()).code, 0);
  });

  test('an additional technician joins with his own token, channels and hello', async () => {
    const { page, agent, token } = await startSession();
    const extra = await dc.operator('POST', `/sessions/${token}/extra`, { techName: 'Pablo', viewOnly: true });
    await agent.waitRecord((r) => r.msg === 'técnico adicional conectado' && r.tecnico === 'Pablo');
    const second = await browser.openTech(dc.pageUrl(extra.token));
    await second.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 });
    const t2 = await tech(second, () => window.tech);
    assert.equal(t2.hello.viewOnly, true);
    assert.equal(t2.welcome.techName, 'Pablo');
    assert.deepEqual([...t2.labels].sort(), ['chat', 'files', 'input', 'screen']);
    assert.ok(await tech(second, () => window.tech.sendChat('soy Pablo')));
    await agent.waitRecord((r) => r.msg === 'chat' && r.de === 'Pablo' && r.texto === 'soy Pablo');
    // A view-only technician cannot open tunnels.
    const tun = await tech(second, () => window.tech.openTunnel(22));
    assert.equal(tun.first, 'ERR en «Solo ver» no se puede abrir Escritorio remoto ni SSH');

    // The main technician ends: the additional one's session ends with it.
    await tech(page, () => window.tech.end());
    await agent.waitExit(15000);
    await waitUntil(async () => (await dc.session(extra.token)).agent.connected === false, { what: 'fin del técnico adicional' });
    assert.ok(agent.records().some((r) => r.msg === 'técnico adicional fuera'));
  });
});
