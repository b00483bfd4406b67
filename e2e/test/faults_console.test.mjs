// Faults on the console's side: a console that accepts connections and never answers, and a
// console killed in the middle of a session and started again in its place.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { startAgent } from '../lib/agent.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { closeFeedbackForm } from '../lib/feedback.mjs';
import { startConsoleWithService, startMuteTlsServer, startServiceOn, startSilentServer } from '../lib/faults.mjs';
import { ADDR } from '../lib/netns.mjs';
import { haveService, SERVICE_EXE } from '../lib/service.mjs';
import { whyNot } from '../lib/skip.mjs';
import { sleep, waitUntil } from '../lib/util.mjs';
import { startXvfb } from '../lib/xvfb.mjs';

const skip = whyNot({ agent: true, xvfb: true }) || (!haveService() && `falta ${SERVICE_EXE}: compila antes build/linux`);

describe('a console that accepts and never answers', { skip }, () => {
  let silent;
  beforeEach(async () => {
    silent = await startSilentServer(ADDR);
  });
  afterEach(async () => {
    await silent?.stop();
  });

  test('the session agent gives up each signalling dial at the TLS limit and ends after the last', async () => {
    const t0 = Date.now();
    const agent = startAgent({ host: ADDR, info: { https: silent.port }, cert: '/dev/null' }, 'x'.repeat(24), { extraArgs: ['--insecure'] });
    const { code } = await agent.waitExit(25000);
    const secs = (Date.now() - t0) / 1000;
    assert.notEqual(code, 0, agent.log.text);
    // The current port and then the list's: the same port twice, each dial cut by the 8 s
    // handshake limit, well inside the dial's own 10 s.
    assert.equal(silent.accepted(), 2);
    assert.ok(secs >= 15 && secs < 20, `${secs} s\n${agent.log.text}`);
    assert.match(agent.log.text, /tiempo de espera agotado: negociación TLS/);
  });

  test('the service\'s agent channel drops the dial at its limit, tries again, and its control socket answers meanwhile', async () => {
    const service = startServiceOn({
      server: ADDR,
      ports: [silent.port],
      insecure: true,
      deviceId: 'dispositivo-mudo',
      secret: randomBytes(16).toString('hex'),
      name: 'mudo',
    });
    try {
      const base = silent.accepted();
      assert.equal(base, 0);
      await waitUntil(() => silent.accepted() > base, { ms: 10000, what: 'la primera conexión del canal' });
      const first = Date.now();
      // While the dial hangs, the service is not stuck: a local caller is answered at once.
      const t0 = Date.now();
      const st = await service.control({ cmd: 'estado' }, ':97');
      assert.equal(st.ok, true, JSON.stringify(st));
      assert.ok(!st.online, JSON.stringify(st));
      assert.ok(Date.now() - t0 < 1500, `${Date.now() - t0} ms`);

      await waitUntil(() => service.logOf('servicio.log').includes('conexión con el servidor perdida'), {
        ms: 20000,
        what: 'la conexión dada por perdida',
      }).catch((err) => {
        err.message += `\n${service.logs()}`;
        throw err;
      });
      const lost = (Date.now() - first) / 1000;
      // The TLS handshake's limit (8 s) ends it; the dial's own (12 s) bounds it.
      assert.ok(lost >= 6 && lost < 14, `${lost} s\n${service.logs()}`);
      // And the channel goes on trying, with its short first delay.
      await waitUntil(() => silent.accepted() > base + 1, { ms: 5000, what: 'el segundo intento' });
    } finally {
      await service.stop();
    }
  });
});

describe('a console that completes TLS and then never answers the request', { skip }, () => {
  test('the agent\'s signalling dial and the service\'s channel dial each end at their own limit', async () => {
    // Any certificate will do: both sides are told not to check it.
    const dc = await startDevconsole({ host: ADDR });
    const mute = await startMuteTlsServer(ADDR, { cert: dc.cert, key: dc.key });
    const service = startServiceOn({ server: ADDR, ports: [mute.port], insecure: true, deviceId: 'mudo-tls', secret: randomBytes(16).toString('hex'), name: 'mudo' });
    try {
      const t0 = Date.now();
      const agent = startAgent({ host: ADDR, info: { https: mute.port }, cert: '/dev/null' }, 'y'.repeat(24), { extraArgs: ['--insecure'] });
      const lost = waitUntil(() => service.logOf('servicio.log').includes('conexión con el servidor perdida') && Date.now(), {
        ms: 30000,
        what: 'la conexión del servicio dada por perdida',
      });
      const { code } = await agent.waitExit(40000);
      const agentSecs = (Date.now() - t0) / 1000;
      const serviceSecs = ((await lost) - service.started) / 1000;
      console.log(`tras TLS sin respuesta: el agente termina en ${agentSecs.toFixed(1)} s, el canal del servicio se da por perdido en ${serviceSecs.toFixed(1)} s`);
      assert.notEqual(code, 0);
      // Two dials of 10 s for the session agent (its current port and the list's).
      assert.ok(agentSecs >= 19 && agentSecs < 25, `${agentSecs} s\n${agent.log.text}`);
      // One dial of 12 s for the service's channel (its start-up included).
      assert.ok(serviceSecs >= 11 && serviceSecs < 17, `${serviceSecs} s\n${service.logs()}`);
      assert.ok(mute.handshakes() >= 3, `${mute.handshakes()}`);
    } finally {
      await service.stop();
      await mute.stop();
      await dc.stop();
    }
  });
});

