// The two systems under comparison, each with its viewer in its own headless Chromium:
//   agent: the dev console, tolvo-session-driver on the display, the technician page;
//   vnc:   x11vnc on the display, websockify with Debian's noVNC, a page on noVNC's RFB API.
// Both viewers get a 1920x1080 viewport and the measurement hooks of probe.js.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { copyFileSync, existsSync, mkdirSync, openSync, readFileSync, symlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startAgent } from '../../e2e/lib/agent.mjs';
import { launchBrowser } from '../../e2e/lib/browser.mjs';
import { startDevconsole } from '../../e2e/lib/devconsole.mjs';
import { ADDR } from '../../e2e/lib/netns.mjs';
import { sleep, waitUntil } from '../../e2e/lib/util.mjs';
import { startXvfb } from '../../e2e/lib/xvfb.mjs';
import { processTree, socketOwners } from './procstat.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const PROBE = readFileSync(join(HERE, 'probe.js'), 'utf8');
export const NOVNC = '/usr/share/novnc';

// A 1920x1080x24 Xvfb of our own (its pid is wanted for the display's CPU figure).
export const startDisplay = () => startXvfb({ width: 1920, height: 1080 });

// `refs`: the folder of the workload's pictures, served to the page under /__bench_ref/.
export async function launchViewer(refs) {
  const browser = await launchBrowser({ viewport: { width: 1920, height: 1080 }, initScript: PROBE });
  const { context } = browser;
  // Served only while `withRefs` runs: with any request routed, Playwright intercepts every
  // request of the page, and the technician page then falls far behind the screen channel.
  const serveRef = (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop();
    if (!/^[a-z0-9]+\.ppm$/.test(name) || !existsSync(join(refs, name))) return route.fulfill({ status: 404 });
    return route.fulfill({ status: 200, contentType: 'application/octet-stream', body: readFileSync(join(refs, name)) });
  };
  return {
    context,
    async withRefs(fn) {
      await context.route('**/__bench_ref/*', serveRef);
      try {
        return await fn();
      } finally {
        await context.unroute('**/__bench_ref/*', serveRef);
      }
    },
    open: (url) => browser.openTech(url),
    close: () => browser.close(),
  };
}

