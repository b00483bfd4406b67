// A technician page that draws one frame every 100 ms against a slideshow of 30 full-screen
// photos a second (bench/workloads, with its frame code), the real agent on a private display.
// Acknowledging what it drew, the page stays close behind the screen and receives only what it
// draws; the same page without acknowledgements falls further behind every second.
//
// TOLVO_PACED_SECONDS sets how long the paced page is watched (15 here; 60 for the long check
// by hand).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startAgent } from '../lib/agent.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { ADDR } from '../lib/netns.mjs';
import { whyNot } from '../lib/skip.mjs';
import { sleep } from '../lib/util.mjs';
import { haveCompiler } from '../lib/xpaint.mjs';
import { startXvfb } from '../lib/xvfb.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const skip = whyNot({ agent: true, xvfb: true }) || (!haveCompiler() && 'falta cc o libx11-dev');

const SECONDS = Number(process.env.TOLVO_PACED_SECONDS ?? 15);
const UNPACED_SECONDS = 6;
const WARMUP_MS = 3000;
const DRAW_MS = 100;
const MAX_AGE_MS = 250;

// The frame code's reader the comparison's viewers use, loaded into every page.
const FRAME_CODE = readFileSync(join(ROOT, 'bench', 'compare', 'framecode.js'), 'utf8');

// In the page: every drawn frame holds the next one until DRAW_MS have passed since the last,
// and records how old its picture is. The workload paints code c at t0 + (c - 1) / 30 s.
function slowPage({ t0, drawMs }) {
  const ctx = document.getElementById('screen').getContext('2d', { willReadFrequently: true });
  const readCode = () => window.__frameCode.read(ctx);
  window.drawLog = [];
  let last = 0;
  window.tech.drawn = async (stats) => {
    const code = stats.w === 1920 ? readCode() : -1;
    const now = Date.now();
    window.drawLog.push({ at: now, code, age: code < 0 ? null : now - (t0 + ((code - 1) * 1000) / 30) });
    const wait = last + drawMs - performance.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    last = performance.now();
  };
}

// Frames drawn and received, bytes received and the pictures' ages over `ms` from now.
async function watch(page, ms) {
  const at = () => page.evaluate(() => ({ ...window.tech.screen, n: window.drawLog.length, now: Date.now() }));
  const a = await at();
  await sleep(ms);
  const b = await at();
  const draws = await page.evaluate(([from, to]) => window.drawLog.slice(from, to), [a.n, b.n]);
  const secs = (b.now - a.now) / 1000;
  const ages = draws.filter((d) => d.age !== null).map((d) => d.age);
  // A picture stays up until the next one replaces it: how old it is by then.
  const shown = draws
    .slice(0, -1)
    .map((d, i) => (d.age === null ? null : d.age + (draws[i + 1].at - d.at)))
    .filter((a) => a !== null);
  return {
    drawnPerSec: (b.frames - a.frames) / secs,
    receivedPerSec: (b.ended - a.ended) / secs,
    kBps: (b.bytes - a.bytes) / 1000 / secs,
    waiting: b.ended - b.frames,
    read: ages.length,
    draws: draws.length,
    maxAge: Math.max(...ages),
    maxShownAge: Math.max(...shown),
    lastAge: ages.at(-1),
    errors: b.errors,
  };
}

describe('a page that draws slowly', { skip }, () => {
  let x;
  let dc;
  let browser;
  let work;
  let workDir;
  let t0;
  const agents = [];
  before(async () => {
    x = await startXvfb({ width: 1920, height: 1080 });
    workDir = mkdtempSync(join(tmpdir(), 'tolvo-paced-'));
    const bin = join(workDir, 'workload');
    execFileSync(join(ROOT, 'bench', 'workloads', 'build'), [bin]);
    const total = SECONDS + UNPACED_SECONDS + 60;
    work = spawn(bin, ['slideshow', String(total)], {
      env: { ...process.env, DISPLAY: x.display },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    t0 = await new Promise((resolve, reject) => {
      work.stdout.on('data', (d) => {
        if (String(d).includes('ready')) resolve(Date.now());
      });
      work.on('exit', (c) => reject(new Error(`workload salió con ${c}`)));
    });
    dc = await startDevconsole({ host: ADDR });
    browser = await launchBrowser({ viewport: { width: 1920, height: 1080 }, initScript: FRAME_CODE });
  });
  after(async () => {
    work?.kill('SIGTERM');
    await Promise.all(agents.map((a) => a.stop()));
    await browser?.close();
    await dc?.stop();
    await x?.stop();
    if (workDir) rmSync(workDir, { recursive: true, force: true });
  });

  async function open(params) {
    const s = await dc.newSession({ techName: 'Ana' });
    const agent = startAgent(dc, s.token, { display: x.display });
    agents.push(agent);
    const page = await browser.openTech(dc.pageUrl(s.token, { view: '1920x1080', ...params }));
    await page.waitForFunction(() => window.tech, null, { timeout: 10000 });
    await page.evaluate(slowPage, { t0, drawMs: DRAW_MS });
    await page.waitForFunction(() => window.tech.screen.frames >= 3, null, { timeout: 30000 }).catch(async (err) => {
      const seen = await page.evaluate(() => JSON.stringify({ state: window.tech.state, screen: window.tech.screen, ended: window.tech.ended }));
      err.message += `\nla página: ${seen}\nel agente:\n${agent.log.text}`;
      throw err;
    });
    return { agent, page };
  }

  test(`acknowledging its frames it stays within ${MAX_AGE_MS} ms of the screen and receives what it draws`, async () => {
    const { agent, page } = await open({});
    await sleep(WARMUP_MS);
    const w = await watch(page, SECONDS * 1000);
    const msg = JSON.stringify(w);
    assert.deepEqual(w.errors, []);
    // Every drawn picture's code was read: the ages cover the whole stretch.
    assert.ok(w.read >= w.draws - 1 && w.draws >= SECONDS * 8, msg);
    assert.ok(w.drawnPerSec > 8 && w.drawnPerSec <= 10.5, msg);
    // Every picture is at most MAX_AGE_MS old when drawn, and gone before it is a draw later.
    assert.ok(w.maxAge <= MAX_AGE_MS && w.maxShownAge <= MAX_AGE_MS + DRAW_MS, msg);
    // Nothing piles up: what arrives is what is drawn, at most two frames ahead.
    assert.ok(Math.abs(w.receivedPerSec - w.drawnPerSec) < 0.5 && w.waiting <= 2, msg);
    console.log(`# ritmo del visor: ${msg}`);
    await agent.stop();
    await page.close();
  });

  test('without acknowledgements the same page falls behind and receives far more than it draws', async () => {
    const { agent, page } = await open({ paced: '0' });
    await sleep(1000);
    const w = await watch(page, UNPACED_SECONDS * 1000);
    const msg = JSON.stringify(w);
    console.log(`# sin ritmo: ${msg}`);
    assert.ok(w.drawnPerSec <= 10.5, msg);
    // Here about 29 a second arrive for 10 drawn; a slower machine sends fewer, still far more.
    assert.ok(w.receivedPerSec > 1.5 * w.drawnPerSec, msg);
    assert.ok(w.lastAge > 1000 && w.waiting > 10, msg);
    await agent.stop();
    await page.close();
  });
});