describe('the console killed and started again in the middle of a session', { skip }, () => {
  const TECH = 'Rosa Pino';
  let x;
  let rig;
  let dc;
  let dc2;
  let browser;
  let service;

  before(async () => {
    x = await startXvfb({ width: 320, height: 240, user: 'nobody' });
    rig = await startConsoleWithService();
    ({ dc, browser, service } = rig);
  });
  after(async () => {
    await rig?.stop();
    await dc2?.stop();
    await x?.stop();
  });

  test('the agent channel and the session\'s signalling come back, and the technician gets a fresh offer', async () => {
    const s = await dc.newSession({ deviceId: service.deviceId, techName: TECH, winSession: x.number });
    const page = await browser.openTech(dc.pageUrl(s.token, { view: '320x240' }));
    await page.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 });
    await page.close();

    const config = JSON.parse(readFileSync(join(service.programData, 'Tolvo', 'Nirvel', 'config.json'), 'utf8'));
    dc.proc.kill('SIGKILL');
    await sleep(3000);
    const killedFor = Date.now();
    dc2 = await startDevconsole({
      host: ADDR,
      port: dc.info.https,
      tls: { cert: dc.cert, key: dc.key },
      settings: {
        devices: [{ deviceId: config.deviceId, secret: config.secret, name: config.name }],
        sessions: [{ token: s.token, sessionId: s.sessionId, techName: TECH, deviceId: service.deviceId }],
      },
    });
    const logs = async (err) => {
      err.message += `\n${service.logs()}`;
      throw err;
    };
    await waitUntil(async () => (await dc2.operator('GET', `/devices/${service.deviceId}`)).connected, {
      ms: 40000,
      what: 'el canal del equipo en la consola nueva',
    }).catch(logs);
    const back = await waitUntil(async () => (await dc2.session(s.token)).agent.connected && Date.now(), {
      ms: 150000,
      what: 'la señalización de la sesión en la consola nueva',
    }).catch(logs);
    console.log(`canal y señalización de vuelta ${((back - killedFor) / 1000).toFixed(1)} s después de arrancar la consola nueva`);

    const p2 = await browser.openTech(dc2.pageUrl(s.token, { view: '320x240' }));
    await p2.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 }).catch(logs);
    const d = await dc2.session(s.token);
    assert.ok(d.agent.sent.some((m) => m.type === 'offer'), JSON.stringify(d.agent.sent.map((m) => m.type)));
    assert.equal(d.bye, null);
    assert.match(service.logOf('ayudante.log'), /señalización reconectada/);
    await p2.evaluate(() => window.tech.end());
  });
});

// The whole 150 s of retries: only with TOLVO_E2E_SLOW=1 (about three minutes).
const slow = skip || (process.env.TOLVO_E2E_SLOW !== '1' && 'lento: TOLVO_E2E_SLOW=1 para ejecutarlo');

describe('the console gone for good in the middle of a session', { skip: slow }, () => {
  let x;
  let rig;
  let dc;
  let browser;
  let service;

  before(async () => {
    x = await startXvfb({ width: 320, height: 240, user: 'nobody' });
    rig = await startConsoleWithService();
    ({ dc, browser, service } = rig);
  });
  after(async () => {
    await rig?.stop();
    await x?.stop();
  });

  test('the session gives up after 150 s of retries, tells the user and its helper ends', async () => {
    const s = await dc.newSession({ deviceId: service.deviceId, techName: 'Gil Paz', winSession: x.number });
    const page = await browser.openTech(dc.pageUrl(s.token, { view: '320x240' }));
    await page.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 });
    const [helper] = service.helpers();
    dc.proc.kill('SIGKILL');
    const killed = Date.now();
    const logs = (err) => {
      err.message += `\n${service.logs()}`;
      throw err;
    };
    // The session's end comes first; the helper stays open with the comment form, whose heading
    // tells the user why, and ends once the form is closed.
    await waitUntil(() => service.logOf('servicio.log').includes(`sesión ${s.sessionId} terminada`), {
      ms: 200000,
      every: 500,
      what: 'la sesión terminada',
    }).catch(logs);
    const secs = (Date.now() - killed) / 1000;
    console.log(`sin consola: la sesión termina ${secs.toFixed(1)} s después`);
    assert.ok(secs >= 150 && secs < 170, `${secs} s`);
    await closeFeedbackForm(x).catch(logs);
    await waitUntil(() => !service.helpers().some((h) => h.pid === helper.pid), { ms: 20000, every: 500, what: 'el ayudante terminado' }).catch(logs);
    assert.match(service.logOf('ayudante.log'), /Se ha perdido la conexión con el servidor de soporte\./);
    assert.ok(!/señalización reconectada/.test(service.logOf('ayudante.log')));
    assert.match(service.logOf('servicio.log'), new RegExp(`sesión ${s.sessionId} terminada|ayudante terminado: sesión ${s.sessionId}`));
  });
});

