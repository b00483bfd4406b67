// Privacy from the technician page with the real agent on a private X display: the hello offers
// it, "Bloquear" floats the display's own keyboard and mouse while the technician's typing still
// reaches an X client, the black screen comes back refused with the reason (X11 cannot hide a
// window from the capture) and blocking stays, and unticking gives everything back.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { whyNot } from '../lib/skip.mjs';
import { waitUntil } from '../lib/util.mjs';
import { startTypingSession, typedText } from '../lib/xtyping.mjs';

const skip = whyNot({ agent: true, xvfb: true });

describe('privacy from the technician page', { skip }, () => {
  let rig;
  let agent;
  let page;
  let keys;

  const lastReply = () => page.evaluate(() => window.tech.privacy.replies.at(-1) ?? null);
  const waitReply = (n) =>
    waitUntil(async () => (await page.evaluate(() => window.tech.privacy.replies.length)) >= n, { ms: 10000, what: `respuesta de privacidad ${n}` });

  before(async () => {
    rig = await startTypingSession(640, 400);
    ({ agent, page, keys } = rig);
    await page.evaluate(() => window.tech.sendInput({ t: 'mm', x: 350, y: 200 }));
  });
  after(async () => {
    await rig?.stop();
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
