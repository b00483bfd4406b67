// The packages a company deploys, installed the way its tools install them: the .deb with dpkg in
// a throw-away root, the .msi with msiexec under Wine. Each enrols the computer with a deployment
// key at the console the program knows by its built-in name (here the dev console on
// 127.0.0.1:443 with a certificate from the test's own authority, so the program's certificate
// checks stay on), starts the service, and removes everything again.
import { strict as assert } from 'node:assert';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startDevconsole } from '../lib/devconsole.mjs';
import { inPrivateNetwork } from '../lib/netns.mjs';
import { CONSOLE_PORT, makeTrust, msiTable, packageFile, startDebRoot, startWineBox } from '../lib/pkgbox.mjs';
import { waitUntil } from '../lib/util.mjs';

const missing = (kind) => !existsSync(packageFile(kind)) && `falta ${packageFile(kind)}: scripts/package lo hace`;
const outside = !inPrivateNetwork() && 'fuera de una red privada: ejecuta `npm test` en e2e/ como root';

async function consoleWith(trust, key) {
  return startDevconsole({ host: '127.0.0.1', port: CONSOLE_PORT, tls: { cert: trust.cert, key: trust.key }, deployKeys: [key] });
}
const devices = (dc) => dc.operator('GET', '/devices');
const connectedDevice = (dc, what) =>
  waitUntil(async () => (await devices(dc)).find((d) => d.connected), { ms: 30000, every: 250, what });

describe('the Debian package in a throw-away root', { skip: outside || missing('deb') }, () => {
  const key = `deb-${randomBytes(6).toString('hex')}`;
  let trust;
  let dc;
  let box;
  const file = (p) => join(box.root, p);
  const text = (p) => readFileSync(file(p), 'utf8');
  const debIn = () => {
    // dpkg reads the package from the machine's file system, outside the root.
    return packageFile('deb');
  };

  before(async () => {
    trust = makeTrust();
    dc = await consoleWith(trust, key);
    box = await startDebRoot(trust);
  });
  after(async () => {
    await box?.stop();
    await dc?.stop();
  });

  test('dpkg -i with the key in the environment installs the program and the unit, and the service enrols and connects', async () => {
    await box.do(['key', key]);
    const r = await box.do(['dpkg', '-i', debIn()]);
    assert.equal(r.rc, 0, r.output);
    assert.ok(existsSync(file('opt/tolvo-nirvel/tolvo-nirvel')));
    const unit = text('etc/systemd/system/tolvo-nirvel.service');
    assert.match(unit, /^ExecStart="?\/opt\/tolvo-nirvel\/tolvo-nirvel"? --servicio$/m);
    assert.match(unit, /^Restart=on-failure$/m);
    assert.match(text('etc/xdg/autostart/tolvo-nirvel.desktop'), /--bandeja/);
    const dev = await connectedDevice(dc, 'el servicio instalado conectado a la consola');
    assert.ok(dev.deviceId);
    assert.equal((await devices(dc)).length, 1);
    const log = text('var/lib/Tolvo/instalacion-msi.log');
    assert.match(log, /equipo dado de alta/);
    // The key is never written down, only its last five characters.
    assert.ok(!log.includes(key), log);
    assert.ok(log.includes(key.slice(-5)), log);
  });

  test('dpkg --purge removes the computer from the console and leaves nothing behind', async () => {
    assert.equal((await devices(dc)).length, 1);
    const r = await box.do(['dpkg', '--purge', 'tolvo-nirvel']);
    assert.equal(r.rc, 0, r.output);
    await waitUntil(async () => (await devices(dc)).length === 0, { ms: 20000, what: 'el equipo dado de baja en la consola' });
    for (const p of ['opt/tolvo-nirvel/tolvo-nirvel', 'etc/systemd/system/tolvo-nirvel.service', 'etc/xdg/autostart/tolvo-nirvel.desktop', 'usr/share/applications/tolvo-nirvel.desktop', 'var/lib/Tolvo/Nirvel', 'etc/tolvo-nirvel']) {
      assert.ok(!existsSync(file(p)), `sigue ${p}`);
    }
    const active = await box.do(['run', 'systemctl', 'is-active', '--quiet', 'tolvo-nirvel.service']);
    assert.notEqual(active.rc, 0, 'el servicio sigue en marcha');
  });

  test('a refused key in /etc/tolvo-nirvel/clave fails the configuration and installs no service', async () => {
    await box.do(['key']);
    mkdirSync(file('etc/tolvo-nirvel'), { recursive: true });
    writeFileSync(file('etc/tolvo-nirvel/clave'), '\ufeffclave-que-no-vale\n', { mode: 0o600 });
    const r = await box.do(['dpkg', '-i', debIn()]);
    assert.notEqual(r.rc, 0, r.output);
    assert.ok(!existsSync(file('etc/systemd/system/tolvo-nirvel.service')));
    assert.match(text('var/lib/Tolvo/instalacion-msi.log'), /clave de despliegue no válida/);
    assert.equal((await devices(dc)).length, 0);
    const purge = await box.do(['dpkg', '--purge', 'tolvo-nirvel']);
    assert.equal(purge.rc, 0, purge.output);
    assert.ok(!existsSync(file('opt/tolvo-nirvel/tolvo-nirvel')));
  });
});