export async function startAgentSide({ x, viewer, pageParams = {} }) {
  const dc = await startDevconsole({ host: ADDR });
  const s = await dc.newSession();
  const agent = startAgent(dc, s.token, { display: x.display });
  const page = await viewer.open(dc.pageUrl(s.token, { view: '1920x1080', ...pageParams }));
  // The picture at its own size, as noVNC shows its canvas (the page would fit it to the pane).
  await page.addStyleTag({ content: '#screen { max-width: none; max-height: none; }' });
  await page
    .waitForFunction(() => window.tech?.screen?.w === 1920 && window.tech.screen.frames >= 1, null, { timeout: 30000 })
    .catch((err) => {
      throw new Error(`la página del técnico no recibió la pantalla: ${err.message}\n${agent.log.text.slice(-3000)}`);
    });
  await page.evaluate(() => {
    window.__bench.canvas = () => document.getElementById('screen');
    window.__bench.sendKey = (down) => window.tech.sendInput({ t: down ? 'kd' : 'ku', code: 'KeyA' });
  });
  const pair = await waitUntil(() => page.evaluate(() => window.tech.selectedPair()), { ms: 10000, what: 'pareja ICE' });
  return {
    name: 'agent',
    describe: `tolvo-session-driver, quality auto, technician page${
      Object.keys(pageParams).length ? ` with ${new URLSearchParams(pageParams)}` : ''
    } (data channels, ICE ${pair})`,
    pids: () => [agent.proc.pid],
    memoryPids: () => processTree([agent.proc.pid]),
    page,
    alive: () => agent.proc.exitCode === null && agent.proc.signalCode === null,
    // Bytes of every data channel of the current peer (WebRTC statistics), with the page's
    // own message counter beside them as a check.
    bytes: () =>
      page.evaluate(async () => {
        const s = await window.__bench.dataChannelStats();
        return {
          wire: s.bytes,
          messages: s.messages,
          screen: s.screenBytes,
          counted: window.__bench.dcBytes,
          drawn: window.tech.screen.frames,
        };
      }),
    notes: () => page.evaluate(() => ({ perf: window.tech.perf, errors: window.tech.screen.errors.slice(0, 5) })),
    log: () => agent.log.text,
    async stop() {
      await page.close().catch(() => {});
      await agent.stop();
      await dc.stop();
    },
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function exitedEarly(proc, what, logFile) {
  if (proc.exitCode === null && proc.signalCode === null) return;
  const log = existsSync(logFile) ? readFileSync(logFile, 'utf8').slice(-2000) : '';
  throw new Error(`${what} terminó (código ${proc.exitCode ?? proc.signalCode}):\n${log}`);
}

export async function startVncSide({ x, viewer, work, quality, compression }) {
  const rfbPort = await freePort();
  const wsPort = await freePort();
  // websockify serves one folder: our page next to links to noVNC's own modules.
  const web = join(work, 'novnc-web');
  mkdirSync(web, { recursive: true });
  copyFileSync(join(HERE, 'vnc.html'), join(web, 'index.html'));
  for (const d of ['core', 'vendor']) if (!existsSync(join(web, d))) symlinkSync(join(NOVNC, d), join(web, d));

  const x11log = join(work, 'x11vnc.log');
  const flag = join(work, 'x11vnc.port');
  const x11 = spawn(
    'x11vnc',
    ['-display', x.display, '-localhost', '-rfbport', String(rfbPort), '-noxdamage', '-forever', '-shared', '-nopw',
      '-o', x11log, '-flag', flag],
    { env: x.env, stdio: 'ignore' },
  );
  await waitUntil(
    () => {
      exitedEarly(x11, 'x11vnc', x11log);
      return existsSync(flag) && /PORT=\d+/.test(readFileSync(flag, 'utf8'));
    },
    { ms: 15000, what: 'x11vnc en marcha' },
  );
  const wslog = join(work, 'websockify.log');
  const fd = openSync(wslog, 'a');
  const wsf = spawn('websockify', ['--web', web, `127.0.0.1:${wsPort}`, `127.0.0.1:${rfbPort}`], {
    stdio: ['ignore', fd, fd],
  });
  await waitUntil(
    async () => {
      exitedEarly(wsf, 'websockify', wslog);
      return fetch(`http://127.0.0.1:${wsPort}/index.html`).then((r) => r.ok, () => false);
    },
    { ms: 15000, what: 'websockify en marcha' },
  );
  const page = await viewer.open(`http://127.0.0.1:${wsPort}/index.html?quality=${quality}&compression=${compression}`);
  await page
    .waitForFunction(
      () => window.vnc?.connected && document.querySelector('#screen canvas')?.width === 1920,
      null,
      { timeout: 30000 },
    )
    .catch(async (err) => {
      const state = await page.evaluate(() => JSON.stringify(window.vnc ?? null)).catch(() => '?');
      throw new Error(`noVNC no se conectó: ${err.message}; ${state}; ${page.errors.join('; ')}`);
    });
  await page.evaluate(() => {
    window.__bench.canvas = () => document.querySelector('#screen canvas');
    window.__bench.sendKey = (down) => window.vnc.sendKey(down);
  });
  const kill = async (p) => {
    if (p.exitCode !== null || p.signalCode !== null) return;
    p.kill('SIGTERM');
    const r = await Promise.race([once(p, 'exit'), sleep(3000).then(() => null)]);
    if (!r) p.kill('SIGKILL');
  };
  return {
    name: 'vnc',
    describe: `x11vnc -noxdamage (polling), websockify, noVNC RFB (Tight, qualityLevel ${quality}, compressionLevel ${compression})`,
    pids: () => [x11.pid, wsf.pid],
    // websockify forks a child per connection, and Chromium keeps the page's idle HTTP
    // connections open: their children serve nothing while measuring (their CPU, ~0, still
    // counts through the tree). Memory counts x11vnc, websockify and the child relaying RFB.
    memoryPids: () => [x11.pid, wsf.pid, ...socketOwners(processTree([wsf.pid]).slice(1), rfbPort)],
    page,
    alive: () => x11.exitCode === null && wsf.exitCode === null,
    bytes: () => page.evaluate(() => ({ wire: window.__bench.wsBytes, messages: window.__bench.wsMessages })),
    notes: () => page.evaluate(() => ({ disconnected: window.vnc.disconnected })),
    log: () => (existsSync(x11log) ? readFileSync(x11log, 'utf8') : ''),
    async stop() {
      await page.close().catch(() => {});
      await kill(wsf);
      await kill(x11);
    },
  };
}
