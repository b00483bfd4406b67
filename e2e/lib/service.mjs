// The real agent as the service: enrolled through the dev console's endpoint, run as
// `tolvo-nirvel --servicio` with its data under a private ProgramData, and its control socket
// spoken to from a given X display's session.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { hostname, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Output, waitUntil } from './util.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const SERVICE_EXE = process.env.TOLVO_NIRVEL ?? join(ROOT, 'build', 'linux', 'src', 'main', 'tolvo-nirvel');

export const haveService = () => existsSync(SERVICE_EXE);

// POST to the console's agent endpoint, trusting only its own fresh certificate.
function postJson(dc, path, body) {
  const data = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = https.request(
      `${dc.base}${path}`,
      { method: 'POST', ca: readFileSync(dc.cert), headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, text }));
      },
    );
    req.on('error', reject);
    req.end(data);
  });
}

// Enrols with `deployKey` as the installer does and writes the device configuration.
export async function enrol(dc, deployKey, programData) {
  const r = await postJson(dc, '/api/v1/agent/enroll', { deployKey, hostname: hostname() });
  const e = JSON.parse(r.text);
  const deviceId = e.deviceId ?? e.id;
  if (r.status >= 300 || !deviceId || !e.secret) throw new Error(`alta rechazada: ${r.status} ${r.text}`);
  const file = join(programData, 'Tolvo', 'Nirvel', 'config.json');
  mkdirSync(dirname(file), { recursive: true, mode: 0o700 });
  const config = { server: dc.host, ports: [dc.info.https], insecure: true, deviceId, secret: e.secret, name: e.name ?? '' };
  writeFileSync(file, JSON.stringify(config, null, 2), { mode: 0o600 });
  return deviceId;
}

// The processes whose parent is `pid`, with their environment.
export function childrenOf(pid) {
  const out = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid !== pid) continue;
      const env = readFileSync(`/proc/${d}/environ`, 'utf8').split('\0').filter(Boolean);
      const cmdline = readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0').filter(Boolean);
      out.push({ pid: Number(d), cmdline, env });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// One command on the control socket from a client started in `display`'s session: the service
// tells the caller's session from the client process's own environment.
export async function control(programData, cmd, display) {
  const socket = join(programData, 'Tolvo', 'run', 'TolvoNirvel-control');
  const client = `
    const c = require('node:net').connect(process.argv[1]);
    let got = '';
    c.setEncoding('utf8');
    c.on('connect', () => c.write(process.argv[2] + '\\n'));
    c.on('data', (d) => { got += d; if (got.includes('\\n')) { process.stdout.write(got.split('\\n')[0]); c.destroy(); } });
    c.on('error', (e) => { console.error(e.message); process.exit(1); });
    c.on('close', () => { if (!got.includes('\\n')) { console.error('sin respuesta: ' + got); process.exit(1); } });`;
  const env = { ...process.env, DISPLAY: display };
  const proc = spawn(process.execPath, ['-e', client, socket, JSON.stringify(cmd)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = new Output(proc.stdout);
  const err = new Output(proc.stderr);
  const [code] = await once(proc, 'exit');
  if (code !== 0) throw new Error(`control ${JSON.stringify(cmd)}: ${err.text}`);
  return JSON.parse(out.text);
}

// `tolvo-nirvel --servicio` on the configuration already under `programData` (in a folder of its
// own, which `stop` removes). It does not wait for the console.
// The service runs with systemd's default descriptor limit (1024), so that a test that floods
// it sees what an installed service would.
export function spawnService(programData) {
  const dir = dirname(programData);
  // The helpers run as the display's user and reach the service's sockets in ProgramData's
  // "Tolvo/run", as they reach /run/tolvo-nirvel outside the tests; the data folder stays shut.
  for (const d of [dir, programData, join(programData, 'Tolvo')]) chmodSync(d, 0o755);
  // No display of its own: a service finds the sessions, it does not live in one.
  // The status checks would ask public STUN servers for the public address; tests stay local.
  const env = { ...process.env, ProgramData: programData, TOLVO_PUBLIC_STUN: 'no' };
  delete env.DISPLAY;
  const proc = spawn('prlimit', ['--nofile=1024:', '--', SERVICE_EXE, '--servicio'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = new Output(proc.stdout);
  const errors = new Output(proc.stderr);
  const exited = once(proc, 'exit');
  const logOf = (name) => {
    try {
      return readFileSync(join(programData, 'Tolvo', 'Nirvel', name), 'utf8');
    } catch {
      return '';
    }
  };
  return {
    proc,
    programData,
    started: Date.now(),
    logOf,
    logs: () => `servicio.log:\n${logOf('servicio.log')}\nayudante.log:\n${logOf('ayudante.log')}\nsalida:\n${output.text}${errors.text}`,
    control: (cmd, display) => control(programData, cmd, display),
    helpers: () => childrenOf(proc.pid),
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        // Its helpers get up to 5 s to end their sessions before it ends them.
        const r = await Promise.race([exited, new Promise((res) => setTimeout(() => res(null), 10000))]);
        if (!r) proc.kill('SIGKILL');
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Enrols with the console and starts the service; `connected` once the console sees it.
export async function startService(dc, deployKey) {
  const dir = mkdtempSync(join(tmpdir(), 'tolvo-e2e-service-'));
  const programData = join(dir, 'ProgramData');
  const deviceId = await enrol(dc, deployKey, programData);
  const svc = spawnService(programData);
  try {
    await waitUntil(async () => (await dc.operator('GET', `/devices/${deviceId}`)).connected, { ms: 20000, what: 'el servicio conectado a la consola' });
  } catch (err) {
    svc.proc.kill('SIGKILL');
    throw new Error(`${err.message}\n${svc.logs()}`);
  }
  const { proc, logs, logOf, helpers, stop } = svc;
  return { proc, deviceId, programData, logs, logOf, control: svc.control, helpers, stop };
}
