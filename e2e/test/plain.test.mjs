// The plain desktop with the real service: a technician ticks «Escritorio liso» and the X
// display's root shows the dark blue picture with the logo instead of the user's wallpaper (a
// kept pixmap announced in _XROOTPMAP_ID, as wallpaper programs leave it); unticking, and later
// the technician leaving, give the user's own pixmap back.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from '../lib/browser.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { ADDR } from '../lib/netns.mjs';
import { haveService, SERVICE_EXE, startService } from '../lib/service.mjs';
import { whyNot } from '../lib/skip.mjs';
import { waitUntil } from '../lib/util.mjs';
import { haveCompiler } from '../lib/xpaint.mjs';
import { rootPixel, rootPixmap, setWallpaper } from '../lib/xroot.mjs';
import { startXvfb } from '../lib/xvfb.mjs';

const skip =
  whyNot({ xvfb: true }) ||
  (!haveService() && `falta ${SERVICE_EXE}: compila antes build/linux`) ||
  (!haveCompiler() && 'faltan cc y libx11-dev');

const WIDTH = 800;
const HEIGHT = 600;
const USER_COLOUR = '6a3d2b';
const PLAIN = '0b2545';
// The state of `nobody`, whose home does not exist: the temporary folder, by user number.
const STATE = '/tmp/Tolvo-65534';

describe('the plain desktop with the real service', { skip }, () => {
  let x;
  let dc;
  let browser;
  let service;
  let page;
  let userPixmap;

  const withLogs = (what) => async (fn) => {
    try {
      return await fn();
    } catch (err) {
      err.message += `\n(${what})\n${service.logs()}`;
      throw err;
    }
  };
  const shows = (colour) => rootPixel(x.display, 3, 3) === colour && rootPixel(x.display, WIDTH - 2, HEIGHT - 2) === colour;
  const waitPlain = (what) =>
    withLogs(what)(() => waitUntil(() => rootPixmap(x.display) !== userPixmap && shows(PLAIN), { ms: 15000, what }));
  const waitUsers = (what) =>
    withLogs(what)(() =>
      waitUntil(() => rootPixmap(x.display) === userPixmap && shows(USER_COLOUR) && rootPixel(x.display, WIDTH / 2, HEIGHT / 2) === USER_COLOUR, {
        ms: 15000,
        what,
      }),
    );

  before(async () => {
    rmSync(STATE, { recursive: true, force: true });
    x = await startXvfb({ width: WIDTH, height: HEIGHT, user: 'nobody' });
    userPixmap = setWallpaper(x.display, USER_COLOUR);
    const key = `e2e-${randomBytes(6).toString('hex')}`;
    dc = await startDevconsole({ host: ADDR, deployKeys: [key] });
    browser = await launchBrowser();
    service = await startService(dc, key);
    const s = await dc.newSession({ deviceId: service.deviceId, techName: 'Ana Gil', winSession: x.number });
    page = await browser.openTech(dc.pageUrl(s.token, { view: `${WIDTH}x${HEIGHT}` }));
    await withLogs('el saludo')(() => page.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 }));
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    await dc?.stop();
    await x?.stop();
    rmSync(STATE, { recursive: true, force: true });
  });

  test('the hello offers it and the page shows the toggle', async () => {
    assert.equal(await page.evaluate(() => window.tech.hello.plain), true);
    assert.equal(await page.isVisible('#plain'), true);
    assert.equal(rootPixmap(x.display), userPixmap);
    assert.ok(shows(USER_COLOUR));
  });

  test('ticking shows the plain picture with the logo in the middle; unticking gives the wallpaper back', async () => {
    await page.check('#plain-on');
    await waitPlain('el escritorio liso');
    // The logo (a lighter tile) crosses the middle column somewhere in the picture's middle third.
    let logo = 0;
    for (let y = HEIGHT / 3; y < (2 * HEIGHT) / 3; y += 8) logo += rootPixel(x.display, WIDTH / 2, y) !== PLAIN;
    assert.ok(logo > 0, 'el logotipo en el centro');

    await page.uncheck('#plain-on');
    await waitUsers('el fondo del usuario tras desmarcar');
  });

  test('the technician leaving with the plain desktop on gives the wallpaper back', async () => {
    await page.check('#plain-on');
    await waitPlain('el escritorio liso otra vez');
    await page.evaluate(() => window.tech.end());
    await waitUsers('el fondo del usuario tras la salida del técnico');
    await withLogs('el estado borrado')(() =>
      waitUntil(() => !existsSync(`${STATE}/fondo-original.json`), { ms: 5000, what: 'el estado del fondo borrado' }),
    );
  });
});
