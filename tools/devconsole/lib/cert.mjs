// A self-signed certificate for the loopback addresses, made fresh at every start with the
// system's openssl so that the agent's TLS code talks to a certificate it has never seen.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Loopback names, plus the listening host, so that a second console on 127.0.0.2 can reuse
// the first one's certificate.
function subjectAltNames(host) {
  const names = new Set(['IP:127.0.0.1', 'IP:127.0.0.2', 'IP:::1', 'DNS:localhost']);
  names.add(/^[0-9.:]+$/.test(host) ? `IP:${host}` : `DNS:${host}`);
  return [...names].join(',');
}

export function makeCertificate(host = '127.0.0.1') {
  const dir = mkdtempSync(join(tmpdir(), 'devconsole-cert-'));
  try {
    const key = join(dir, 'key.pem');
    const cert = join(dir, 'cert.pem');
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
      '-nodes', '-days', '2', '-subj', '/CN=devconsole',
      '-addext', `subjectAltName=${subjectAltNames(host)}`,
      '-addext', 'basicConstraints=critical,CA:TRUE',
      '-keyout', key, '-out', cert,
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    return { key: readFileSync(key), cert: readFileSync(cert) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
