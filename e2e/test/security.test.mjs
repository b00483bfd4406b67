// Attacks that must fail: a console with a certificate for another name or one nobody vouches
// for; the file manager aimed at the service's data folder through links, "..", doubled
// separators and other spellings, a folder zip with links that leave it, upload names that climb
// out of their folder; and the device secret and session token looked for in every log, every
// process's command line and everything the technician's page received during a real session.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startAgent } from '../lib/agent.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { startConsoleWithService, startServiceOn } from '../lib/faults.mjs';
import { ADDR } from '../lib/netns.mjs';
import { haveService, SERVICE_EXE } from '../lib/service.mjs';
import { whyNot } from '../lib/skip.mjs';
import { waitUntil } from '../lib/util.mjs';
import { closeFeedbackForm } from '../lib/feedback.mjs';
import { startXvfb } from '../lib/xvfb.mjs';

const skip = whyNot({ agent: true, xvfb: true }) || (!haveService() && `falta ${SERVICE_EXE}: compila antes build/linux`);
const BAD_CERT = /certificado no válido/;

describe('the console\'s certificate', { skip }, () => {
  let work;
  let stranger;
  let own;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'tolvo-e2e-cert-'));
    // A certificate that is valid in itself but names another computer.
    const cert = join(work, 'otro.pem');
    const key = join(work, 'otro.key');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2', '-subj', '/CN=otro.example', '-addext', 'subjectAltName=DNS:otro.example', '-keyout', key, '-out', cert], { stdio: 'ignore' });
    stranger = await startDevconsole({ host: ADDR, tls: { cert, key } });
    own = await startDevconsole({ host: ADDR });
  });
  after(async () => {
    await stranger?.stop();
    await own?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('the session agent refuses another name or an unknown issuer, and takes either with "insecure"', async () => {
    const cases = [
      { what: 'otro nombre, emisor de confianza', dc: stranger, ca: stranger.cert, insecure: false, ok: false },
      { what: 'autofirmado sin confianza', dc: own, ca: null, insecure: false, ok: false },
      { what: 'otro nombre con insecure', dc: stranger, ca: null, insecure: true, ok: true },
      { what: 'el suyo, de confianza', dc: own, ca: own.cert, insecure: false, ok: true },
    ];
    for (const c of cases) {
      const s = await c.dc.newSession();
      const args = c.insecure ? ['--insecure'] : [];
      const agent = startAgent({ ...c.dc, cert: c.ca ?? '' }, s.token, { extraArgs: args });
      try {
        if (c.ok) {
          await waitUntil(async () => (await c.dc.session(s.token)).agent.connected, { ms: 15000, what: c.what });
        } else {
          const { code } = await agent.waitExit(30000);
          assert.notEqual(code, 0, c.what);
          assert.match(agent.log.text, BAD_CERT, `${c.what}\n${agent.log.text}`);
          assert.equal((await c.dc.session(s.token)).agent.connections, 0, c.what);
        }
      } finally {
        await agent.stop();
      }
    }
  });

  test('the service refuses the console\'s own self-signed certificate without "insecure"', async () => {
    const dev = await own.operator('POST', '/devices', { name: 'estricto' });
    const service = startServiceOn({ server: ADDR, ports: [own.info.https], deviceId: dev.deviceId, secret: dev.secret, name: 'estricto' });
    try {
      await waitUntil(() => BAD_CERT.test(service.logOf('servicio.log')), { ms: 20000, what: 'el certificado rechazado' }).catch((err) => {
        err.message += `\n${service.logs()}`;
        throw err;
      });
      const d = await own.operator('GET', `/devices/${dev.deviceId}`);
      assert.equal(d.connections, 0);
    } finally {
      await service.stop();
    }
  });
});

