// The three quality modes over a direct and a relayed route, with the real agent on a private X
// display showing a known picture: flat areas (sent as PNG, so exact at the technician), a
// photo-like noise area (JPEG, within a tolerance that shrinks as the mode gets sharper), the
// display scaled to the page's view, changes that reach the page, the "perf" report and the
// economy announcement that the route and the mode call for.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startAgent } from '../lib/agent.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { ADDR } from '../lib/netns.mjs';
import { whyNot } from '../lib/skip.mjs';
import { startTurn } from '../lib/turn.mjs';
import { waitUntil } from '../lib/util.mjs';
import { haveCompiler, halvedNoise, paint } from '../lib/xpaint.mjs';
import { startXvfb } from '../lib/xvfb.mjs';

const skip = whyNot({ agent: true, turn: true, xvfb: true }) || (!haveCompiler() && 'falta cc o libx11-dev');

// The display is wider than 1920 so that "fast" can show its width limit; the view halves it.
const W = 2560;
const H = 800;
const VIEW = '1280x400';
const FLAT = {
  background: '808080',
  red: 'e01010',
  blue: '1040c0',
  green: '20a040',
};
// Display rectangles, all on whole tiles of the halved frame (64 frame pixels = 128 here).
const NOISE = { x: 512, y: 0, w: 512, h: 256, seed: 7 };
const CHANGE = { x: 1024, y: 0, w: 256, h: 256 };
// Inside each flat area, in frame pixels of the halved picture.
const PROBES = [
  ['red', 10, 10],
  ['red', 100, 120],
  ['blue', 190, 60],
  ['green', 60, 190],
  ['background', 700, 300],
  ['background', 300, 200],
];
// A colour per mode for the area that changes, so each mode has to deliver its own picture.
const CHANGE_COLOUR = { fast: 'f0d000', sharp: '00c0c0', auto: 'c000c0' };

