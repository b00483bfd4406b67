// The console's "update" order carried out by the real programs: the installed service (one
// build) downloads and checks the other build (the same program with another version number),
// starts it as the updater, and the updater stops the service, installs itself, starts the
// service again and sees the new version reach the console.
//
// The installation lives under a folder of the test (TOLVO_INSTALL_ROOT) and its service runs
// under the test supervisor, which every program of the test reaches through TOLVO_SUPERVISOR:
// the updater started by the service stops and starts that service instead of the machine's.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startDevconsole } from '../lib/devconsole.mjs';
import { ADDR, inPrivateNetwork } from '../lib/netns.mjs';
import { enrol, haveService, SERVICE_EXE } from '../lib/service.mjs';
import { Output, waitUntil } from '../lib/util.mjs';

// The second build (src/main/CMakeLists.txt): the version of the first with ".1" after it.
const NEXT_EXE = process.env.TOLVO_NIRVEL_NEXT ?? join(dirname(SERVICE_EXE), 'tolvo-nirvel-next');
const SUPERVISOR = process.env.TOLVO_TEST_SUPERVISOR ?? join(dirname(SERVICE_EXE), '..', 'setup', 'tolvo-test-supervisor');

function whyNot() {
  if (!inPrivateNetwork()) return 'fuera de una red privada: ejecuta `npm test` en e2e/ como root';
  for (const exe of [SERVICE_EXE, NEXT_EXE, SUPERVISOR]) if (!existsSync(exe)) return `falta ${exe}: compila antes build/linux`;
  if (!existsSync('/usr/bin/strip')) return 'falta /usr/bin/strip';
  return false;
}
const skip = whyNot();

const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

