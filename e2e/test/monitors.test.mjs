// Monitor selection with the real agent: one X screen split into RandR monitors with
// `xrandr --setmonitor`, the primary on the right. The page's list shows them primary first,
// follows monitors added and removed during the session, and the picture is the chosen one's.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { whyNot } from '../lib/skip.mjs';
import { startConsoleAndBrowser } from '../lib/techpage.mjs';
import { haveCompiler, paint } from '../lib/xpaint.mjs';
import { startXvfb } from '../lib/xvfb.mjs';

const skip =
  whyNot({ agent: true, xvfb: true }) ||
  (!haveCompiler() && 'falta cc o libx11-dev') ||
  (!existsSync('/usr/bin/xrandr') && 'falta xrandr (x11-xserver-utils)');

const LEFT = { x: 0, y: 0, w: 1000, h: 600, colour: 'c03030' };
const RIGHT = { x: 1000, y: 0, w: 600, h: 450, colour: '3030c0' };
const EXTRA = { x: 1000, y: 450, w: 600, h: 150, colour: '30c030' };
const rgba = (hex) => [...[0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)), 255];
const mon = (m, primary) => ({ x: m.x, y: m.y, w: m.w, h: m.h, primary });
// xrandr's geometry: W/mmW x H/mmH + X + Y.
const geometry = (m) => `${m.w}/${Math.round(m.w / 4)}x${m.h}/${Math.round(m.h / 4)}+${m.x}+${m.y}`;

describe('monitor selection', { skip }, () => {
  let x;
  let rig;
  const xrandr = (...args) => execFileSync('xrandr', args, { env: x.env, stdio: ['ignore', 'ignore', 'inherit'] });
  before(async () => {
    x = await startXvfb({ width: 1600, height: 600 });
    // The screen's own output goes to the left monitor, so RandR lists no monitor of its own.
    xrandr('--setmonitor', 'izquierda', geometry(LEFT), 'screen');
    xrandr('--setmonitor', '*derecha', geometry(RIGHT), 'none');
    paint(
      x.display,
      ...[LEFT, RIGHT, EXTRA].map((m) => ['rect', m.x, m.y, m.w, m.h, m.colour]),
      ['warp', 1599, 449],
    );
    rig = await startConsoleAndBrowser();
  });
  after(async () => {
    await rig?.stop();
    await x?.stop();
  });

  test('list primary first, changes followed, the chosen monitor shown', async () => {
    // A view larger than any monitor: frames at the monitor's own size.
    const { page } = await rig.openSession(x.display, '1920x1200');
    const count = () => page.evaluate(() => window.tech.input.filter((m) => m.t === 'monitors').length);
    const last = () => page.evaluate(() => window.tech.monitors);
    const nextMonitors = async (n, ms = 5000) => {
      await page.waitForFunction((n) => window.tech.input.filter((m) => m.t === 'monitors').length > n, n, { timeout: ms });
      return last();
    };
    // Waits for the picture of `size` with `colour` at (px, py).
    const shows = async ([w, h], [px, py], colour, what) => {
      await page.waitForFunction(
        ([w, h, px, py, want]) =>
          window.tech.screen.w === w && window.tech.screen.h === h && window.tech.pixel(px, py).join() === want.join(),
        [w, h, px, py, rgba(colour)],
        { timeout: 8000 },
      ).catch(async () => {
        const got = await page.evaluate(([px, py]) => ({ ...window.tech.screen, p: window.tech.pixel(px, py) }), [px, py]);
        throw new Error(`${what}: se ve ${JSON.stringify(got)}`);
      });
    };

    await page.waitForFunction(() => window.tech.monitors !== null, null, { timeout: 20000 });
    assert.deepEqual(await last(), { t: 'monitors', list: [mon(RIGHT, true), mon(LEFT, false)], sel: 0 });
    const options = await page.$$eval('#monitor option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [
      ['0', '1: 600×450 (principal)'],
      ['1', '2: 1000×600'],
      ['-1', 'todos'],
    ]);
    await shows([600, 450], [300, 200], RIGHT.colour, 'el principal al empezar');

    let n = await count();
    await page.selectOption('#monitor', '1');
    assert.equal((await nextMonitors(n)).sel, 1);
    await shows([1000, 600], [500, 300], LEFT.colour, 'el segundo elegido');

    // A monitor added while the session runs: a new list within the 2 s check, selection kept.
    n = await count();
    xrandr('--setmonitor', 'abajo', geometry(EXTRA), 'none');
    assert.deepEqual(await nextMonitors(n), {
      t: 'monitors',
      list: [mon(RIGHT, true), mon(LEFT, false), mon(EXTRA, false)],
      sel: 1,
    });
    n = await count();
    await page.selectOption('#monitor', '2');
    assert.equal((await nextMonitors(n)).sel, 2);
    await shows([600, 150], [300, 75], EXTRA.colour, 'el monitor añadido');

    // The chosen monitor goes away: the selection falls back to the primary.
    n = await count();
    xrandr('--delmonitor', 'abajo');
    assert.deepEqual(await nextMonitors(n), { t: 'monitors', list: [mon(RIGHT, true), mon(LEFT, false)], sel: 0 });
    await shows([600, 450], [300, 200], RIGHT.colour, 'el principal tras quitar el elegido');

    // All monitors: the rectangle holding both.
    n = await count();
    await page.selectOption('#monitor', '-1');
    assert.equal((await nextMonitors(n)).sel, -1);
    await shows([1600, 600], [500, 300], LEFT.colour, 'todos (izquierda)');
    assert.deepEqual(await page.evaluate(() => window.tech.pixel(1300, 200)), rgba(RIGHT.colour));

    // An index that does not exist changes nothing but is still answered.
    n = await count();
    await page.evaluate(() => window.tech.sendInput({ t: 'monitor', i: 5 }));
    assert.equal((await nextMonitors(n)).sel, -1);
    assert.deepEqual([await page.evaluate(() => window.tech.screen.w)], [1600]);
  });
});
