// A route forced through coturn: the page gathers relay candidates only, the real agent its host
// ones; the selected pair runs through the relay on both ends and the agent announces economy mode.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startAgent } from '../lib/agent.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { ADDR } from '../lib/netns.mjs';
import { whyNot } from '../lib/skip.mjs';
import { startTurn } from '../lib/turn.mjs';

const skip = whyNot({ agent: true, turn: true });

describe('relayed route', { skip }, () => {
  let turn;
  let dc;
  let browser;
  let agent;
  before(async () => {
    turn = await startTurn({ ip: ADDR });
    dc = await startDevconsole({ host: ADDR, iceServers: turn.iceServers });
    browser = await launchBrowser();
  });
  after(async () => {
    await agent?.stop();
    await browser?.close();
    await dc?.stop();
    await turn?.stop();
  });

  test('the selected pair contains "relay" on both ends', async () => {
    const s = await dc.newSession({ techName: 'Ana' });
    agent = startAgent(dc, s.token);
    const page = await browser.openTech(dc.pageUrl(s.token, { relay: '1' }));
    await page.waitForFunction(() => window.tech.hello !== null, null, { timeout: 30000 });
    const welcome = await page.evaluate(() => window.tech.welcome);
    assert.deepEqual(welcome.iceServers, turn.iceServers);

    const pair = await page.evaluate(() => window.tech.selectedPair());
    assert.match(pair, /^relay\//);
    await page.waitForFunction(() => window.tech.ice.length > 0, null, { timeout: 15000 });
    const ice = await page.evaluate(() => window.tech.ice[0]);
    assert.match(ice.sel, /\/relay$/);
    assert.ok(ice.remote.relay >= 1, JSON.stringify(ice));
    assert.equal(ice.directOk, 0);
    // Chat still goes through.
    await page.evaluate(() => window.tech.sendChat('por el relé'));
    await agent.waitRecord((r) => r.msg === 'chat' && r.texto === 'por el relé');
  });

  // The agent's relay watcher (economy mode over a relay) belongs to the screen stream.
  test('over the relay the agent announces economy mode', async () => {
    const page = browser.context.pages().at(-1);
    await agent.waitRecord((r) => r.msg === 'ruta de la sesión' && r.relay === 'true', 8000);
    await page.waitForFunction(() => window.tech.eco.some((e) => e.on === true && e.kbps === 1500), null, { timeout: 5000 });
  });
});
