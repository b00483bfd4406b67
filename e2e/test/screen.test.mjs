// The real agent on a private X display: the page receives the screen channel's Size, runs and
// Frame ends, and the picture it shows is the display's.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { whyNot } from '../lib/skip.mjs';
import { startConsoleAndBrowser } from '../lib/techpage.mjs';
import { startXvfb } from '../lib/xvfb.mjs';

const skip = whyNot({ agent: true, xvfb: true });

describe('screen of the real agent', { skip }, () => {
  let rig;
  let x;
  before(async () => {
    x = await startXvfb({ width: 320, height: 240 });
    x.fill('#ff8000');
    rig = await startConsoleAndBrowser();
  });
  after(async () => {
    await rig?.stop();
    await x?.stop();
  });

  test('frames arrive and show the display', async () => {
    const { page } = await rig.openSession(x.display, '1280x720');
    await page.waitForFunction(() => window.tech.screen.frames >= 1, null, { timeout: 10000 });
    await page.evaluate(() => window.tech.screenSettled());
    const t = await page.evaluate(() => ({ ...window.tech.screen, p: window.tech.pixel(40, 30) }));
    assert.deepEqual([t.w, t.h, t.seq >= 1], [320, 240, true]);
    assert.deepEqual(t.errors, []);
    assert.ok(t.p.slice(0, 3).every((v, i) => Math.abs(v - [255, 128, 0][i]) <= 12), `${t.p}`);
  });
});
