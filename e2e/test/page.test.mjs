// The technician page against an agent played by a second page (both sides in Chromium's own
// WebRTC): chat from the agent, hello/notice/eco shown, the viewer size reported, and the screen
// decoder (Size, PNG and JPEG runs, a picture shown only at Frame end).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from '../lib/browser.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { installFakeAgent } from '../lib/fake_agent_page.mjs';
import { ADDR } from '../lib/netns.mjs';
import { whyNot } from '../lib/skip.mjs';

const skip = whyNot();

// Colours within JPEG's error of each other.
const near = (got, want, tol = 12) => got.slice(0, 3).every((v, i) => Math.abs(v - want[i]) <= tol);

describe('technician page against a page playing the agent', { skip }, () => {
  let dc;
  let browser;
  let page;
  let fake;
  before(async () => {
    dc = await startDevconsole({ host: ADDR });
    browser = await launchBrowser();
    const s = await dc.newSession({ techName: 'Ana' });
    page = await browser.openTech(dc.pageUrl(s.token, { view: '800x600' }));
    fake = await browser.context.newPage();
    await fake.goto(`${dc.base}/health`);
    await fake.evaluate(installFakeAgent, { token: s.token });
    await page.waitForFunction(() => window.tech.hello !== null && window.tech.open.length === 4, null, { timeout: 20000 });
    await fake.waitForFunction(() => window.agent.open.length === 4, null, { timeout: 10000 });
  });
  after(async () => {
    await browser?.close();
    await dc?.stop();
  });

  test('hello, notice and eco are kept; the viewer size goes to the agent', async () => {
    const t = await page.evaluate(() => window.tech);
    assert.equal(t.hello.name, 'falso');
    assert.deepEqual(t.notices, ['aviso de prueba']);
    assert.deepEqual(t.eco, [{ t: 'eco', on: true, kbps: 1500 }]);
    assert.deepEqual(await page.locator('#notices li').allTextContents(), ['aviso de prueba', 'modo económico (1500 kbps)']);
    await fake.waitForFunction(() => window.agent.input.some((m) => m.t === 'view'));
    assert.deepEqual((await fake.evaluate(() => window.agent.input)).find((m) => m.t === 'view'), { t: 'view', w: 800, h: 600 });
  });

  test('a page with an unknown token says so and stays closed', async () => {
    const bad = await browser.openTech(dc.pageUrl('no-existe'));
    await bad.waitForFunction(() => window.tech.signalCloses.length === 1);
    assert.equal(await bad.textContent('#state'), 'señalización cerrada: token no válido');
    assert.deepEqual(await bad.evaluate(() => window.tech.signal), [{ type: 'error', error: 'token no válido' }]);
    await bad.waitForTimeout(700);
    assert.equal(await bad.evaluate(() => window.tech.signalCloses.length), 1);
    await bad.close();
  });

  test('chat both ways, through the page controls too', async () => {
    await fake.evaluate(() => window.agent.sendChat('hola, soy el equipo'));
    await page.waitForFunction(() => window.tech.chat.some((c) => c.from === 'agent' && c.text === 'hola, soy el equipo'));
    await page.fill('#chat-text', 'hola desde la página');
    await page.click('#chat-form button');
    await fake.waitForFunction(() => window.agent.chat.some((c) => c.type === 'chat' && c.text === 'hola desde la página'));
    assert.equal(await page.inputValue('#chat-text'), '');
    assert.deepEqual(await page.locator('#chat li').allTextContents(), ['equipo: hola, soy el equipo', 'yo: hola desde la página']);
  });

  test('screen: Size sets the canvas, runs show only at Frame end, a new Size starts over', async () => {
    await fake.evaluate(async () => {
      window.agent.size(64, 48);
      await window.agent.run(4, 0, 0, 32, 48, '#ff0000');
      await window.agent.run(2, 32, 0, 32, 48, '#0000ff');
      window.agent.frameEnd(1);
    });
    await page.waitForFunction(() => window.tech.screen.frames === 1);
    await page.evaluate(() => window.tech.screenSettled());
    let t = await page.evaluate(() => ({ ...window.tech.screen, a: window.tech.pixel(5, 5), b: window.tech.pixel(50, 40) }));
    assert.equal(t.w, 64);
    assert.equal(t.h, 48);
    assert.equal(t.seq, 1);
    assert.equal(t.png, 1);
    assert.equal(t.jpeg, 1);
    assert.deepEqual(t.errors, []);
    assert.ok(near(t.a, [255, 0, 0], 0), `PNG: ${t.a}`);
    assert.ok(near(t.b, [0, 0, 255]), `JPEG: ${t.b}`);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]), [64, 48]);

    // A run without its Frame end is not shown yet.
    await fake.evaluate(() => window.agent.run(4, 0, 0, 32, 48, '#00ff00'));
    await page.waitForFunction(() => window.tech.screen.png === 2);
    assert.ok(near(await page.evaluate(() => window.tech.pixel(5, 5)), [255, 0, 0], 0));
    await fake.evaluate(() => window.agent.frameEnd(2));
    await page.waitForFunction(() => window.tech.screen.frames === 2);
    assert.ok(near(await page.evaluate(() => window.tech.pixel(5, 5)), [0, 255, 0], 0));
    assert.ok(near(await page.evaluate(() => window.tech.pixel(50, 40)), [0, 0, 255]));

    // A new size discards the picture.
    await fake.evaluate(async () => {
      window.agent.size(100, 70);
      await window.agent.run(4, 64, 64, 36, 6, '#ffffff');
      window.agent.frameEnd(3);
    });
    await page.waitForFunction(() => window.tech.screen.frames === 3);
    t = await page.evaluate(() => ({ ...window.tech.screen, a: window.tech.pixel(70, 66), b: window.tech.pixel(5, 5) }));
    assert.deepEqual([t.w, t.h, t.sizes], [100, 70, 2]);
    assert.ok(near(t.a, [255, 255, 255], 0), `${t.a}`);
    assert.deepEqual(t.b, [0, 0, 0, 0]);
  });

  test('mouse and keys on the picture go out in picture pixels', async () => {
    const box = await page.locator('#screen').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await page.keyboard.press('KeyA');
    await fake.waitForFunction(() => window.agent.input.some((m) => m.t === 'ku' && m.code === 'KeyA'));
    const got = await fake.evaluate(() => window.agent.input.filter((m) => m.t !== 'view'));
    const md = got.find((m) => m.t === 'md');
    assert.equal(md.b, 0);
    assert.ok(Math.abs(md.x - 50) <= 1 && Math.abs(md.y - 35) <= 1, JSON.stringify(md));
    assert.ok(got.some((m) => m.t === 'mu'));
    assert.ok(got.some((m) => m.t === 'kd' && m.code === 'KeyA'));
  });

  test('cad, blur, quality and monitor controls send their input messages; monitors and perf are kept', async () => {
    const list = [
      { x: 0, y: 0, w: 1920, h: 1080, primary: true },
      { x: 1920, y: -200, w: 1280, h: 1024, primary: false },
    ];
    await fake.evaluate((list) => {
      window.agent.sendInput({ t: 'monitors', list, sel: 0 });
      window.agent.sendInput({ t: 'perf', fps: 10, cap: 3.5, enc: 7.25, kbps: 800, fullW: 3200, fullH: 1280, w: 800, h: 320 });
    }, list);
    await page.waitForFunction(() => window.tech.monitors !== null && window.tech.perf !== null);
    assert.deepEqual(await page.evaluate(() => window.tech.monitors), { t: 'monitors', list, sel: 0 });
    assert.equal(await page.evaluate(() => window.tech.perf.enc), 7.25);
    assert.deepEqual(await page.locator('#monitor option').evaluateAll((os) => os.map((o) => o.value)), ['0', '1', '-1']);
    assert.equal(await page.locator('#monitor option').last().textContent(), 'todos');

    // Earlier tests left the picture focused; its release goes out before the mark.
    await page.locator('#chat-text').focus();
    await page.evaluate(() => window.tech.sendInput({ t: 'mark' }));
    await fake.waitForFunction(() => window.agent.input.some((m) => m.t === 'mark'));
    const before = await fake.evaluate(() => window.agent.input.findIndex((m) => m.t === 'mark') + 1);
    await page.click('#cad');
    await page.selectOption('#quality', 'sharp');
    await page.selectOption('#monitor', '-1');
    await page.click('#refresh');
    await page.locator('#screen').focus();
    await page.locator('#chat-text').focus(); // the picture loses focus
    await fake.waitForFunction((n) => window.agent.input.slice(n).some((m) => m.t === 'release'), before);
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await fake.waitForFunction((n) => window.agent.input.slice(n).filter((m) => m.t === 'release').length === 2, before);
    const got = (await fake.evaluate((n) => window.agent.input.slice(n), before)).filter((m) => m.t !== 'view');
    assert.deepEqual(got, [{ t: 'cad' }, { t: 'quality', q: 'sharp' }, { t: 'monitor', i: -1 }, { t: 'refresh' }, { t: 'release' }, { t: 'release' }]);
    await page.waitForFunction(() => /captura 3\.5 ms · codificación 7\.3 ms · ruta (direct|relay)/.test(document.getElementById('overlay').textContent));
  });

  test('the end button sends "bye" and the agent\'s "bye" is shown', async () => {
    await page.click('#end');
    await fake.waitForFunction(() => window.agent.got.some((m) => m.type === 'bye' && m.reason === 'terminada por el técnico'));
    assert.deepEqual(await page.evaluate(() => window.tech.signal.filter((m) => m.type === 'error')), []);
    await fake.evaluate(() => window.agent.bye('terminada por el cliente'));
    await page.waitForFunction(() => window.tech.ended === 'terminada por el cliente');
    assert.equal(await page.textContent('#state'), 'sesión terminada: terminada por el cliente');
    assert.deepEqual(page.errors, []);
  });
});
