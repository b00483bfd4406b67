// Faults of the network between the agent and the technician, made with nftables rules in the
// suite's private namespace: packets lost at random, and every datagram dropped (a partition)
// while a file is on its way. The signalling (TCP) stays up, so the agent rebuilds the peer.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { startAgent } from '../lib/agent.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { nft } from '../lib/faults.mjs';
import { ADDR } from '../lib/netns.mjs';
import { whyNot } from '../lib/skip.mjs';
import { waitUntil } from '../lib/util.mjs';

const haveNft = () => existsSync('/usr/sbin/nft');
const skip = whyNot({ agent: true }) || (!haveNft() && 'falta nft (nftables)');
const MB = 1 << 20;

describe('packet loss and a partition between the agent and the technician', { skip }, () => {
  let dc;
  let browser;
  let agent;
  let page;
  let work;
  let downloads;

  const states = () => agent.records().filter((r) => r.msg === 'webrtc').map((r) => r.estado);
  const replies = () => page.evaluate(() => window.tech.xfer.replies);

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'tolvo-e2e-net-'));
    downloads = join(work, 'Descargas', 'Tolvo');
    dc = await startDevconsole({ host: ADDR });
    browser = await launchBrowser();
    const s = await dc.newSession();
    agent = startAgent(dc, s.token, { extraArgs: [`--downloads=${downloads}`] });
    page = await browser.openTech(dc.pageUrl(s.token));
    await page.waitForFunction(() => window.tech.open.includes('files'), null, { timeout: 20000 });
  });
  afterEach(() => nft.clear());
  after(async () => {
    nft.clear();
    await agent?.stop();
    await browser?.close();
    await dc?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('with one datagram in ten lost, 4 MB still arrive whole and the peer stays connected', async () => {
    nft.set(['meta l4proto udp numgen random mod 10 < 1 counter drop']);
    const before = states().length;
    const pageSha = await page.evaluate(async (size) => {
      const data = new Uint8Array(size);
      for (let i = 0; i < size; i += 65536) crypto.getRandomValues(data.subarray(i, i + 65536));
      await window.tech.xfer.sendToUser('con-perdidas.bin', data);
      const d = await crypto.subtle.digest('SHA-256', data);
      return [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, '0')).join('');
    }, 4 * MB);
    await waitUntil(async () => (await replies()).length >= 1, { ms: 60000, what: 'la respuesta del agente' });
    const [r] = await replies();
    assert.equal(r.t, 'saved', JSON.stringify(r));
    const got = readFileSync(join(downloads, 'con-perdidas.bin'));
    assert.equal(createHash('sha256').update(got).digest('hex'), pageSha);
    assert.deepEqual(states().slice(before), [], 'el estado del peer cambió con las pérdidas');
    const lost = nft.counted();
    assert.ok(lost > 50, `${lost} datagramas perdidos`);
    console.log(`pérdidas: ${lost} datagramas descartados`);
    rmSync(join(downloads, 'con-perdidas.bin'));
  });

  test('a partition midway: disconnected, then failed, the file\'s bytes gone; healed, the peer is rebuilt and works', async () => {
    const size = 400 * MB;
    const before = states().length;
    const offers = await page.evaluate(() => window.tech.offers);
    // The page streams the file without waiting; cut the network once the agent holds part of it.
    const sending = page.evaluate((n) => window.tech.xfer.sendGenerated('cortado.bin', n).catch((e) => String(e)), size);
    const partial = () => (existsSync(downloads) ? readdirSync(downloads).filter((f) => f.endsWith('.part')) : []);
    await waitUntil(() => partial().length === 1 && statSync(join(downloads, partial()[0])).size > 4 * MB, {
      ms: 30000,
      every: 10,
      what: 'el archivo a medias en el equipo',
    });
    nft.set(['meta l4proto udp drop']);
    const t0 = Date.now();
    const seen = await waitUntil(() => states().slice(before).includes('failed') && states().slice(before), {
      ms: 90000,
      what: 'el peer dado por fallido',
    }).catch((err) => {
      err.message += `\n${agent.log.text}`;
      throw err;
    });
    console.log(`corte: ${seen.join(' → ')} en ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    assert.equal(seen[0], 'disconnected', seen.join(' '));
    // Nothing of the half file is left, under its name or as a temporary one.
    await waitUntil(() => readdirSync(downloads).length === 0, { ms: 5000, what: 'la carpeta vacía' }).catch((err) => {
      err.message += ` ${readdirSync(downloads)}`;
      throw err;
    });

    nft.clear();
    // The page's sender saw its channel close.
    const ended = await Promise.race([sending, new Promise((r) => setTimeout(() => r('sigue enviando'), 30000))]);
    assert.match(String(ended), /conexión cerrada|not 'open'/);
    // Rebuilt by the agent (a fresh offer), with the technician still there.
    await waitUntil(() => page.evaluate((n) => window.tech.offers > n, offers), { ms: 30000, what: 'una oferta nueva' });
    await page.waitForFunction(() => window.tech.open.includes('files') && window.tech.pcStates.at(-1) === 'connected', null, {
      timeout: 30000,
    });
    const n = (await replies()).length;
    await page.evaluate(() => window.tech.xfer.sendToUser('despues.txt', new TextEncoder().encode('de nuevo')));
    await waitUntil(async () => (await replies()).length > n, { ms: 15000, what: 'la respuesta tras el corte' });
    const last = (await replies()).at(-1);
    assert.equal(last.t, 'saved', JSON.stringify(last));
    assert.deepEqual(readdirSync(downloads), ['despues.txt']);
    assert.ok(!existsSync(join(downloads, 'cortado.bin')));
  });
});
