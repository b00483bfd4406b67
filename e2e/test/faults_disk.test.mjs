// A full disk: the agent's downloads folder and a file-manager root on a 1 MiB tmpfs, mounted in
// a mount namespace of the agent's own (nothing shows outside it). A file from the technician
// and an upload that do not fit fail with the disk's error and leave no temporary file.
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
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

describe('a full disk under the agent', { skip }, () => {
  let dc;
  let browser;
  let agent;
  let page;
  let work;
  let disk;

  // The agent's view of its folders, through its own mount namespace.
  const seen = (sub) => readdirSync(join(`/proc/${agent.proc.pid}/root`, disk, sub)).sort();

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'tolvo-e2e-disk-'));
    disk = join(work, 'disco');
    dc = await startDevconsole({ host: ADDR });
    browser = await launchBrowser();
    const s = await dc.newSession();
    const mountAndRun = 'mkdir -p "$D" && mount -t tmpfs -o size=1m tolvo-lleno "$D" && mkdir -p "$D/Descargas" "$D/raiz" && exec "$@"';
    agent = startAgent(dc, s.token, {
      extraArgs: [`--downloads=${join(disk, 'Descargas')}`, `--roots=${join(disk, 'raiz')}`],
      env: { D: disk },
      wrap: ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', mountAndRun, 'montar'],
    });
    page = await browser.openTech(dc.pageUrl(s.token));
    await page.waitForFunction(() => window.tech.open.includes('files') && window.tech.open.includes('fs'), null, { timeout: 20000 }).catch((err) => {
      err.message += `\n${agent.log.text}`;
      throw err;
    });
  });
  after(async () => {
    await agent?.stop();
    await browser?.close();
    await dc?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('a file from the technician larger than the free space: the write error, nothing left', async () => {
    await page.evaluate((n) => window.tech.xfer.sendGenerated('no-cabe.bin', n), 3 * MB);
    await waitUntil(() => page.evaluate(() => window.tech.xfer.replies.length >= 1), { ms: 20000, what: 'la respuesta del agente' });
    const [r] = await page.evaluate(() => window.tech.xfer.replies);
    assert.equal(r.t, 'error', JSON.stringify(r));
    assert.match(r.msg, /^no se puede escribir: .*(espacio|space)/i, r.msg);
    console.log(`archivo entrante: ${r.msg}`);
    assert.deepEqual(seen('Descargas'), []);
    // The space is free again: a small file goes in.
    await page.evaluate(() => window.tech.xfer.sendToUser('cabe.txt', new TextEncoder().encode('sí')));
    await waitUntil(() => page.evaluate(() => window.tech.xfer.replies.length >= 2), { ms: 10000, what: 'la segunda respuesta' });
    assert.equal((await page.evaluate(() => window.tech.xfer.replies))[1].t, 'saved');
    assert.deepEqual(seen('Descargas'), ['cabe.txt']);
  });

  test('an upload through the file manager larger than the free space: its error, the slot free, nothing left', async () => {
    const root = join(disk, 'raiz');
    const res = await page.evaluate(
      async ({ path, n }) => {
        const fsm = window.tech.fsm;
        const end = await fsm.put(path, 'grande.bin', new Blob([new Uint8Array(n)]));
        return { end, replies: fsm.replies };
      },
      { path: root, n: 3 * MB },
    );
    // The write failure is told with the upload's id as soon as it happens; the later "putend"
    // finds no upload.
    const failure = res.replies.find((m) => m.ok === false && m.error !== res.end.error);
    assert.ok(failure, JSON.stringify(res));
    assert.match(failure.error, /espacio|space/i, failure.error);
    console.log(`subida: ${failure.error}`);
    assert.equal(res.end.ok, false);
    assert.equal(res.end.error, 'no hay ninguna subida en curso');
    assert.deepEqual(seen('raiz'), []);
    const small = await page.evaluate((path) => window.tech.fsm.put(path, 'poco.txt', new Blob(['poco'])), root);
    assert.equal(small.ok, true, JSON.stringify(small));
    assert.deepEqual(seen('raiz'), ['poco.txt']);
  });
});
