// The places where the packages are tried: a throw-away Debian root (debroot.sh) and a Wine
// prefix that trusts the test's console (winebox.sh), each a long-lived process in namespaces of
// its own that takes one command a line. Also the certificate authority and names that let the
// unchanged program reach the console under its built-in host name.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Output, waitUntil } from './util.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');
export const PACKAGES = join(repo, 'build', 'packages');
// The console host and port every build knows unless built otherwise (CMakeLists.txt).
export const CONSOLE_HOST = 'consola.tolvo.example';
export const CONSOLE_PORT = 443;

export function packageFile(kind) {
  const version = readFileSync(join(repo, 'CMakeLists.txt'), 'utf8').match(/set\(TOLVO_VERSION "([^"]+)"/)[1];
  return join(PACKAGES, kind === 'deb' ? `tolvo-nirvel_${version}_amd64.deb` : `tolvo-nirvel-${version}-x64.msi`);
}

// A certificate authority of the test's own and a server certificate for CONSOLE_HOST signed by
// it; `bundle` holds the authority alone, so nothing else is trusted where it is mounted.
export function makeTrust() {
  const dir = mkdtempSync(join(tmpdir(), 'tolvo-e2e-trust-'));
  const f = (n) => join(dir, n);
  const ssl = (...a) => execFileSync('openssl', a, { stdio: ['ignore', 'ignore', 'pipe'] });
  ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', f('ca.key'), '-out', f('ca.crt'), '-days', '2', '-subj', '/CN=Tolvo E2E CA');
  ssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', `/CN=${CONSOLE_HOST}`);
  writeFileSync(f('ext.cnf'), `subjectAltName=DNS:${CONSOLE_HOST}\nextendedKeyUsage=serverAuth\n`);
  ssl('x509', '-req', '-in', f('server.csr'), '-CA', f('ca.crt'), '-CAkey', f('ca.key'), '-CAcreateserial', '-out', f('server.crt'), '-days', '2', '-extfile', f('ext.cnf'));
  writeFileSync(f('hosts'), `127.0.0.1 localhost\n127.0.0.1 ${CONSOLE_HOST}\n`);
  return { dir, cert: f('server.crt'), key: f('server.key'), bundle: f('ca.crt'), hosts: f('hosts') };
}

// The rows of one table of an installer package, as objects keyed by column (msitools' msiinfo);
// null when msiinfo is missing.
export const msiTable = (() => {
  try {
    execFileSync('msiinfo', ['--version'], { stdio: 'ignore' });
  } catch {
    return null;
  }
  return (file, table) => {
    const lines = execFileSync('msiinfo', ['export', file, table], { encoding: 'latin1' }).split(/\r?\n/).filter(Boolean);
    const cols = lines[0].split('\t');
    return lines.slice(3).map((l) => Object.fromEntries(l.split('\t').map((v, k) => [cols[k], v])));
  };
})();

class Box {
  constructor(args, dir) {
    this.dir = dir;
    this.proc = spawn('unshare', args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.out = new Output(this.proc.stdout);
    this.err = new Output(this.proc.stderr);
    this.answers = 0;
  }
  async ready(ms) {
    await waitUntil(() => this.out.text.includes('preparado\n') || this.proc.exitCode !== null, { ms, what: 'el entorno de prueba' });
    if (!this.out.text.includes('preparado\n')) throw new Error(`el entorno de prueba no arrancó:\n${this.err.text}`);
  }
  // Runs one command (its words); gives its exit status and output.
  async do(words, { ms = 120000 } = {}) {
    const n = ++this.answers;
    const line = words.join(' ');
    this.proc.stdin.write(`${words.join('\t')}\n`);
    const word = words[0];
    await waitUntil(() => (this.out.text.match(/^listo .*$/gm) ?? []).length >= n || this.proc.exitCode !== null, { ms, every: 100, what: `«${line}»` });
    const answer = (this.out.text.match(/^listo .*$/gm) ?? [])[n - 1];
    if (!answer) throw new Error(`el entorno terminó durante «${line}»:\n${this.err.text}`);
    const [, got, rc] = answer.split(' ');
    if (got !== word) throw new Error(`respuesta fuera de orden: ${answer}`);
    let output = '';
    try {
      output = readFileSync(join(this.dir, 'salida.txt'), 'utf8');
    } catch {
      // a command without output file
    }
    return { rc: Number(rc), output };
  }
  // Ends the box and removes what it held (a Wine prefix is 700 MB).
  async stop() {
    if (this.proc.exitCode === null) {
      this.proc.stdin.write('fin\n');
      await waitUntil(() => this.proc.exitCode !== null, { ms: 30000, what: 'el fin del entorno' }).catch(() => this.proc.kill('SIGKILL'));
      await waitUntil(() => this.proc.exitCode !== null || this.proc.signalCode !== null, { ms: 5000, what: 'el fin del entorno' }).catch(() => {});
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export async function startDebRoot(trust) {
  const dir = mkdtempSync(join(tmpdir(), 'tolvo-e2e-deb-'));
  const box = new Box(['-m', '-p', '-f', '--mount-proc', join(here, 'debroot.sh'), join(dir, 'root'), trust.hosts, trust.bundle], dir);
  await box.ready(60000);
  box.root = join(dir, 'root');
  return box;
}

export async function startWineBox(trust) {
  const dir = mkdtempSync(join(tmpdir(), 'tolvo-e2e-wine-'));
  const box = new Box(['-m', join(here, 'winebox.sh'), join(dir, 'prefix'), trust.hosts, trust.bundle], dir);
  await box.ready(180000);
  box.prefix = join(dir, 'prefix');
  box.driveC = join(box.prefix, 'drive_c');
  // ProgramData of the programs in the box (see winebox.sh).
  box.programData = join(box.driveC, 'ProgramData');
  return box;
}
