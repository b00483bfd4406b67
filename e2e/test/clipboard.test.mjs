// The shared clipboard with the real agent on a private X display: what another X program copies
// reaches the technician page, what the technician puts in the page's clipboard box reaches
// that program's paste, nothing echoes, and a text of a million characters goes both ways whole.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startAgent } from '../lib/agent.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { ADDR } from '../lib/netns.mjs';
import { whyNot } from '../lib/skip.mjs';
import { haveCompiler } from '../lib/xpaint.mjs';
import { copyText, pasteText } from '../lib/xclipboard.mjs';
import { sleep, waitUntil } from '../lib/util.mjs';
import { startXvfb } from '../lib/xvfb.mjs';

const skip = whyNot({ agent: true, xvfb: true }) || (!haveCompiler() && 'falta cc con libx11-dev');

// A million code points, a quarter of them outside the BMP, with line breaks.
function millionText() {
  const unit = 'añ😀\n' + 'tolvo '.repeat(16); // 100 code points
  return unit.repeat(10000);
}

describe('shared clipboard with an X program', { skip }, () => {
  let x;
  let dc;
  let browser;
  let agent;
  let page;
  let owners = [];

  const received = () => page.evaluate(() => window.tech.clip.received.length);
  const waitReceived = (n, ms = 10000) =>
    page.waitForFunction((k) => window.tech.clip.received.length >= k, n, { timeout: ms });
  const lastReceived = () => page.evaluate(() => window.tech.clip.received.at(-1));
  const copy = async (text) => {
    owners.push(await copyText(x.display, text));
  };

  before(async () => {
    x = await startXvfb({ width: 320, height: 200 });
    dc = await startDevconsole({ host: ADDR });
    browser = await launchBrowser();
    const s = await dc.newSession();
    agent = startAgent(dc, s.token, { display: x.display });
    page = await browser.openTech(dc.pageUrl(s.token));
    await page.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 });
  });
  after(async () => {
    for (const o of owners) o.stop();
    await agent?.stop();
    await browser?.close();
    await dc?.stop();
    await x?.stop();
  });

  test('the agent offers the clipboard', async () => {
    assert.equal(await page.evaluate(() => window.tech.hello.clip), true);
  });

  test('a text copied on the machine lands in the page, once per copy', async () => {
    const n = await received();
    await copy('copiado en el equipo\r\nañadido €');
    await waitReceived(n + 1);
    assert.equal(await lastReceived(), 'copiado en el equipo\nañadido €');
    assert.equal(await page.inputValue('#clip-text'), 'copiado en el equipo\nañadido €');
    // The same text copied again goes again.
    await copy('copiado en el equipo\r\nañadido €');
    await waitReceived(n + 2);
    assert.equal(await lastReceived(), 'copiado en el equipo\nañadido €');
  });

  test("the page's box reaches the machine's paste and does not come back", async () => {
    const n = await received();
    await page.fill('#clip-text', 'pegado por Ana\nsegunda línea ✓');
    await page.locator('#clip-text').blur();
    await waitUntil(() => pasteText(x.display) === 'pegado por Ana\nsegunda línea ✓', { ms: 5000, what: 'el texto en el portapapeles del equipo' });
    // Three polls of the watcher later, nothing has come back.
    await sleep(1600);
    assert.equal(await received(), n);
    assert.equal(await page.textContent('#clip-state'), 'enviado al equipo: 30 caracteres');
  });

  test('a million characters go both ways whole, each in under two seconds', async () => {
    const text = millionText();
    assert.equal([...text].length, 1_000_000);

    let t0 = Date.now();
    assert.equal(await page.evaluate((t) => window.tech.sendClip(t), text), true);
    await waitUntil(() => pasteText(x.display) === text, { ms: 10000, every: 100, what: 'el millón de caracteres en el equipo' });
    const toMachine = Date.now() - t0;

    const n = await received();
    t0 = Date.now();
    await copy(text.replace(/\n/g, '\r\n'));
    await waitReceived(n + 1, 10000);
    const toPage = Date.now() - t0;
    assert.ok((await lastReceived()) === text, 'the text arrived changed');
    console.log(`# portapapeles de 1.000.000 caracteres: al equipo ${toMachine} ms, a la página ${toPage} ms`);
    assert.ok(toMachine < 2000, `al equipo ${toMachine} ms`);
    assert.ok(toPage < 2000, `a la página ${toPage} ms`);
    assert.deepEqual(page.errors, []);
  });
});
