// The remote file manager between the technician page and the real agent (no desktop): the
// roots and a listing, 50 MB downloaded with its SHA-256 checked in the page, a folder downloaded
// as a zip that unzip opens and that matches the tree, 50 MB uploaded through the panel's file
// input to a name already taken (stored as the next free one, checked on disk), and new folder,
// rename and delete with their audit messages.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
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

// Every file and folder under `dir` as "rel" -> SHA-256 (folders as "/").
function tree(dir) {
  const out = {};
  const walk = (d) => {
    for (const name of readdirSync(d).sort()) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) {
        out[relative(dir, p) + '/'] = '/';
        walk(p);
      } else {
        out[relative(dir, p)] = sha(readFileSync(p));
      }
    }
  };
  walk(dir);
  return out;
}

describe('remote file manager with the real agent', { skip }, () => {
  let dc;
  let browser;
  let agent;
  let page;
  let work;
  let root;
  let techName;

  const statuses = () => agent.records().filter((r) => r.msg === 'estado').map((r) => r.texto);
  const waitStatus = (text) =>
    waitUntil(() => statuses().includes(text), { ms: 5000, what: `el aviso «${text}»` }).catch((err) => {
      throw new Error(`${err.message}; avisos: ${JSON.stringify(statuses())}`);
    });
  const fsm = (fn, arg) => page.evaluate(fn, arg);

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'tolvo-e2e-fsmgr-'));
    root = join(work, 'raiz');
    mkdirSync(root);
    dc = await startDevconsole({ host: ADDR });
    browser = await launchBrowser();
    const s = await dc.newSession();
    agent = startAgent(dc, s.token, { extraArgs: [`--roots=${root}`, `--downloads=${join(work, 'Descargas')}`] });
    page = await browser.openTech(dc.pageUrl(s.token));
    await page.waitForFunction(() => window.tech.open.includes('fs'), null, { timeout: 20000 });
    techName = await page.evaluate(() => window.tech.welcome.techName);
  });
  after(async () => {
    await agent?.stop();
    await browser?.close();
    await dc?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('the hello offers files; the roots and a listing come back with folders first', async () => {
    const hello = await page.evaluate(() => window.tech.hello);
    assert.equal(hello.files, true);
    mkdirSync(join(root, 'zeta'));
    writeFileSync(join(root, 'Alfa.txt'), 'alfa');
    writeFileSync(join(root, '.oculto'), '');
    const r = await fsm(() => window.tech.fsm.loadRoots());
    assert.equal(r.ok, true);
    assert.deepEqual(r.roots, [{ name: 'raiz', path: root, kind: 'folder' }]);
    // Through the panel: the root's button lists it.
    await page.click('#fs-roots button');
    await waitUntil(() => fsm(() => window.tech.fsm.path), { ms: 5000, what: 'la carpeta en el panel' });
    const entries = await fsm(() => window.tech.fsm.entries);
    assert.deepEqual(entries.map((e) => [e.name, e.dir, e.hidden ?? false]), [['zeta', true, false], ['.oculto', false, true], ['Alfa.txt', false, false]]);
    assert.equal(await page.locator('#fs-entries li').count(), 3);
    await waitStatus(`${techName} está viendo los archivos de este equipo.`);
  });

  // Chromium accepts messages of 256 KiB: 5,000 entries never fit in one, so the agent cuts the
  // list to what does (still folders first and in order) and marks it truncated.
  test('a folder of 5,001 items lists as many as one message carries, marked truncated', async () => {
    const many = join(root, 'muchos');
    mkdirSync(many);
    for (let i = 0; i < 5001; ++i) writeFileSync(join(many, `informe-${String(i).padStart(5, '0')}.txt`), '');
    const r = await fsm((p) => window.tech.fsm.list(p), many);
    assert.equal(r.ok, true, r.error);
    assert.equal(r.truncated, true);
    assert.ok(r.entries.length > 1000, String(r.entries.length));
    assert.deepEqual(r.entries.slice(0, 3).map((e) => e.name), ['informe-00000.txt', 'informe-00001.txt', 'informe-00002.txt']);
    console.log(`lista de 5.001: ${r.entries.length} entradas en un mensaje`);
    rmSync(many, { recursive: true });
  });

  test('50 MB downloaded whole', async () => {
    const big = randomBytes(50 * MB);
    writeFileSync(join(root, 'grande.bin'), big);
    const t0 = Date.now();
    const d = await fsm((p) => window.tech.fsm.get(p).then(({ blob, ...rest }) => rest), join(root, 'grande.bin'));
    const secs = (Date.now() - t0) / 1000;
    assert.equal(d.ok, true, d.error);
    assert.equal(d.name, 'grande.bin');
    assert.equal(d.size, big.length);
    assert.equal(d.got, big.length);
    assert.equal(d.sha256, sha(big));
    console.log(`descarga equipo → técnico: 50 MB en ${secs.toFixed(1)} s (${(50 / secs).toFixed(1)} MB/s)`);
    await waitUntil(() => page.evaluate(() => window.tech.audits.some((a) => a.action === 'archivo-descargado')), { ms: 5000, what: 'la auditoría' });
  });

  test('a folder arrives as a zip that unzips to the same tree', async () => {
    const src = join(root, 'proyecto');
    mkdirSync(join(src, 'docs', 'viejos'), { recursive: true });
    mkdirSync(join(src, 'vacía'));
    writeFileSync(join(src, 'léeme.txt'), 'hola\n'.repeat(1000));
    writeFileSync(join(src, 'docs', 'datos.bin'), randomBytes(700000));
    writeFileSync(join(src, 'docs', 'viejos', 'nota.txt'), 'nota');
    const d = await fsm((p) => window.tech.fsm.get(p).then(({ blob, ...rest }) => rest), src);
    assert.equal(d.ok, true, d.error);
    assert.equal(d.name, 'proyecto.zip');
    assert.equal(d.size, -1);
    assert.equal(d.skipped, 0);
    const zip = Buffer.from(await fsm((i) => window.tech.fsm.base64(i), d.index), 'base64');
    const zipFile = join(work, 'proyecto.zip');
    writeFileSync(zipFile, zip);
    const out = join(work, 'descomprimido');
    const u = spawnSync('unzip', ['-q', zipFile, '-d', out]);
    assert.equal(u.status, 0, u.stderr?.toString());
    assert.deepEqual(tree(out), tree(src));
  });

  test('50 MB uploaded through the panel to a taken name are stored as the next free one', async () => {
    const big = randomBytes(50 * MB);
    const file = join(work, 'grande.bin');
    writeFileSync(file, big);
    await fsm((p) => window.tech.fsm.list(p), root);
    const t0 = Date.now();
    await page.setInputFiles('#fs-upload', file);
    await waitUntil(() => fsm(() => (window.tech.fsm.uploads ?? []).length), { ms: 120000, what: 'la subida' });
    const secs = (Date.now() - t0) / 1000;
    const [r] = await fsm(() => window.tech.fsm.uploads);
    assert.equal(r.ok, true, r.error);
    assert.equal(r.name, 'grande (1).bin');
    assert.equal(r.path, join(root, 'grande (1).bin'));
    assert.equal(sha(readFileSync(join(root, 'grande (1).bin'))), sha(big));
    assert.ok(!readdirSync(root).some((n) => n.startsWith('.tolvo-')), readdirSync(root).join(', '));
    console.log(`subida técnico → equipo: 50 MB en ${secs.toFixed(1)} s (${(50 / secs).toFixed(1)} MB/s)`);
    await waitStatus(`${techName} ha dejado grande (1).bin en ${root}`);
  });

  test('new folder, rename and delete, each audited', async () => {
    const made = await fsm((p) => window.tech.fsm.mkdir(p, 'Nueva'), root);
    assert.equal(made.path, join(root, 'Nueva'));
    const again = await fsm((p) => window.tech.fsm.mkdir(p, 'Nueva'), root);
    assert.equal(again.error, 'ya existe uno con ese nombre');
    const renamed = await fsm((p) => window.tech.fsm.rename(p, 'NUEVA'), join(root, 'Nueva'));
    assert.equal(renamed.ok, true, renamed.error);
    const taken = await fsm((p) => window.tech.fsm.rename(p, 'Alfa.txt'), join(root, 'NUEVA'));
    assert.equal(taken.error, 'ya existe uno con ese nombre');
    const gone = await fsm((p) => window.tech.fsm.remove(p), join(root, 'NUEVA'));
    assert.equal(gone.ok, true, gone.error);
    const whole = await fsm(() => window.tech.fsm.remove('/'));
    assert.equal(whole.error, 'no se puede borrar una unidad entera');
    assert.ok(!readdirSync(root).includes('NUEVA'));
    await waitUntil(async () => {
      const actions = await page.evaluate(() => window.tech.audits.map((a) => a.action));
      return ['carpeta-creada', 'archivo-renombrado', 'archivo-borrado', 'archivo-subido'].every((a) => actions.includes(a));
    }, { ms: 5000, what: 'las auditorías' });
  });
});