// Every process started for this test: they all carry its ProgramData.
function processesOf(programData) {
  const out = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (readFileSync(`/proc/${d}/environ`, 'utf8').split('\0').includes(`ProgramData=${programData}`)) out.push(Number(d));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

describe('self-update ordered by the console', { skip }, () => {
  let dc;
  let root;
  let programData;
  let deviceId;
  let oldVersion;
  let supervisor;
  let supervisorErr;
  const installed = () => join(root, 'opt', 'tolvo-nirvel', 'tolvo-nirvel');
  const dataFile = (name) => join(programData, 'Tolvo', 'Nirvel', name);
  const read = (file) => {
    try {
      return readFileSync(file, 'utf8');
    } catch {
      return '';
    }
  };
  const logs = () =>
    ['servicio.log', 'actualizacion.log'].map((n) => `${n}:\n${read(dataFile(n))}`).join('\n') +
    `\nsalida:\n${read(join(root, 'salida.txt'))}\nsupervisor:\n${supervisorErr?.text ?? ''}`;
  const withLogs = async (fn) => {
    try {
      return await fn();
    } catch (err) {
      err.message += `\n${logs()}`;
      throw err;
    }
  };
  // The versions the service started with, in order.
  const runs = () =>
    [...read(dataFile('servicio.log')).matchAll(/msg="Tolvo Nirvel en marcha" version=(\S+)/g)].map((m) => m[1]).join(' ');
  const messages = async () => (await dc.operator('GET', `/devices/${deviceId}`)).messages;

  before(async () => {
    const key = `e2e-${randomBytes(6).toString('hex')}`;
    dc = await startDevconsole({ host: ADDR, deployKeys: [key] });
    root = mkdtempSync(join(tmpdir(), 'tolvo-e2e-update-'));
    programData = join(root, 'ProgramData');
    deviceId = await enrol(dc, key, programData);
    mkdirSync(join(root, 'opt', 'tolvo-nirvel'), { recursive: true });
    mkdirSync(join(root, 'descarga'));
    // Without their debugging sections the programs are a fraction of the size to copy.
    execFileSync('strip', ['--strip-debug', '-o', installed(), SERVICE_EXE]);
    execFileSync('strip', ['--strip-debug', '-o', join(root, 'descarga', 'tolvo-nirvel'), NEXT_EXE]);

    const socket = join(root, 'supervisor.sock');
    const env = {
      ...process.env,
      ProgramData: programData,
      TOLVO_INSTALL_ROOT: root,
      TOLVO_SUPERVISOR: socket,
      TOLVO_PUBLIC_STUN: 'no',
    };
    delete env.DISPLAY;
    delete env.INVOCATION_ID;
    supervisor = spawn(
      SUPERVISOR,
      [`--socket=${socket}`, `--programa=${installed()}`, `--salida=${join(root, 'salida.txt')}`, '--registrado', '--arrancar'],
      { env, stdio: ['ignore', 'pipe', 'pipe'] },
    );
    supervisorErr = new Output(supervisor.stderr);
    await new Output(supervisor.stdout).wait('listo', 10000).catch((err) => {
      throw new Error(`${err.message}\n${supervisorErr.text}`);
    });
    await withLogs(async () => {
      const auth = await waitUntil(async () => (await messages()).find((m) => m.type === 'agent-auth'), {
        ms: 20000,
        what: 'el servicio instalado conectado a la consola',
      });
      oldVersion = auth.version;
    });
  });

  after(async () => {
    if (supervisor && supervisor.exitCode === null) {
      // The supervisor stops the service before it ends.
      supervisor.kill('SIGTERM');
      let timer;
      await Promise.race([once(supervisor, 'exit'), new Promise((r) => (timer = setTimeout(r, 20000)))]);
      clearTimeout(timer);
    }
    if (root) {
      for (const pid of processesOf(programData)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      rmSync(root, { recursive: true, force: true });
    }
    await dc?.stop();
  });

  // The console orders a version that the served program is not: the updater refuses before
  // touching anything, and the service still running reports it at its next "welcome", once.
  test('a program of another version is refused and reported once', { timeout: 60000 }, async () => {
    const before = sha256(installed());
    const served = join(root, 'descarga', 'tolvo-nirvel');
    const { sha256: digest, size } = await dc.operator('POST', '/update', { path: served });
    await dc.operator('POST', `/devices/${deviceId}/send`, { type: 'update', version: '9.9.9', sha256: digest, size });
    const want = `el programa descargado es la versión ${oldVersion}.1 y no la 9.9.9`;
    await withLogs(async () => {
      await waitUntil(() => existsSync(dataFile('actualizacion-fallida.json')), { ms: 30000, what: 'el fichero del fallo' });
      assert.deepEqual(JSON.parse(read(dataFile('actualizacion-fallida.json'))), { error: want, version: '9.9.9' });
      const errorsSeen = async () => (await messages()).filter((m) => m.type === 'update-status' && m.status === 'error');
      assert.equal((await errorsSeen()).length, 0);
      for (const round of [1, 2]) {
        const connections = (await dc.operator('GET', `/devices/${deviceId}`)).connections;
        await dc.operator('POST', `/devices/${deviceId}/close`, { code: 1000, reason: 'prueba' });
        await waitUntil(async () => (await dc.operator('GET', `/devices/${deviceId}`)).connections > connections && (await dc.operator('GET', `/devices/${deviceId}`)).connected, {
          ms: 30000,
          what: `la reconexión ${round}`,
        });
        if (round === 1) {
          const seen = await waitUntil(async () => (await errorsSeen()).length > 0 && (await errorsSeen()), { ms: 10000, what: 'el fallo informado' });
          assert.deepEqual(seen.map((m) => m.error), [want]);
        }
      }
      // A moment for anything the second "welcome" might still send.
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal((await errorsSeen()).length, 1);
    });
    assert.equal(sha256(installed()), before);
    assert.equal(existsSync(`${installed()}.anterior`), false);
    assert.equal(existsSync(dataFile('actualizacion-fallida.json')), false);
    assert.equal(runs(), `${oldVersion}`);
  });

  test('the new version is downloaded, installed, and connects', { timeout: 120000 }, async () => {
    const newVersion = `${oldVersion}.1`;
    const served = join(root, 'descarga', 'tolvo-nirvel');
    const oldDigest = sha256(installed());
    const { sha256: digest, size } = await dc.operator('POST', '/update', { path: served });
    await dc.operator('POST', `/devices/${deviceId}/send`, { type: 'update', version: newVersion, sha256: digest, size });

    await withLogs(async () => {
      const auth = await waitUntil(
        async () => (await messages()).find((m) => m.type === 'agent-auth' && m.version === newVersion),
        { ms: 90000, every: 200, what: `"agent-auth" con la versión ${newVersion}` },
      );
      assert.ok(auth);
      // The updater's watch ends at its next look at the running marker (every 3 s).
      await waitUntil(() => read(dataFile('actualizacion.log')).includes('versión nueva en marcha y conectada'), {
        ms: 15000,
        what: 'el actualizador ve la versión nueva conectada',
      });
    });

    const statuses = (await messages()).filter((m) => m.type === 'update-status').map((m) => m.status);
    // After the refused order's three reports.
    assert.deepEqual(statuses.slice(3), ['descargando', 'aplicando']);
    assert.equal(sha256(installed()), digest, 'el programa instalado es el servido');
    assert.equal(sha256(`${installed()}.anterior`), oldDigest, 'la copia anterior es el programa de antes');
    assert.equal(read(dataFile('en-marcha.txt')), newVersion);
    assert.equal(existsSync(dataFile('actualizacion-fallida.json')), false);

    const log = read(dataFile('actualizacion.log'));
    let at = 0;
    for (const text of [
      `msg="actualizando Tolvo Nirvel" a=${newVersion} pedida=${newVersion}`,
      'msg="Deteniendo Tolvo Nirvel"',
      `msg="Copiando la versión ${newVersion} a ${join(root, 'opt', 'tolvo-nirvel')}"`,
      'msg="Iniciando Tolvo Nirvel"',
      `msg="versión nueva en marcha y conectada" version=${newVersion}`,
    ]) {
      const found = log.indexOf(text, at);
      assert.ok(found >= 0, `${text}\n${log}`);
      at = found;
    }
    // The old service was stopped once and the new one started once by the updater.
    assert.equal(runs(), `${oldVersion} ${newVersion}`);
    // The new service emptied the update folder at its start.
    assert.deepEqual(readdirSync(dataFile('actualizacion')), []);
  });
});
