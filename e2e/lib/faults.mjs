// Tools of the fault tests: a console that accepts and never speaks, the service started on a
// configuration of the test's own, and packet filters in the test's private network.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { launchBrowser } from './browser.mjs';
import { startDevconsole } from './devconsole.mjs';
import { ADDR } from './netns.mjs';
import { spawnService, startService } from './service.mjs';

// A TCP server that accepts every connection and then says nothing, reads nothing back and
// never closes: what a console stuck after `accept` looks like.
export async function startSilentServer(host) {
  const held = new Set();
  let accepted = 0;
  const server = net.createServer((c) => {
    accepted++;
    held.add(c);
    c.on('error', () => {});
    c.on('close', () => held.delete(c));
  });
  server.listen(0, host);
  await once(server, 'listening');
  return {
    port: server.address().port,
    accepted: () => accepted,
    open: () => held.size,
    async stop() {
      for (const c of held) c.destroy();
      server.close();
    },
  };
}

// A TLS server with the given certificate that completes every handshake and then says nothing:
// a console whose web server is stuck behind a working TLS front.
export async function startMuteTlsServer(host, { cert, key }) {
  const tls = await import('node:tls');
  const held = new Set();
  let handshakes = 0;
  const server = tls.createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (c) => {
    handshakes++;
    held.add(c);
    c.on('error', () => {});
    c.on('close', () => held.delete(c));
  });
  server.on('tlsClientError', () => {});
  server.listen(0, host);
  await once(server, 'listening');
  return {
    port: server.address().port,
    handshakes: () => handshakes,
    async stop() {
      for (const c of held) c.destroy();
      server.close();
    },
  };
}

// `tolvo-nirvel --servicio` on the given configuration, under a private ProgramData. It does not
// wait for the console: the tests that use it are about consoles that do not answer.
export function startServiceOn(config) {
  const dir = mkdtempSync(join(tmpdir(), 'tolvo-e2e-faults-'));
  const programData = join(dir, 'ProgramData');
  const file = join(programData, 'Tolvo', 'Nirvel', 'config.json');
  mkdirSync(dirname(file), { recursive: true, mode: 0o700 });
  writeFileSync(file, JSON.stringify(config, null, 2), { mode: 0o600 });
  return spawnService(programData);
}

// A console on the test's network with a deploy key of its own, a browser, and the service
// enrolled with that key and connected: where the tests of a real session with the service
// begin. What started is stopped again when a later step fails.
export async function startConsoleWithService() {
  const key = `e2e-${randomBytes(6).toString('hex')}`;
  const dc = await startDevconsole({ host: ADDR, deployKeys: [key] });
  let browser;
  try {
    browser = await launchBrowser();
    const service = await startService(dc, key);
    return {
      dc,
      browser,
      service,
      async stop() {
        await browser.close();
        await service.stop();
        await dc.stop();
      },
    };
  } catch (err) {
    await browser?.close();
    await dc.stop();
    throw err;
  }
}

// nftables in the test's own network namespace (the suite's, made by netns-run): a table of the
// test's own that `clear` removes again.
export const nft = {
  table: 'tolvo_faults',
  // `rules`: lines of the "output" chain, e.g. 'ip protocol udp drop'.
  set(rules) {
    this.clear();
    const text = `table inet ${this.table} {\n  chain output {\n    type filter hook output priority 0; policy accept;\n${rules.map((r) => `    ${r}\n`).join('')}  }\n}\n`;
    execFileSync('nft', ['-f', '-'], { input: text });
  },
  // Packets the rules' counters saw (each rule given with `counter`).
  counted() {
    const out = execFileSync('nft', ['-j', 'list', 'table', 'inet', this.table], { encoding: 'utf8' });
    let n = 0;
    for (const item of JSON.parse(out).nftables) {
      for (const e of item.rule?.expr ?? []) n += e.counter?.packets ?? 0;
    }
    return n;
  },
  clear() {
    try {
      execFileSync('nft', ['delete', 'table', 'inet', this.table], { stdio: 'ignore' });
    } catch {
      // not there
    }
  },
};

// Xvfb on display `:n` exactly (the service's console session is display 0 when no seat
// manager says otherwise), owned by `user`. Null when that display is taken.
export async function startXvfbAt(n, user) {
  const { existsSync: exists } = await import('node:fs');
  if (exists(`/tmp/.X${n}-lock`) || exists(`/tmp/.X11-unix/X${n}`)) return null;
  mkdirSync('/tmp/.X11-unix', { recursive: true });
  chmodSync('/tmp/.X11-unix', 0o1777);
  const args = ['--reuid', user, '--regid', user === 'nobody' ? 'nogroup' : user, '--clear-groups', 'Xvfb', `:${n}`, '-noreset', '-nolisten', 'tcp', '-screen', '0', '320x240x24'];
  const proc = spawn('setpriv', args, { stdio: 'ignore' });
  const { waitUntil } = await import('./util.mjs');
  await waitUntil(() => exists(`/tmp/.X11-unix/X${n}`), { ms: 10000, what: `Xvfb en :${n}` });
  return {
    display: `:${n}`,
    number: n,
    async stop() {
      proc.kill('SIGTERM');
      await Promise.race([once(proc, 'exit'), new Promise((r) => setTimeout(r, 3000))]);
    },
  };
}

// The connection log's events (one JSON object a line) of support session `id`.
export function connEvents(programData, id) {
  let text = '';
  try {
    text = readFileSync(join(programData, 'Tolvo', 'Nirvel', 'conexiones.log'), 'utf8');
  } catch {
    return [];
  }
  return text
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l))
    .filter((e) => e.s === id);
}
