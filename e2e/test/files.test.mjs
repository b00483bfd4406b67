// Whole files both ways between the technician page and the real agent (no desktop): 50 MB to
// the user checked by SHA-256 on disk, 50 MB from the user (the service's "enviar") checked by
// SHA-256 in the page, a folder in the list refused while the file goes, a name already taken
// stored as the next free one, and a transfer one byte short rejected without a leftover.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startAgent } from '../lib/agent.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { ADDR } from '../lib/netns.mjs';
import { whyNot } from '../lib/skip.mjs';
import { waitUntil } from '../lib/util.mjs';

const skip = whyNot({ agent: true });
const MB = 1 << 20;
const sha = (buf) => createHash('sha256').update(buf).digest('hex');

describe('file transfer with the real agent', { skip }, () => {
  let dc;
  let browser;
  let agent;
  let page;
  let work;
  let downloads;

  const replies = () => page.evaluate(() => window.tech.xfer.replies);
  const statuses = () => agent.records().filter((r) => r.msg === 'estado').map((r) => r.texto);

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'tolvo-e2e-files-'));
    downloads = join(work, 'Descargas', 'Tolvo');
    dc = await startDevconsole({ host: ADDR });
    browser = await launchBrowser();
    const s = await dc.newSession();
    agent = startAgent(dc, s.token, { extraArgs: [`--downloads=${downloads}`] });
    page = await browser.openTech(dc.pageUrl(s.token));
    await page.waitForFunction(() => window.tech.open.includes('files'), null, { timeout: 20000 });
  });
  after(async () => {
    await agent?.stop();
    await browser?.close();
    await dc?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('50 MB from the technician arrive whole under their name', async () => {
    const { pageSha, t0 } = await page.evaluate(async (size) => {
      // Bytes that do not compress: a xorshift stream.
      const data = new Uint8Array(size);
      let x = 0x9e3779b9;
      for (let i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >>> 17;
        x ^= x << 5;
        data[i] = x & 0xff;
      }
      const d = await crypto.subtle.digest('SHA-256', data);
      const started = Date.now();
      await window.tech.xfer.sendToUser('grande.bin', data);
      return { pageSha: [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, '0')).join(''), t0: started };
    }, 50 * MB);
    await waitUntil(async () => (await replies()).length >= 1, { ms: 60000, what: 'la respuesta del agente' });
    const secs = (Date.now() - t0) / 1000;
    const [r] = await replies();
    assert.equal(r.t, 'saved', JSON.stringify(r));
    assert.equal(r.name, 'grande.bin');
    assert.deepEqual(readdirSync(downloads), ['grande.bin']);
    assert.equal(sha(readFileSync(join(downloads, 'grande.bin'))), pageSha);
    console.log(`técnico → equipo: 50 MB en ${secs.toFixed(1)} s (${(50 / secs).toFixed(1)} MB/s)`);
    rmSync(join(downloads, 'grande.bin'));
  });

  test('a taken name gives the next free one; one byte short leaves nothing behind', async () => {
    writeFileSync(join(downloads, 'nota.txt'), 'ya estaba');
    await page.evaluate(async () => {
      const enc = new TextEncoder();
      await window.tech.xfer.sendToUser('nota.txt', enc.encode('nueva'));
      await window.tech.xfer.sendToUser('corta.txt', enc.encode('abc'), { announce: 4 });
    });
    await waitUntil(async () => (await replies()).length >= 3, { ms: 15000, what: 'dos respuestas más' });
    const [, saved, short] = await replies();
    assert.equal(saved.t, 'saved');
    assert.equal(saved.name, 'nota (1).txt');
    assert.equal(readFileSync(join(downloads, 'nota (1).txt'), 'utf8'), 'nueva');
    assert.equal(short.t, 'error');
    assert.equal(short.msg, 'tamaño incorrecto (3 de 4 bytes)');
    assert.deepEqual(readdirSync(downloads).sort(), ['nota (1).txt', 'nota.txt']);
  });

  test('50 MB from the user reach the page whole; a folder in the list is refused', async () => {
    const big = randomBytes(50 * MB);
    const file = join(work, 'informe.bin');
    writeFileSync(file, big);
    mkdirSync(join(work, 'carpeta'));
    const t0 = Date.now();
    agent.command({ cmd: 'enviar', paths: [join(work, 'carpeta'), file] });
    await waitUntil(() => page.evaluate(() => window.tech.xfer.received.length >= 1), { ms: 60000, what: 'el archivo en la página' });
    const secs = (Date.now() - t0) / 1000;
    const [rec] = await page.evaluate(() => window.tech.xfer.received);
    assert.equal(rec.name, 'informe.bin');
    assert.equal(rec.size, big.length);
    assert.equal(rec.got, big.length);
    assert.equal(rec.sha256, sha(big));
    await waitUntil(() => statuses().includes('Enviado al técnico: informe.bin'), { ms: 5000, what: 'el aviso de envío' });
    assert.ok(statuses().includes('Las carpetas no se pueden enviar: comprímelas primero (carpeta).'), statuses().join('\n'));
    console.log(`equipo → técnico: 50 MB en ${secs.toFixed(1)} s (${(50 / secs).toFixed(1)} MB/s)`);
  });

  test('the technician cancels a file of the user midway: the send stops and the user is told', async () => {
    const file = join(work, 'enorme.bin');
    writeFileSync(file, Buffer.alloc(300 * MB, 0x41));
    const before = await page.evaluate(() => window.tech.xfer.received.length);
    await page.evaluate(() => (window.tech.xfer.sink = true));
    agent.command({ cmd: 'enviar', paths: [file] });
    await waitUntil(() => page.evaluate(() => (window.tech.xfer.incoming?.got ?? 0) > 0), { ms: 15000, what: 'los primeros bytes' });
    const id = await page.evaluate(() => {
      const inc = window.tech.xfer.incoming;
      window.tech.xfer.cancel(inc.id);
      return inc.id;
    });
    assert.match(id, /^[0-9a-f]{16}$/);
    await waitUntil(() => statuses().includes('No se ha podido enviar enorme.bin: el técnico ha cancelado el envío'), { ms: 15000, what: 'el aviso de cancelación' });
    // No "end" ever comes for it.
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.evaluate(() => window.tech.xfer.received.length), before);
    const got = await page.evaluate(() => window.tech.xfer.incoming?.got ?? 0);
    assert.ok(got < 300 * MB, `got ${got}`);
  });
});
