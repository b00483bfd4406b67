// Remote typing with the real agent on a private X display: texts typed from the technician page
// ("type" with its progress and stop, "chars" with a line feed and a named key) and the page's
// own keyboard reach an X client as the right characters. The display's keyboard map has no
// Spanish letters and no euro sign, so those travel through key codes the agent borrows.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { whyNot } from '../lib/skip.mjs';
import { waitUntil } from '../lib/util.mjs';
import { startTypingSession, typedText } from '../lib/xtyping.mjs';

const skip = whyNot({ agent: true, xvfb: true });

const WIDTH = 640;
const HEIGHT = 400;

// The key symbol names of xev's key presses (ntilde, EuroSign, Return ...).
const keysymNames = (out) => [...out.matchAll(/^KeyPress event[^\n]*\n[^\n]*\n[^\n]*\(keysym 0x[0-9a-f]+, (\w+)\)/gm)].map((m) => m[1]);

describe('remote typing into an X client', { skip }, () => {
  let rig;
  let agent;
  let page;
  let keys;

  // Waits until the X client's typed text, from `from` on, equals `want`.
  const waitTyped = (from, want, ms = 15000) =>
    waitUntil(() => typedText(keys.text).slice(from) === want, { ms, what: `«${JSON.stringify(want)}» en el cliente X` }).catch((err) => {
      err.message += `\nrecibido: ${JSON.stringify(typedText(keys.text).slice(from))}\n${agent.log.text.slice(-3000)}`;
      throw err;
    });
  const lastTyped = () => page.evaluate(() => window.tech.typed.at(-1) ?? null);

  before(async () => {
    rig = await startTypingSession(WIDTH, HEIGHT);
    ({ agent, page, keys } = rig);
    await page.waitForFunction(() => window.tech.screen.frames >= 1, null, { timeout: 15000 }).catch(async (err) => {
      err.message += `\nla página: ${await page.evaluate(() => JSON.stringify({ state: window.tech.state, screen: window.tech.screen }))}\n${agent.log.text.slice(-3000)}`;
      throw err;
    });
    await page.evaluate(() => window.tech.sendInput({ t: 'mm', x: 350, y: 200 }));
  });
  after(async () => {
    await rig?.stop();
  });

  test('the agent offers typing', async () => {
    assert.equal(await page.evaluate(() => window.tech.hello.type), true);
  });

  test('a "type" text arrives as its characters, with progress and a final report', async () => {
    const text = 'año ñandú € ' + 'tolvo '.repeat(10);
    const total = [...text].length;
    const from = typedText(keys.text).length;
    assert.equal(await page.evaluate((t) => window.tech.typeText(t), text), true);
    await waitTyped(from, text);
    const fin = await waitUntil(async () => {
      const m = await lastTyped();
      return m?.end && m;
    }, { ms: 10000, what: 'el informe final' });
    assert.deepEqual(fin, { t: 'typed', done: total, total, end: true, stopped: false });
    const reports = await page.evaluate(() => window.tech.typed);
    const progress = reports.filter((m) => !m.end);
    assert.ok(progress.length >= 1, JSON.stringify(reports));
    for (const m of progress) assert.ok(m.done > 0 && m.done < total && m.total === total, JSON.stringify(m));
    assert.equal(await page.textContent('#typed'), `escrito: ${total} de ${total}`);
    // The letters the display's keyboard map lacks came through borrowed key codes.
    const names = keysymNames(keys.text);
    for (const n of ['ntilde', 'uacute']) assert.ok(names.includes(n), names.join(' '));
    assert.ok(names.some((n) => n === 'EuroSign' || n === 'U20AC'), names.join(' '));
  });

  test('"Detener" on the page stops a long text before its end', async () => {
    const before = await page.evaluate(() => window.tech.typed.length);
    const from = typedText(keys.text).length;
    await page.fill('#type-text', 'x'.repeat(3000));
    await page.click('#type-form button[type=submit]');
    await page.waitForFunction((n) => window.tech.typed.slice(n).some((m) => !m.end), before, { timeout: 10000 });
    await page.click('#type-stop');
    const fin = await waitUntil(async () => {
      const m = await lastTyped();
      return m?.end && m;
    }, { ms: 10000, what: 'el informe final' });
    assert.equal(fin.stopped, true, JSON.stringify(fin));
    assert.ok(fin.done < fin.total && fin.total === 3000, JSON.stringify(fin));
    assert.match(await page.textContent('#typed'), /^detenido: \d+ de 3000$/);
    // The client got exactly the characters reported, and nothing comes after the stop.
    await waitTyped(from, 'x'.repeat(fin.done));
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(typedText(keys.text).length - from, fin.done);
  });

  test('"chars" pieces type in order: a line feed is Enter, a code alone presses its key', async () => {
    const from = typedText(keys.text).length;
    await page.evaluate(() => {
      window.tech.sendChars('ñu\n');
      window.tech.sendChars('ignorado', 'Tab');
      window.tech.sendChars('€');
    });
    await waitTyped(from, 'ñu\r\t€');
    assert.deepEqual(keysymNames(keys.text).slice(-5, -1), ['ntilde', 'u', 'Return', 'Tab']);
  });

  test("the page's keyboard on the picture still sends keys", async () => {
    const from = typedText(keys.text).length;
    await page.focus('#screen');
    await page.keyboard.type('hola');
    await page.keyboard.press('Enter');
    await waitTyped(from, 'hola\r');
    assert.deepEqual(page.errors, []);
  });

  test('a key the page cannot name (no physical code) is typed as its character', async () => {
    // What an input method or an on-screen keyboard delivers: the character, no key code.
    const from = typedText(keys.text).length;
    await page.focus('#screen');
    const cdp = await page.context().newCDPSession(page);
    for (const ch of ['ñ', 'ç']) {
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: ch, text: ch, code: '' });
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: ch, code: '' });
    }
    // As "kd" with an empty code the agent would have typed nothing.
    await waitTyped(from, 'ñç');
  });
});