// Wine's installer removes the older product of a major upgrade without telling it that it is
// being upgraded (no UPGRADINGPRODUCTCODE), so an upgrade is checked in the package's tables:
// what Windows Installer does with them is its own documented behaviour.
describe('the Windows Installer package\'s tables', { skip: missing('msi') || (!msiTable && 'falta msiinfo (msitools)') }, () => {
  const rows = (table) => msiTable(packageFile('msi'), table);
  test('a newer package replaces an older one, an older one is refused, and an upgrade does not unenrol', () => {
    const upgrade = rows('Upgrade');
    const code = rows('Property').find((r) => r.Property === 'UpgradeCode').Value;
    const version = rows('Property').find((r) => r.Property === 'ProductVersion').Value;
    const older = upgrade.find((r) => r.ActionProperty === 'WIX_UPGRADE_DETECTED');
    assert.equal(older.UpgradeCode, code);
    assert.equal(older.VersionMax, version);
    assert.equal(Number(older.Attributes) & 0x2, 0, 'solo detecta las versiones anteriores');
    assert.ok(upgrade.some((r) => r.ActionProperty === 'WIX_DOWNGRADE_DETECTED' && r.VersionMin === version));
    assert.ok(rows('LaunchCondition').some((r) => r.Condition === 'NOT WIX_DOWNGRADE_DETECTED'));
    const seq = Object.fromEntries(rows('InstallExecuteSequence').map((r) => [r.Action, r]));
    assert.ok(seq.RemoveExistingProducts);
    assert.match(seq.SilentUninstall.Condition, /REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE/);
    const n = (a) => Number(seq[a].Sequence);
    assert.ok(n('SilentInstall') > n('InstallFiles') && n('SilentInstall') < n('InstallFinalize'));
    assert.ok(n('SilentUninstall') < n('RemoveFiles') && n('EndRunningCopies') < n('SilentUninstall'));
  });
  test('the actions run the installed program as the system account with the three values', () => {
    const ca = Object.fromEntries(rows('CustomAction').map((r) => [r.Action, r]));
    for (const a of ['SilentInstall', 'SilentUninstall', 'EndRunningCopies', 'EndOtherCopies']) {
      // deferred (0x400), not impersonated (0x800)
      assert.equal(Number(ca[a].Type) & 0xc00, 0xc00, a);
    }
    assert.equal(ca.SilentInstall.Source, 'TolvoExe');
    assert.equal(ca.SilentInstall.Target, '--instalar-silencioso "--clave=[TOLVOKEY]" "--origen=[OriginalDatabase]" --msi=[ProductCode]');
    assert.equal(ca.SilentUninstall.Target, '--desinstalar-silencioso');
    assert.ok(rows('Property').some((r) => r.Property === 'MsiHiddenProperties' && r.Value.split(';').includes('TOLVOKEY')));
  });
});

describe('the Windows Installer package under Wine', { skip: outside || missing('msi') }, () => {
  const key = `msi-${randomBytes(6).toString('hex')}`;
  let trust;
  let dc;
  let box;
  const winPath = (p) => `Z:${p.replaceAll('/', '\\')}`;
  const msi = () => winPath(packageFile('msi'));
  const installed = () => join(box.driveC, 'Program Files', 'Tolvo Nirvel', 'tolvo-nirvel.exe');
  const msiLog = () => {
    try {
      return readFileSync(join(box.programData, 'Tolvo', 'instalacion-msi.log'), 'utf8');
    } catch {
      return '';
    }
  };

  before(async () => {
    trust = makeTrust();
    dc = await consoleWith(trust, key);
    box = await startWineBox(trust);
  });
  after(async () => {
    await box?.stop();
    await dc?.stop();
  });

  test('a refused key fails the installation and leaves nothing installed', async () => {
    const r = await box.do(['wine', 'msiexec', '/i', msi(), '/qn', 'TOLVOKEY=clave-que-no-vale']);
    assert.notEqual(r.rc, 0, r.output);
    assert.ok(!existsSync(installed()), 'el programa quedó instalado');
    assert.match(msiLog(), /clave de despliegue no válida/);
    const svc = await box.do(['wine', 'sc', 'query', 'TolvoNirvel']);
    assert.notEqual(svc.rc, 0, svc.output);
  });

  test('msiexec /i with a good key installs, records the product code and the service connects', async () => {
    const r = await box.do(['wine', 'msiexec', '/i', msi(), '/qn', `TOLVOKEY=${key}`], { ms: 180000 });
    assert.equal(r.rc, 0, `${r.output}\n${msiLog()}`);
    assert.ok(existsSync(installed()));
    await connectedDevice(dc, 'el servicio de Windows conectado a la consola');
    const q = await box.do(['wine', 'reg', 'query', 'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TolvoNirvel', '/v', 'TolvoMSIProductCode']);
    assert.equal(q.rc, 0, q.output);
    assert.match(q.output, /TolvoMSIProductCode\s+REG_SZ\s+\{[0-9A-F-]{36}\}/i);
    assert.ok(!msiLog().includes(key), 'la clave está en el registro de la instalación');
  });

  test('msiexec /x removes the service, the program and the computer from the console', async () => {
    assert.equal((await devices(dc)).length, 1);
    const r = await box.do(['wine', 'msiexec', '/x', msi(), '/qn'], { ms: 180000 });
    assert.equal(r.rc, 0, `${r.output}\n${msiLog()}`);
    await waitUntil(async () => (await devices(dc)).length === 0, { ms: 20000, what: 'el equipo dado de baja en la consola' });
    assert.ok(!existsSync(installed()), 'el programa sigue instalado');
    const svc = await box.do(['wine', 'sc', 'query', 'TolvoNirvel']);
    assert.notEqual(svc.rc, 0, svc.output);
  });
});