describe('the file manager and the data folder', { skip }, () => {
  let dc;
  let browser;
  let agent;
  let page;
  let work;
  let data;
  let root;
  const SECRET = `secreto-${randomBytes(8).toString('hex')}`;
  const fsm = (fn, arg) => page.evaluate(fn, arg);

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'tolvo-e2e-datos-'));
    const programData = join(work, 'ProgramData');
    data = join(programData, 'Tolvo');
    mkdirSync(join(data, 'Nirvel'), { recursive: true });
    writeFileSync(join(data, 'Nirvel', 'config.json'), JSON.stringify({ secret: SECRET }));
    root = join(work, 'raiz');
    mkdirSync(join(root, 'sub'), { recursive: true });
    writeFileSync(join(root, 'sub', 'normal.txt'), 'normal');
    symlinkSync(data, join(root, 'enlace'));
    symlinkSync(join(data, 'Nirvel', 'config.json'), join(root, 'enlace-archivo'));
    symlinkSync('..', join(root, 'sub', 'arriba'));
    // A dangling link: writing through it would create a file wherever it points.
    symlinkSync(join(work, 'objetivo.txt'), join(root, 'sub', 'colgado'));
    dc = await startDevconsole({ host: ADDR });
    browser = await launchBrowser();
    const s = await dc.newSession();
    agent = startAgent(dc, s.token, { extraArgs: [`--roots=${root}`], env: { ProgramData: programData } });
    page = await browser.openTech(dc.pageUrl(s.token));
    await page.waitForFunction(() => window.tech.open.includes('fs'), null, { timeout: 20000 });
  });
  after(async () => {
    await agent?.stop();
    await browser?.close();
    await dc?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('no listing or download of the data folder, however its path is spelt', async () => {
    const refused = 'es la carpeta de datos de Tolvo: no se puede ver ni copiar';
    const cases = [
      ['list', data],
      ['list', join(data, 'Nirvel')],
      ['list', join(root, 'enlace')],
      ['list', `${root}/enlace/Nirvel/`],
      ['list', `${root}/sub/../enlace`],
      ['get', join(data, 'Nirvel', 'config.json')],
      ['get', `${root}/enlace/Nirvel/config.json`],
      ['get', join(root, 'enlace-archivo')],
      ['get', `${root}/sub/../enlace/./Nirvel//config.json`],
      ['get', `${root}/sub/arriba/enlace/Nirvel/config.json`],
      ['get', `${data}/Nirvel/../Nirvel/config.json`],
    ];
    for (const [op, path] of cases) {
      const r = op === 'list' ? await fsm((p) => window.tech.fsm.request('list', { path: p }), path) : await fsm((p) => window.tech.fsm.get(p), path);
      assert.equal(r.ok, false, `${op} ${path}: ${JSON.stringify(r)}`);
      assert.equal(r.error, refused, `${op} ${path}`);
    }
    // Other spellings of the folder are other folders here (names are case-sensitive): missing.
    for (const path of [join(data.replace(/Tolvo$/, 'TOLVO'), 'Nirvel', 'config.json'), join(data, 'NIRVEL', 'config.json')]) {
      const r = await fsm((p) => window.tech.fsm.get(p), path);
      assert.equal(r.ok, false, path);
      assert.equal(r.error, 'no existe (puede que se haya borrado o movido)', path);
    }
  });

  test('a zip of a folder holding links to the data folder and to its parent: no entry leaves it and the secret is not in it', async () => {
    // The data folder itself and its parent zip up without its files (counted as skipped).
    for (const [path, parent, skipped] of [
      [root, root, 1],
      [join(work, 'ProgramData'), join(work, 'ProgramData'), 1],
      [join(data, 'Nirvel'), join(data, 'Nirvel'), 1],
    ]) {
      const n = await fsm(() => window.tech.fsm.downloads.length);
      const r = await fsm((p) => window.tech.fsm.get(p), path);
      assert.equal(r.ok, true, `${path}: ${JSON.stringify(r)}`);
      const d = await fsm((i) => window.tech.fsm.downloads[i], n);
      if (path !== root) assert.ok(d.skipped >= skipped, `${path}: ${JSON.stringify(d)}`);
      const zip = Buffer.from(await fsm((i) => window.tech.fsm.base64(i), n), 'base64');
      const file = join(work, `descarga-${n}.zip`);
      writeFileSync(file, zip);
      const names = spawnSync('unzip', ['-Z1', file], { encoding: 'utf8' }).stdout.split('\n').filter(Boolean);
      for (const name of names) {
        assert.ok(!name.startsWith('/') && !name.split(/[\\/]/).includes('..'), `${parent}: entrada ${name}`);
      }
      assert.ok(!zip.includes(SECRET), `${parent}: el secreto está en el zip (${names.join(', ')})`);
      const got = spawnSync('unzip', ['-p', file], { maxBuffer: 1 << 24 }).stdout;
      assert.ok(!got.includes(SECRET), `${parent}: el secreto sale al descomprimir`);
      if (path === root) assert.ok(names.some((x) => x.endsWith('sub/normal.txt')), names.join(', '));
    }
  });

  test('an upload\'s name cannot leave its folder', async () => {
    const target = join(root, 'sub');
    const names = ['../fuera.txt', '../../fuera2.txt', '/tmp/absoluto.txt', '..\\..\\barra.txt', 'a/b.txt', '..', 'enlace-archivo', 'colgado', 'arriba'];
    for (const name of names) {
      const r = await fsm(({ path, n }) => window.tech.fsm.put(path, n, new Blob(['dentro'])), { path: target, n: name });
      if (r.ok) {
        assert.equal(r.path, join(target, r.name), `${name}: ${JSON.stringify(r)}`);
        assert.ok(!r.name.includes('/') && r.name !== '..' && r.name !== '.', `${name}: ${r.name}`);
      }
    }
    assert.ok(!existsSync(join(root, 'fuera.txt')));
    assert.ok(!existsSync(join(work, 'fuera2.txt')));
    assert.ok(!existsSync('/tmp/absoluto.txt'));
    assert.ok(!existsSync(join(work, 'objetivo.txt')), 'escrito a través del enlace colgado');
    assert.equal(readFileSync(join(data, 'Nirvel', 'config.json'), 'utf8'), JSON.stringify({ secret: SECRET }));
    console.log(`nombres guardados: ${readdirSync(target).sort().join(' | ')}`);
  });
});

