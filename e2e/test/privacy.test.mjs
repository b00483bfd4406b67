// Privacy from the technician page with the real agent on a private X display: the hello offers
// it, "Bloquear" floats the display's own keyboard and mouse while the technician's typing still
// reaches an X client, the black screen comes back refused with the reason (X11 cannot hide a
// window from the capture) and blocking stays, and unticking gives everything back.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { startAgent } from '../lib/agent.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { ADDR } from '../lib/netns.mjs';
import { whyNot } from '../lib/skip.mjs';
import { Output, waitUntil } from '../lib/util.mjs';
import { startXvfb } from '../lib/xvfb.mjs';

const skip = whyNot({ agent: true, xvfb: true });

// The characters of xev's key presses.
function typedText(out) {
  let text = '';
  for (const block of out.split(/\n(?=\S)/)) {
    if (!block.startsWith('KeyPress event')) continue;
    const m = /XmbLookupString gives \d+ bytes: (?:\(([0-9a-f ]+)\))?/.exec(block);
    if (m?.[1]) text += Buffer.from(m[1].replace(/ /g, ''), 'hex').toString('utf8');
  }
  return text;
}

describe('privacy from the technician page', { skip }, () => {
  let x;
  let dc;
  let browser;
  let agent;
  let page;
  let xev;
  let keys;

  const lastReply = () => page.evaluate(() => window.tech.privacy.replies.at(-1) ?? null);
  const waitReply = (n) =>
    waitUntil(async () => (await page.evaluate(() => window.tech.privacy.replies.length)) >= n, { ms: 10000, what: `respuesta de privacidad ${n}` });

  before(async () => {
    x = await startXvfb({ width: 640, height: 400 });
    x.fill('#203040');
    xev = spawn('stdbuf', ['-oL', 'xev', '-event', 'keyboard', '-geometry', '300x200+200+100'], {
      env: { ...x.env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' },
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    keys = new Output(xev.stdout);
    await waitUntil(() => spawnSync('xwininfo', ['-name', 'Event Tester'], { env: x.env }).status === 0, { ms: 5000, what: 'la ventana de xev' });
    dc = await startDevconsole({ host: ADDR });
    browser = await launchBrowser();
    const s = await dc.newSession();
    agent = startAgent(dc, s.token, { display: x.display });
    page = await browser.openTech(dc.pageUrl(s.token, { view: '640x400' }));
    await page.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 });
    await page.evaluate(() => window.tech.sendInput({ t: 'mm', x: 350, y: 200 }));
  });
  after(async () => {
    xev?.kill('SIGTERM');
    await agent?.stop();
    await browser?.close();
    await dc?.stop();
    await x?.stop();
  });

  test('the hello offers privacy and the page shows its toggles', async () => {
    assert.equal(await page.evaluate(() => window.tech.hello.privacy), true);
    assert.equal(await page.isVisible('#privacy'), true);
  });

  test('blocking: the reply, the status text, and the technician still types', async () => {
    await page.check('#privacy-block');
    await waitReply(1);
    assert.deepEqual(await lastReply(), { t: 'privacy', block: true, black: false });
    assert.equal(await page.textContent('#privacy-status'), 'Ratón y teclado bloqueados');
    await waitUntil(() => agent.log.text.includes('ratón y teclado bloqueados'), { ms: 5000, what: 'el registro del bloqueo' });

    const from = typedText(keys.text).length;
    assert.equal(await page.evaluate(() => window.tech.typeText('bloqueado')), true);
    await waitUntil(() => typedText(keys.text).slice(from) === 'bloqueado', { ms: 15000, what: 'el texto en el cliente X' });
  });

  test('the black screen is refused with its reason and blocking stays', async () => {
    const n = await page.evaluate(() => window.tech.privacy.replies.length);
    // A click, not check(): the reply unticks the box, maybe before check() looks again.
    await page.click('#privacy-black');
    await waitReply(n + 1);
    assert.deepEqual(await lastReply(), {
      t: 'privacy',
      block: true,
      black: false,
      error: 'la pantalla en negro no está disponible en este sistema',
    });
    assert.equal(await page.isChecked('#privacy-black'), false);
    assert.equal(await page.isChecked('#privacy-block'), true);
    assert.equal(await page.textContent('#privacy-status'), 'la pantalla en negro no está disponible en este sistema');
  });

  test('unticking gives mouse and keyboard back', async () => {
    const n = await page.evaluate(() => window.tech.privacy.replies.length);
    await page.uncheck('#privacy-block');
    await waitReply(n + 1);
    assert.deepEqual(await lastReply(), { t: 'privacy', block: false, black: false });
    await waitUntil(() => agent.log.text.includes('privacidad quitada'), { ms: 5000, what: 'el registro de la privacidad quitada' });
  });
});
