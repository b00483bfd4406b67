// The whole chain with the real service: the dev console enrols the device and orders "connect";
// `tolvo-nirvel --servicio` launches a helper in the X display's session; the technician page in
// Chromium joins it; the control socket, spoken to from that session, lists the technician,
// disconnects it and reports the connection.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startConsoleWithService } from '../lib/faults.mjs';
import { haveService, SERVICE_EXE } from '../lib/service.mjs';
import { whyNot } from '../lib/skip.mjs';
import { Output, waitUntil } from '../lib/util.mjs';
import { closeFeedbackForm as closeFeedback } from '../lib/feedback.mjs';
import { startXvfb } from '../lib/xvfb.mjs';

const skip = whyNot({ xvfb: true }) || (!haveService() && `falta ${SERVICE_EXE}: compila antes build/linux`);

const TECH = 'Ana Gil';
const WIDTH = 640;
const HEIGHT = 400;

describe('the whole chain with the real service', { skip }, () => {
  let x;
  let rig;
  let dc;
  let browser;
  let service;
  let page;
  let token;
  let helper;
  const extra = [];

  const helpersOfDisplay = () => service.helpers().filter((h) => h.env.includes(`DISPLAY=${x.display}`));
  const withLogs = (what) => async (fn) => {
    try {
      return await fn();
    } catch (err) {
      err.message += `\n(${what})\n${service.logs()}`;
      throw err;
    }
  };

  const closeFeedbackForm = () => closeFeedback(x);

  before(async () => {
    x = await startXvfb({ width: WIDTH, height: HEIGHT, user: 'nobody' });
    x.fill('#2b4d6f');
    rig = await startConsoleWithService();
    ({ dc, browser, service } = rig);
  });
  after(async () => {
    for (const p of extra) p.kill('SIGTERM');
    await rig?.stop();
    await x?.stop();
  });

  test('the console orders "connect"; the service starts a helper in the display\'s session and the page gets its hello', async () => {
    const s = await dc.newSession({ deviceId: service.deviceId, techName: TECH, winSession: x.number });
    token = s.token;
    await withLogs('el ayudante')(async () => {
      [helper] = await waitUntil(() => helpersOfDisplay().length > 0 && helpersOfDisplay(), { ms: 15000, what: 'un ayudante en la sesión de la pantalla' });
    });
    assert.ok(helper.cmdline.includes(`--tecnico=${TECH}`) || helper.cmdline.includes(TECH), helper.cmdline.join(' '));
    // The token travels in the environment, never on the command line others can read.
    assert.ok(!helper.cmdline.some((a) => a.includes(token)), helper.cmdline.join(' '));

    page = await browser.openTech(dc.pageUrl(token, { view: `${WIDTH}x${HEIGHT}` }));
    await withLogs('el saludo')(() => page.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 }));
    const t = await page.evaluate(() => ({ hello: window.tech.hello, welcome: window.tech.welcome, labels: window.tech.labels }));
    assert.equal(t.hello.t, 'hello');
    assert.equal(t.welcome.techName, TECH);
    assert.deepEqual([...t.labels].sort(), ['chat', 'files', 'fs', 'input', 'screen']);
    const d = await dc.session(token);
    assert.equal(d.agent.connected, true);
    assert.equal(d.bye, null);
  });

  test('"estado" from the display\'s session lists the technician; from another session it lists none', async () => {
    const here = await service.control({ cmd: 'estado' }, x.display);
    assert.equal(here.ok, true, JSON.stringify(here));
    assert.equal(here.online, true, JSON.stringify(here));
    assert.deepEqual(here.techs, [TECH]);
    const elsewhere = await service.control({ cmd: 'estado' }, `:${x.number + 1}`);
    assert.equal(elsewhere.ok, true, JSON.stringify(elsewhere));
    assert.deepEqual(elsewhere.techs ?? [], []);
  });

  test('"desconectar" ends the session: the page and the console get the user\'s "bye" and the helper exits', async () => {
    // From another session it touches nobody's technician.
    assert.equal((await service.control({ cmd: 'desconectar' }, `:${x.number + 1}`)).ok, true);
    assert.equal(await page.evaluate(() => window.tech.ended), null);

    const r = await service.control({ cmd: 'desconectar' }, x.display);
    assert.equal(r.ok, true, JSON.stringify(r));
    await withLogs('el fin de la sesión')(() =>
      page.waitForFunction(() => window.tech.ended === 'desconectado por el usuario del equipo', null, { timeout: 10000 }),
    );
    assert.deepEqual((await dc.session(token)).bye, { from: 'agent', reason: 'desconectado por el usuario del equipo' });
    await withLogs('el recuadro de comentario')(closeFeedbackForm);
    await withLogs('la salida del ayudante')(() =>
      waitUntil(() => !service.helpers().some((h) => h.pid === helper.pid), { ms: 10000, what: 'el ayudante terminado' }),
    );
    assert.deepEqual((await service.control({ cmd: 'estado' }, x.display)).techs ?? [], []);
  });

  test('"conexiones" reports the connection with the technician\'s name', async () => {
    const r = await waitUntil(
      async () => {
        const v = await service.control({ cmd: 'conexiones' }, x.display);
        return v.msg?.includes(TECH) && v;
      },
      { ms: 5000, what: 'la conexión en el informe' },
    ).catch(async (err) => {
      err.message += `\n${JSON.stringify(await service.control({ cmd: 'conexiones' }, x.display))}`;
      throw err;
    });
    assert.equal(r.ok, true);
  });

  test('the technician sees the Xvfb screen and types into an X client', async () => {
    // An X client that reports its key presses, away from the pixel looked at below and above
    // the session window in the lower-right corner. With no window manager the keyboard goes to
    // the window under the pointer.
    const xev = spawn('stdbuf', ['-oL', 'xev', '-event', 'keyboard', '-geometry', '200x100+300+40'], { env: x.env, stdio: ['ignore', 'pipe', 'ignore'] });
    extra.push(xev);
    const keys = new Output(xev.stdout);
    await waitUntil(() => spawnSync('xwininfo', ['-name', 'Event Tester'], { env: x.env }).status === 0, { ms: 5000, what: 'la ventana de xev' });

    const s = await dc.newSession({ deviceId: service.deviceId, techName: TECH, winSession: x.number });
    const p = await browser.openTech(dc.pageUrl(s.token, { view: `${WIDTH}x${HEIGHT}` }));
    await p.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 });
    await withLogs('la pantalla')(() => p.waitForFunction(() => window.tech.screen.frames >= 1, null, { timeout: 15000 }));
    await p.evaluate(() => window.tech.screenSettled());
    const t = await p.evaluate(() => ({ ...window.tech.screen, px: window.tech.pixel(20, 20) }));
    assert.deepEqual([t.w, t.h], [WIDTH, HEIGHT]);
    assert.ok(t.px.slice(0, 3).every((v, i) => Math.abs(v - [0x2b, 0x4d, 0x6f][i]) <= 12), `${t.px}`);
    // The session window above the lower-right corner is part of the picture: the white top of
    // its header band, 16 pixels in from the right edge and 188 + 16 up from the bottom.
    const header = await p.evaluate(([x, y]) => window.tech.pixel(x, y), [WIDTH - 16 - 40, HEIGHT - 16 - 188 + 3]);
    assert.ok(header.slice(0, 3).every((v) => v >= 243), `${header}`);

    await p.evaluate(() => window.tech.sendInput({ t: 'mm', x: 400, y: 90 }));
    for (const code of ['KeyH', 'KeyI']) {
      await p.evaluate((c) => window.tech.sendInput({ t: 'kd', code: c }), code);
      await p.evaluate((c) => window.tech.sendInput({ t: 'ku', code: c }), code);
    }
    await withLogs('las teclas en el cliente X')(async () => {
      await keys.wait('keysym 0x68, h', 10000);
      await keys.wait('keysym 0x69, i', 10000);
    });
    await p.evaluate(() => window.tech.end());
    await withLogs('el recuadro de comentario')(closeFeedbackForm);
  });

  test('2,000 idle connections of an ordinary user: another user\'s "estado" is answered within a second and the agent channel reconnects', async () => {
    // The flood runs as `nobody`, who must be able to reach the socket's folder.
    for (const d of [dirname(service.programData), service.programData, join(service.programData, 'Tolvo')]) chmodSync(d, 0o755);
    const socket = join(service.programData, 'Tolvo', 'run', 'TolvoNirvel-control');
    const flood = `
      const net = require('node:net');
      const held = [];
      let failed = 0;
      const next = () => {
        if (held.length === 2000) return console.log('abiertas, fallidas: ' + failed + '.');
        const c = net.connect(process.argv[1]);
        c.on('connect', next);
        c.on('error', (e) => { if (!c.connecting) return; failed++; console.error(e.message); next(); });
        held.push(c);
      };
      next();
      setInterval(() => {}, 1000);`;
    const p = spawn(process.execPath, ['-e', flood, socket], { uid: 65534, gid: 65534, stdio: ['ignore', 'pipe', 'inherit'] });
    extra.push(p);
    const out = new Output(p.stdout);
    // Two thousand connects in a row are quick on an idle machine, not on a busy two-core one.
    await out.wait('abiertas', 120000);
    assert.ok(out.has('fallidas: 0.'), out.text);
    try {
      const t0 = Date.now();
      const st = await service.control({ cmd: 'estado' }, x.display);
      // The answer itself; the client's own start-up is not the service's doing.
      assert.equal(st.ok, true, JSON.stringify(st));
      assert.ok(Date.now() - t0 < 1000 + 500, `${Date.now() - t0} ms`);

      const device = () => dc.operator('GET', `/devices/${service.deviceId}`);
      const before = (await device()).connections;
      await dc.operator('POST', `/devices/${service.deviceId}/terminate`);
      await withLogs('la reconexión del canal')(() =>
        waitUntil(async () => {
          const d = await device();
          return d.connected && d.connections > before;
        }, { ms: 30000, what: 'el canal de nuevo conectado' }),
      );
    } finally {
      p.kill('SIGKILL');
    }
  });

  test('stopping the service ends the session: the page and the console get the end and the helper is gone within 5 s', async () => {
    const s = await dc.newSession({ deviceId: service.deviceId, techName: TECH, winSession: x.number });
    const p = await browser.openTech(dc.pageUrl(s.token, { view: `${WIDTH}x${HEIGHT}` }));
    await withLogs('el saludo')(() => p.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 }));
    const pids = helpersOfDisplay().map((h) => h.pid);
    assert.ok(pids.length > 0);

    const stopped = Date.now();
    const exited = once(service.proc, 'exit');
    service.proc.kill('SIGTERM');
    await withLogs('el fin de la sesión al detener el servicio')(() =>
      p.waitForFunction(() => window.tech.ended !== null, null, { timeout: 10000 }),
    );
    assert.equal(await p.evaluate(() => window.tech.ended), 'desconectado por el usuario del equipo');
    assert.deepEqual((await dc.session(s.token)).bye, { from: 'agent', reason: 'desconectado por el usuario del equipo' });
    const [code] = await exited;
    assert.equal(code, 0, service.logs());
    // The service waits for its helpers (and ends those that stay), so none outlives it.
    for (const pid of pids) assert.ok(!existsSync(`/proc/${pid}`), `el ayudante ${pid} sigue vivo\n${service.logs()}`);
    assert.ok(Date.now() - stopped < 6000, `${Date.now() - stopped} ms`);
  });
});
