// The session helper killed with SIGKILL while it follows the console: the service logs its end,
// writes the end of the connection once, and starts a new helper with the same session, which
// the technician meets again; a helper that keeps dying is given up after the re-launch limit.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { connEvents, startConsoleWithService, startXvfbAt } from '../lib/faults.mjs';
import { haveService, SERVICE_EXE } from '../lib/service.mjs';
import { whyNot } from '../lib/skip.mjs';
import { waitUntil } from '../lib/util.mjs';

const skip = whyNot({ xvfb: true }) || (!haveService() && `falta ${SERVICE_EXE}: compila antes build/linux`);
const TECH = 'Luis Mora';
// An end time: start events carry the zero time there.
const isEnd = (e) => e.b && !e.b.startsWith('0001');

describe('the helper killed with SIGKILL', { skip }, () => {
  let x;
  let rig;
  let dc;
  let browser;
  let service;

  before(async (t) => {
    x = await startXvfbAt(0, 'nobody');
    if (!x) return t.skip('la pantalla :0 está ocupada');
    rig = await startConsoleWithService();
    ({ dc, browser, service } = rig);
  });
  after(async () => {
    await rig?.stop();
    await x?.stop();
  });

  const consoleHelpers = () => service.helpers().filter((h) => h.env.includes('DISPLAY=:0'));
  const withLogs = (p) =>
    p.catch((err) => {
      err.message += `\n${service.logs()}`;
      throw err;
    });

  test('logged, ended once, re-launched in the console session, and the technician gets it back; the seventh death in a row is the last', async (t) => {
    if (!x) return t.skip('la pantalla :0 está ocupada');
    // No Windows session named: the helper belongs to the console and follows it.
    const s = await dc.newSession({ deviceId: service.deviceId, techName: TECH });
    const [first] = await withLogs(waitUntil(() => consoleHelpers().length === 1 && consoleHelpers(), { ms: 15000, what: 'el ayudante de la consola' }));
    const page = await browser.openTech(dc.pageUrl(s.token, { view: '320x240' }));
    await withLogs(page.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 }));
    const offers = await page.evaluate(() => window.tech.offers);

    process.kill(first.pid, 'SIGKILL');
    await withLogs(
      waitUntil(() => service.logOf('servicio.log').includes(`ayudante terminado: sesión ${s.sessionId}, técnico ${TECH}, código`), {
        ms: 10000,
        what: 'el fin del ayudante en el registro',
      }),
    );
    const [second] = await withLogs(
      waitUntil(() => consoleHelpers().filter((h) => h.pid !== first.pid).length === 1 && consoleHelpers(), { ms: 10000, what: 'el ayudante de nuevo' }),
    );
    assert.match(service.logOf('servicio.log'), new RegExp(`sesión ${s.sessionId}: el ayudante sigue en la sesión de Windows 0 \\(consola\\)`));
    // Same arguments: the same support session and technician.
    assert.deepEqual(second.cmdline.slice(1), first.cmdline.slice(1));
    assert.equal(connEvents(service.programData, s.sessionId).filter(isEnd).length, 1, JSON.stringify(connEvents(service.programData, s.sessionId)));

    // The new helper signs in with the same token and offers afresh to the technician still there.
    await withLogs(page.waitForFunction((n) => window.tech.offers > n && window.tech.pcStates.at(-1) === 'connected', offers, { timeout: 30000 }));
    assert.equal((await dc.session(s.token)).bye, null);

    // Six re-launches within five minutes are allowed; the next death is not followed.
    let last = second;
    for (let i = 2; i <= 7; ++i) {
      process.kill(last.pid, 'SIGKILL');
      const dead = last.pid;
      if (i === 7) break;
      [last] = await withLogs(
        waitUntil(() => consoleHelpers().filter((h) => h.pid !== dead).length === 1 && consoleHelpers(), { ms: 10000, what: `el ayudante, vez ${i}` }),
      );
    }
    await withLogs(
      waitUntil(() => service.logOf('servicio.log').includes(`sesión ${s.sessionId}: el ayudante se ha cerrado demasiadas veces seguidas; no se vuelve a abrir`), {
        ms: 10000,
        what: 'el límite de reaperturas',
      }),
    );
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(consoleHelpers(), []);
    // One end per death, never two for the same one.
    assert.equal(connEvents(service.programData, s.sessionId).filter(isEnd).length, 7);
    assert.deepEqual((await service.control({ cmd: 'estado' }, ':0')).techs ?? [], []);
  });
});