describe('secrets during a real session with the service', { skip }, () => {
  let x;
  let rig;
  let dc;
  let browser;
  let service;
  let s;
  let page;
  const NOBODY = { uid: 65534, gid: 65534 };
  const DAEMON = { uid: 1, gid: 1 };
  let x2;

  before(async () => {
    x = await startXvfb({ width: 320, height: 240, user: 'nobody' });
    rig = await startConsoleWithService();
    ({ dc, browser, service } = rig);
    // Ordinary users reach the control socket, as they do outside the tests.
    for (const d of [dirname(service.programData), service.programData, join(service.programData, 'Tolvo')]) chmodSync(d, 0o755);
    s = await dc.newSession({ deviceId: service.deviceId, techName: 'Eva Sol', winSession: x.number });
    page = await browser.openTech(dc.pageUrl(s.token, { view: '320x240' }));
    await page.waitForFunction(() => window.tech.hello !== null && window.tech.screen.frames >= 1, null, { timeout: 20000 });
  });
  after(async () => {
    await rig?.stop();
    await x?.stop();
    await x2?.stop();
  });

  // One control command from a process of user `who`, with DISPLAY set to `display`.
  const controlAs = async (who, cmd, display) => {
    const socket = join(service.programData, 'Tolvo', 'run', 'TolvoNirvel-control');
    const client = `
      const c = require('node:net').connect(process.argv[1]);
      let got = '';
      c.setEncoding('utf8');
      c.on('connect', () => c.write(process.argv[2] + '\\n'));
      c.on('data', (d) => { got += d; });
      c.on('close', () => process.stdout.write(got.split('\\n')[0]));
      c.on('error', (e) => { console.error(e.message); process.exit(1); });`;
    const r = spawnSync(process.execPath, ['-e', client, socket, JSON.stringify(cmd)], { uid: who.uid, gid: who.gid, env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
    if (r.status !== 0 || r.stdout === '') return { refused: `${r.stderr}`.trim() || 'sin respuesta' };
    return JSON.parse(r.stdout);
  };

  test('a local caller acts for its own session only, whatever display it claims', async () => {
    // `daemon` has no session: nothing is answered, whatever display it names.
    const none = await controlAs(DAEMON, { cmd: 'estado' }, x.display);
    assert.ok(none.refused, JSON.stringify(none));
    // With a display of its own, `daemon` claims the display of `nobody`, where the technician is.
    x2 = await startXvfb({ width: 64, height: 64, user: 'daemon' });
    const theirs = await controlAs(DAEMON, { cmd: 'estado' }, x.display);
    assert.equal(theirs.ok, true, JSON.stringify(theirs));
    assert.deepEqual(theirs.techs ?? [], []);
    assert.equal((await controlAs(DAEMON, { cmd: 'desconectar' }, x.display)).ok, true);
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await page.evaluate(() => window.tech.ended), null);
    assert.equal((await dc.session(s.token)).bye, null);
    // The display's owner sees the technician.
    const own = await controlAs(NOBODY, { cmd: 'estado' }, x.display);
    assert.deepEqual(own.techs, ['Eva Sol'], `${JSON.stringify(own)}\n${service.logs()}`);
  });


  test('the device secret and the session token are in no log, no command line and nothing the technician got', async () => {
    const config = JSON.parse(readFileSync(join(service.programData, 'Tolvo', 'Nirvel', 'config.json'), 'utf8'));
    await page.evaluate(() => window.tech.sendChat('hola'));
    await page.evaluate(() => window.tech.sendInput({ t: 'sysinfo' }));
    await waitUntil(() => page.evaluate(() => window.tech.input.some((m) => m.t === 'sysinfo')), { ms: 15000, what: 'la ficha del equipo' });

    const secrets = { secreto: config.secret, token: s.token };
    // Every process's command line, while the helper runs.
    const cmdlines = [];
    for (const d of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
      try {
        cmdlines.push(readFileSync(`/proc/${d}/cmdline`, 'utf8').replaceAll('\0', ' '));
      } catch {
        // gone meanwhile
      }
    }
    assert.ok(service.helpers().length >= 1);
    // What the page received from the agent: everything but its own signalling welcome.
    const seen = await page.evaluate(() =>
      JSON.stringify({
        input: window.tech.input,
        notices: window.tech.notices,
        chat: window.tech.chat,
        hello: window.tech.hello,
        signal: window.tech.signal.filter((m) => m.type !== 'welcome'),
      }),
    );
    const agentSide = (await dc.session(s.token)).agent.sent.filter((m) => m.type !== 'auth');
    await page.evaluate(() => window.tech.end());
    await closeFeedbackForm(x);
    await waitUntil(() => service.helpers().length === 0, { ms: 10000, what: 'el ayudante terminado' });

    const dataDir = join(service.programData, 'Tolvo', 'Nirvel');
    const logs = readdirSync(dataDir).filter((f) => f !== 'config.json' && !f.startsWith('config.json'));
    assert.ok(logs.includes('servicio.log') && logs.includes('ayudante.log'), logs.join(' '));
    for (const [what, value] of Object.entries(secrets)) {
      assert.ok(value.length >= 16, what);
      for (const f of logs) assert.ok(!readFileSync(join(dataDir, f), 'latin1').includes(value), `${what} en ${f}`);
      for (const c of cmdlines) assert.ok(!c.includes(value), `${what} en la línea de órdenes: ${c}`);
      assert.ok(!seen.includes(value), `${what} en lo que vio el técnico`);
      assert.ok(!JSON.stringify(agentSide).includes(value), `${what} en la señalización del agente`);
    }
    // The agent channel's "agent-auth" carries the secret to the console, and only that message.
    const msgs = (await dc.operator('GET', `/devices/${service.deviceId}`)).messages;
    assert.deepEqual([...new Set(msgs.filter((m) => JSON.stringify(m).includes(config.secret)).map((m) => m.type ?? m.message?.type))], ['agent-auth']);
  });
});
