// The console's "update" order carried out by the real programs: the installed service (one
// build) downloads and checks the other build (the same program with another version number),
// starts it as the updater, and the updater stops the service, installs itself, starts the
// service again and sees the new version reach the console.
//
// The installation lives in a private mount namespace: a folder of the test is bind-mounted on
// /opt and empty file systems cover the unit, autostart and menu folders, so the machine's own
// files are never touched. The system manager is a stand-in `systemctl` (first on PATH) that runs
// the unit's program under a small shell supervisor, the way the unit would.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startDevconsole } from '../lib/devconsole.mjs';
import { ADDR, inPrivateNetwork } from '../lib/netns.mjs';
import { enrol, haveService, SERVICE_EXE } from '../lib/service.mjs';
import { Output, waitUntil } from '../lib/util.mjs';

// The second build (src/main/CMakeLists.txt): the version of the first with ".1" after it.
const NEXT_EXE = process.env.TOLVO_NIRVEL_NEXT ?? join(dirname(SERVICE_EXE), 'tolvo-nirvel-next');
const COVERED = ['/opt', '/etc/systemd/system', '/etc/xdg/autostart', '/usr/share/applications'];

function whyNot() {
  if (!inPrivateNetwork()) return 'fuera de una red privada: ejecuta `npm test` en e2e/ como root';
  if (!haveService()) return `falta ${SERVICE_EXE}: compila antes build/linux`;
  if (!existsSync(NEXT_EXE)) return `falta ${NEXT_EXE}: compila antes build/linux`;
  for (const d of COVERED) if (!existsSync(d)) return `falta ${d} para taparlo en el espacio de montajes`;
  for (const t of ['/usr/bin/unshare', '/usr/bin/strip']) if (!existsSync(t)) return `falta ${t}`;
  return false;
}
const skip = whyNot();

// systemctl for one unit: start, stop (no waiting), is-active; registration calls succeed.
const FAKE_SYSTEMCTL = `#!/bin/sh
R="$TOLVO_E2E_ROOT"
cmd=""
for a in "$@"; do
  case "$a" in --*) ;; *) if [ -z "$cmd" ]; then cmd="$a"; fi ;; esac
done
running() { [ -f "$R/servicio.pid" ]; }
case "$cmd" in
  start)
    running && exit 0
    echo "start" >> "$R/systemctl.txt"
    # The supervisor waits for the program, so nothing is left unreaped, and says when it ended.
    setsid sh -c '
      /opt/tolvo-nirvel/tolvo-nirvel --servicio >>"$0/salida.txt" 2>&1 </dev/null &
      echo $! > "$0/servicio.pid.tmp"; mv "$0/servicio.pid.tmp" "$0/servicio.pid"
      wait $!
      echo "fin $?" >> "$0/systemctl.txt"
      rm -f "$0/servicio.pid"' "$R" </dev/null >/dev/null 2>&1 &
    while [ ! -f "$R/servicio.pid" ]; do sleep 0.05; done
    ;;
  stop)
    echo "stop" >> "$R/systemctl.txt"
    if running; then kill "$(cat "$R/servicio.pid")" 2>/dev/null; fi
    ;;
  is-active) running ;;
  daemon-reload|enable|disable) ;;
  *) echo "systemctl de prueba: $*" >&2; exit 1 ;;
esac
`;

const MOUNT_SCRIPT = `set -e
mount --bind "$TOLVO_E2E_ROOT/opt" /opt
for d in /etc/systemd/system /etc/xdg/autostart /usr/share/applications; do mount -t tmpfs tmpfs "$d"; done
printf '[Service]\\nExecStart=/opt/tolvo-nirvel/tolvo-nirvel --servicio\\n' > /etc/systemd/system/tolvo-nirvel.service
systemctl start tolvo-nirvel.service
`;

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
    `\nsalida:\n${read(join(root, 'salida.txt'))}\nsystemctl:\n${read(join(root, 'systemctl.txt'))}`;
  const withLogs = async (fn) => {
    try {
      return await fn();
    } catch (err) {
      err.message += `\n${logs()}`;
      throw err;
    }
  };
  const messages = async () => (await dc.operator('GET', `/devices/${deviceId}`)).messages;

  before(async () => {
    const key = `e2e-${randomBytes(6).toString('hex')}`;
    dc = await startDevconsole({ host: ADDR, deployKeys: [key] });
    root = mkdtempSync(join(tmpdir(), 'tolvo-e2e-update-'));
    programData = join(root, 'ProgramData');
    deviceId = await enrol(dc, key, programData);
    mkdirSync(join(root, 'opt', 'tolvo-nirvel'), { recursive: true });
    mkdirSync(join(root, 'bin'));
    mkdirSync(join(root, 'descarga'));
    // Without their debugging sections the programs are a fraction of the size to copy.
    execFileSync('strip', ['--strip-debug', '-o', installed(), SERVICE_EXE]);
    execFileSync('strip', ['--strip-debug', '-o', join(root, 'descarga', 'tolvo-nirvel'), NEXT_EXE]);
    writeFileSync(join(root, 'bin', 'systemctl'), FAKE_SYSTEMCTL);
    chmodSync(join(root, 'bin', 'systemctl'), 0o755);

    const env = {
      ...process.env,
      ProgramData: programData,
      PATH: `${join(root, 'bin')}:${process.env.PATH}`,
      TOLVO_E2E_ROOT: root,
      TOLVO_PUBLIC_STUN: 'no',
    };
    delete env.DISPLAY;
    delete env.INVOCATION_ID;
    const ns = spawn('unshare', ['--mount', '--propagation', 'private', '--', 'sh', '-c', MOUNT_SCRIPT], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const nsErr = new Output(ns.stderr);
    const [code] = await once(ns, 'exit');
    assert.equal(code, 0, `espacio de montajes: ${nsErr.text}`);
    await withLogs(async () => {
      const auth = await waitUntil(async () => (await messages()).find((m) => m.type === 'agent-auth'), {
        ms: 20000,
        what: 'el servicio instalado conectado a la consola',
      });
      oldVersion = auth.version;
    });
  });

  after(async () => {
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
    assert.equal(read(join(root, 'systemctl.txt')).trim(), 'start');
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
      `msg="Copiando la versión ${newVersion} a /opt/tolvo-nirvel"`,
      'msg="Iniciando Tolvo Nirvel"',
      `msg="versión nueva en marcha y conectada" version=${newVersion}`,
    ]) {
      const found = log.indexOf(text, at);
      assert.ok(found >= 0, `${text}\n${log}`);
      at = found;
    }
    // The old service was stopped once and the new one started once by the updater.
    assert.deepEqual(read(join(root, 'systemctl.txt')).trim().split('\n'), ['start', 'stop', 'fin 0', 'start']);
    // The new service emptied the update folder at its start.
    assert.deepEqual(readdirSync(dataFile('actualizacion')), []);
  });
});
