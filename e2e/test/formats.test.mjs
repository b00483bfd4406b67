// The screen formats the page asks for, with the real agent on a private display: granted
// "deflate" carries the few-colour areas exactly through one deflate stream, photos stay JPEG;
// a page that does not ask gets PNG runs as before, and the same picture.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startAgent } from '../lib/agent.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { ADDR } from '../lib/netns.mjs';
import { whyNot } from '../lib/skip.mjs';
import { waitUntil } from '../lib/util.mjs';
import { haveCompiler, paint } from '../lib/xpaint.mjs';
import { startXvfb } from '../lib/xvfb.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const skip = whyNot({ agent: true, xvfb: true }) || (!haveCompiler() && 'falta cc o libx11-dev');
const W = 1600;
const H = 320;

// SHA-256 of the whole shown picture.
const digest = (page) =>
  page.evaluate(async () => {
    const c = document.getElementById('screen');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const h = new Uint8Array(await crypto.subtle.digest('SHA-256', d));
    return Array.from(h, (b) => b.toString(16).padStart(2, '0')).join('');
  });

const flatArea = (page) =>
  page.evaluate(() => Array.from(document.getElementById('screen').getContext('2d').getImageData(0, 0, 1600, 128).data));

describe('screen formats asked for by the page', { skip }, () => {
  let x;
  let dc;
  let browser;
  const agents = [];
  before(async () => {
    x = await startXvfb({ width: W, height: H });
    // Thin stripes of four colours over the top rows (few colours, long runs), noise below.
    const ops = [['rect', 0, 0, W, H, 'f4f4f4']];
    for (let i = 0; i < 100; i++) ops.push(['rect', i * 16, 0, 7, 128, ['202020', '2040a0', 'c03030'][i % 3]]);
    ops.push(['noise', 0, 192, W, 128, 5], ['warp', W - 2, H - 2]);
    paint(x.display, ...ops);
    dc = await startDevconsole({ host: ADDR });
    browser = await launchBrowser();
  });
  after(async () => {
    await Promise.all(agents.map((a) => a.stop()));
    await browser?.close();
    await dc?.stop();
    await x?.stop();
  });

  async function open(params, display = x, view = `${W}x${H}`) {
    const s = await dc.newSession({ techName: 'Ana' });
    const agent = startAgent(dc, s.token, { display: display.display });
    agents.push(agent);
    const page = await browser.openTech(dc.pageUrl(s.token, { view, ...params }));
    await page.waitForFunction(() => window.tech.screen.frames >= 1, null, { timeout: 30000 });
    await page.evaluate(() => window.tech.screenSettled());
    return { agent, page };
  }

  test('"deflate" granted: exact few-colour areas, photos as JPEG; not asked: PNG, same picture', async () => {
    const on = await open({});
    const off = await open({ formats: '0' });
    await on.page.waitForFunction(() => window.tech.formats !== null, null, { timeout: 5000 });
    assert.deepEqual(await on.page.evaluate(() => window.tech.formats), ['deflate', 'copy']);

    const a = await on.page.evaluate(() => window.tech.screen);
    const b = await off.page.evaluate(() => window.tech.screen);
    assert.deepEqual([a.errors, b.errors], [[], []]);
    assert.ok(a.deflate >= 1 && a.png === 0 && a.jpeg >= 1, JSON.stringify(a));
    assert.ok(b.deflate === 0 && b.png >= 1 && b.jpeg >= 1, JSON.stringify(b));
    assert.equal(await off.page.evaluate(() => window.tech.formats), null);
    const flatOn = await flatArea(on.page);
    assert.deepEqual(flatOn, await flatArea(off.page));
    assert.deepEqual(flatOn.slice(0, 4), [0x20, 0x20, 0x20, 255]);

    // A change reaches the deflating page exactly, through the same stream.
    paint(x.display, ['rect', 800, 32, 64, 64, '00c000']);
    await waitUntil(async () => (await on.page.evaluate(() => window.tech.pixel(830, 60))).join() === '0,192,0,255', {
      ms: 10000,
      what: 'el cambio en la página con deflate',
    });
    const c = await on.page.evaluate(() => window.tech.screen);
    assert.ok(c.deflate > a.deflate && c.png === 0 && c.errors.length === 0, JSON.stringify(c));
    await on.page.close();
    await off.page.close();
  });

  test('"copy": a scrolling text page ends up exactly as on a page that takes PNG runs', async () => {
    // The benchmark's scroll: a full-screen text page moving up 4 px every 33 ms, its frame
    // code changing in the top-right corner.
    const sx = await startXvfb({ width: 1920, height: 1080 });
    const dir = mkdtempSync(join(tmpdir(), 'tolvo-formats-'));
    try {
      const bin = join(dir, 'workload');
      execFileSync(join(ROOT, 'bench', 'workloads', 'build'), [bin]);
      const on = await open({}, sx, '1920x1080');
      const off = await open({ formats: '0' }, sx, '1920x1080');
      const start = await Promise.all([on.page, off.page].map((p) => p.evaluate(() => ({ ...window.tech.screen }))));
      const work = spawn(bin, ['scroll', '4'], { env: { ...process.env, DISPLAY: sx.display }, stdio: 'ignore' });
      await once(work, 'exit');
      // Still again: both pages settle on the last picture.
      const settled = async (page) => {
        let last = -1;
        await waitUntil(
          async () => {
            const n = await page.evaluate(() => window.tech.screen.ended);
            const same = n === last;
            last = n;
            return same;
          },
          { ms: 15000, every: 700, what: 'la imagen quieta' },
        );
        await page.evaluate(() => window.tech.screenSettled());
      };
      await settled(on.page);
      await settled(off.page);
      const a = await on.page.evaluate(() => window.tech.screen);
      const b = await off.page.evaluate(() => window.tech.screen);
      assert.deepEqual(await on.page.evaluate(() => window.tech.formats), ['deflate', 'copy']);
      const msg = JSON.stringify([start, a, b]);
      assert.ok(a.copies >= 10 && b.copies === 0 && a.errors.length === 0, msg);
      // While it scrolls (the text page painted first included), a frame costs a fifth or less.
      const perFrame = (s, s0) => (s.bytes - s0.bytes) / Math.max(1, s.ended - s0.ended);
      assert.ok(perFrame(a, start[0]) * 5 < perFrame(b, start[1]), msg);
      assert.equal(await digest(on.page), await digest(off.page));
      await on.page.close();
      await off.page.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
      await sx.stop();
    }
  });
});