const rgb = (hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
const MODES = ['fast', 'sharp', 'auto'];

function paintPattern(x) {
  paint(
    x.display,
    ['rect', 0, 0, W, H, FLAT.background],
    ['rect', 0, 0, 256, 256, FLAT.red],
    ['rect', 256, 0, 256, 256, FLAT.blue],
    ['rect', 0, 256, 256, 256, FLAT.green],
    ['noise', NOISE.x, NOISE.y, NOISE.w, NOISE.h, NOISE.seed],
    ['rect', CHANGE.x, CHANGE.y, CHANGE.w, CHANGE.h, '000000'],
    // The drawn cursor goes to the far corner, away from every probe.
    ['warp', W - 2, H - 2],
  );
}

const region = (page, x, y, w, h) =>
  page.evaluate(([x, y, w, h]) => Array.from($screen().getImageData(x, y, w, h).data), [x, y, w, h]);

// Waits until no frame has arrived for `quiet` ms (the refinement pass after a change included)
// and everything received is drawn.
async function settle(page, quiet = 700) {
  let last = -1;
  let since = Date.now();
  await waitUntil(
    async () => {
      const n = await page.evaluate(() => window.tech.screen.frames);
      if (n !== last) {
        last = n;
        since = Date.now();
      }
      return Date.now() - since >= quiet;
    },
    { ms: 15000, every: 100, what: 'la imagen quieta' },
  );
  await page.evaluate(() => window.tech.screenSettled());
}

// Mean absolute difference per channel between the noise area on the page and what the box
// scaling of the known picture gives.
async function noiseError(page) {
  const want = halvedNoise(NOISE.w, NOISE.h, NOISE.seed);
  const got = await region(page, NOISE.x / 2, NOISE.y / 2, NOISE.w / 2, NOISE.h / 2);
  let sum = 0;
  for (let i = 0, j = 0; i < got.length; i += 4, j += 3) {
    for (let c = 0; c < 3; c++) sum += Math.abs(got[i + c] - want[j + c]);
  }
  return sum / want.length;
}

async function openSession(dc, x, pageParams) {
  const s = await dc.newSession({ techName: 'Ana' });
  const agent = startAgent(dc, s.token, { display: x.display });
  const page = await browserRef.openTech(dc.pageUrl(s.token, { view: VIEW, ...pageParams }));
  // The page's own reader of the shown picture, for whole areas.
  await page.evaluate(() => {
    window.$screen = () => document.getElementById('screen').getContext('2d');
  });
  await page.waitForFunction(() => window.tech.screen.frames >= 1, null, { timeout: 30000 });
  return { agent, page };
}

// One mode on a running session: chosen on the page's selector, taken by the agent, a full
// picture at the view's scale, a change that shows up, and a "perf" report of this mode.
async function runMode({ page, agent }, x, mode) {
  const before = await page.evaluate(() => ({ ...window.tech.screen }));
  await page.selectOption('#quality', mode);
  await agent.waitRecord((r) => r.msg === 'calidad de imagen' && r.calidad === mode, 5000);
  await page.evaluate(() => {
    window.tech.perf = null;
  });
  paint(x.display, ['rect', CHANGE.x, CHANGE.y, CHANGE.w, CHANGE.h, CHANGE_COLOUR[mode]]);
  const want = rgb(CHANGE_COLOUR[mode]);
  await waitUntil(
    async () => (await page.evaluate(() => window.tech.pixel(576, 64))).slice(0, 3).join() === want.join(),
    { ms: 10000, what: `el área cambiada en modo ${mode}` },
  );
  await settle(page);

  const t = await page.evaluate(() => ({ ...window.tech.screen, cw: document.getElementById('screen').width }));
  assert.deepEqual([t.w, t.h, t.cw], [1280, 400, 1280], `modo ${mode}`);
  assert.deepEqual(t.errors, []);
  // The new mode starts with a full picture: the flat tiles as PNG (or deflated), the noise as JPEG.
  const few = (s) => s.png + s.deflate;
  assert.ok(few(t) > few(before) && t.jpeg > before.jpeg, `modo ${mode}: ${JSON.stringify([before, t])}`);
  for (const [name, px, py] of PROBES) {
    const p = await page.evaluate(([px, py]) => window.tech.pixel(px, py), [px, py]);
    assert.deepEqual(p, [...rgb(FLAT[name]), 255], `${name} en (${px}, ${py}), modo ${mode}`);
  }
  const err = await noiseError(page);

  const perf = await page.waitForFunction(() => window.tech.perf, null, { timeout: 5000 }).then((h) => h.jsonValue());
  assert.deepEqual([perf.fullW, perf.fullH, perf.w, perf.h], [W, H, 1280, 400], JSON.stringify(perf));
  for (const k of ['fps', 'cap', 'enc', 'kbps']) assert.ok(Number.isFinite(perf[k]) && perf[k] >= 0, JSON.stringify(perf));
  return err;
}

let browserRef;

describe('quality modes over direct and relayed routes', { skip }, () => {
  let x;
  let turn;
  let dcDirect;
  let dcRelay;
  const agents = [];
  before(async () => {
    x = await startXvfb({ width: W, height: H });
    paintPattern(x);
    turn = await startTurn({ ip: ADDR });
    dcDirect = await startDevconsole({ host: ADDR });
    dcRelay = await startDevconsole({ host: ADDR, iceServers: turn.iceServers });
    browserRef = await launchBrowser();
  });
  after(async () => {
    await Promise.all(agents.map((a) => a.stop()));
    await browserRef?.close();
    await dcDirect?.stop();
    await dcRelay?.stop();
    await turn?.stop();
    await x?.stop();
  });

  test('direct route: the three modes, economy off, and "fast" limiting the width to 1920', async () => {
    const sess = await openSession(dcDirect, x, {});
    agents.push(sess.agent);
    const { page, agent } = sess;
    // The route is known once the agent's watcher has seen the pair: economy off.
    await page.waitForFunction(() => window.tech.eco.length > 0, null, { timeout: 10000 });
    assert.doesNotMatch(await page.evaluate(() => window.tech.selectedPair()), /relay/);

    const errors = {};
    for (const mode of MODES) errors[mode] = await runMode(sess, x, mode);
    // Sharper modes give a closer photo-like area; none is far off.
    assert.ok(errors.sharp < errors.auto && errors.auto < errors.fast, JSON.stringify(errors));
    assert.ok(errors.fast < 12, JSON.stringify(errors));
    const eco = await page.evaluate(() => window.tech.eco);
    assert.deepEqual(eco, [{ t: 'eco', on: false, kbps: 1500 }]);
    assert.ok(!agent.records().some((r) => r.msg === 'ruta de la sesión' && r.relay === 'true'));

    // A view as large as the display: "auto" sends it whole, "fast" at most 1920 wide.
    await page.evaluate(() => window.tech.sendInput({ t: 'view', w: 2560, h: 800 }));
    await page.waitForFunction(() => window.tech.screen.w === 2560, null, { timeout: 5000 });
    const sizes = await page.evaluate(() => window.tech.screen.sizes);
    await page.selectOption('#quality', 'fast');
    await page.waitForFunction((n) => window.tech.screen.sizes > n, sizes, { timeout: 5000 });
    await settle(page);
    const t = await page.evaluate(() => window.tech.screen);
    assert.deepEqual([t.w, t.h], [1920, 600]);
    // The red area's inside is still exactly red after a 4:3 box scaling.
    assert.deepEqual(await page.evaluate(() => window.tech.pixel(96, 96)), [...rgb(FLAT.red), 255]);
    await page.evaluate(() => {
      window.tech.perf = null;
    });
    const perf = await page.waitForFunction(() => window.tech.perf, null, { timeout: 5000 }).then((h) => h.jsonValue());
    assert.deepEqual([perf.fullW, perf.fullH, perf.w, perf.h], [W, H, 1920, 600]);
    await agent.stop();
    await page.close();
  });

  test('relayed route: the three modes; "auto" is economy at 1500 kbit/s, "fast" and "sharp" are not', async () => {
    const sess = await openSession(dcRelay, x, { relay: '1' });
    agents.push(sess.agent);
    const { page, agent } = sess;
    const route = await agent.waitRecord((r) => r.msg === 'ruta de la sesión' && r.relay === 'true', 15000);
    assert.match(route.pareja, /relay/);
    assert.match(await page.evaluate(() => window.tech.selectedPair()), /^relay\//);
    // No mode chosen yet counts as "auto": economy on.
    await page.waitForFunction(() => window.tech.eco.length > 0, null, { timeout: 5000 });

    const errors = {};
    const ecoAfter = {};
    for (const mode of MODES) {
      errors[mode] = await runMode(sess, x, mode);
      ecoAfter[mode] = await page.evaluate(() => window.tech.eco.at(-1));
    }
    assert.deepEqual(ecoAfter, {
      fast: { t: 'eco', on: false, kbps: 1500 },
      sharp: { t: 'eco', on: false, kbps: 1500 },
      auto: { t: 'eco', on: true, kbps: 1500 },
    });
    // Announced only on a change: on (route known), off ("fast"), on again ("auto").
    assert.deepEqual(await page.evaluate(() => window.tech.eco.map((e) => e.on)), [true, false, true]);
    // Over the relay "auto" runs the "fast" profile: the photo-like area comes out as coarse as in
    // "fast", and "sharp" stays sharper than both.
    assert.ok(errors.sharp < errors.fast && errors.sharp < errors.auto, JSON.stringify(errors));
    assert.ok(Math.abs(errors.auto - errors.fast) < (errors.fast - errors.sharp) / 2, JSON.stringify(errors));
  });
});
