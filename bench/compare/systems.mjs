// The two systems under comparison, each with its viewer(s) in headless Chromium:
//   agent: what a customer runs: the dev console, `tolvo-nirvel --servicio` enrolled to it and the
//          helper it starts on the display for the session the console orders (or, with
//          `how: 'driver'`, tolvo-session-driver on the display), the technician page(s);
//   vnc:   x11vnc on the display, websockify with Debian's noVNC, a page on noVNC's RFB API.
// Every viewer gets a viewport of the display's size and the measurement hooks of probe.js.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { copyFileSync, existsSync, mkdirSync, openSync, readFileSync, symlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startAgent } from '../../e2e/lib/agent.mjs';
import { launchBrowser } from '../../e2e/lib/browser.mjs';
import { startDevconsole } from '../../e2e/lib/devconsole.mjs';
import { ADDR } from '../../e2e/lib/netns.mjs';
import { startService } from '../../e2e/lib/service.mjs';
import { sleep, waitUntil } from '../../e2e/lib/util.mjs';
import { startXvfb } from '../../e2e/lib/xvfb.mjs';
import { processTree, socketOwners } from './procstat.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const PROBE = ['framecode.js', 'probe.js'].map((f) => readFileSync(join(HERE, f), 'utf8')).join('\n');
export const NOVNC = '/usr/share/novnc';

// An Xvfb of our own, 24 bits deep (its pid is wanted for the display's CPU figure). The agent's
// is owned by `nobody`, a logged-on desktop where the service orders sessions (one owned by root
// is a logon screen); x11vnc runs as root and shares memory with the server only when that is
// root's too.
// Display :0 is left to the machine's own desktop and to the tests that want it: a server that
// got it hands over to one with the next free number.
export async function startDisplay({ width, height }, system) {
  const start = () => startXvfb({ width, height, user: system === 'agent' ? 'nobody' : undefined });
  const x = await start();
  if (x.number !== 0) return x;
  try {
    return await start();
  } finally {
    await x.stop();
  }
}

// `refs`: the folder of the workload's pictures, served to the page under /__bench_ref/.
export async function launchViewer(refs, { width, height }) {
  const browser = await launchBrowser({ viewport: { width, height }, initScript: PROBE });
  const { context } = browser;
  // Served only while `withRefs` runs: with any request routed, Playwright intercepts every
  // request of the page, and the technician page then falls far behind the screen channel.
  const serveRef = (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop();
    if (!refs || !/^[a-z0-9]+\.ppm$/.test(name) || !existsSync(join(refs, name))) return route.fulfill({ status: 404 });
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

// The agent's serving side in the chain: the service enrolled to `dc`, and the session the console
// orders for the display's user. CPU counts the service and everything it started (helpers and
// their children).
async function startChain(dc, key, x) {
  const service = await startService(dc, key);
  try {
    const s = await dc.newSession({ deviceId: service.deviceId, techName: 'Ana', winSession: x.number });
    const helpers = () => service.helpers().filter((h) => h.env.includes(`DISPLAY=${x.display}`));
    const [helper] = await waitUntil(() => helpers().length > 0 && helpers(), { ms: 20000, what: 'el ayudante en la pantalla' });
    return {
      token: s.token,
      describe: 'the service (tolvo-nirvel --servicio) and the helper it started on the display',
      root: service.proc.pid,
      alive: () =>
        service.proc.exitCode === null && service.proc.signalCode === null && helpers().some((h) => h.pid === helper.pid),
      log: () => service.logs(),
      stop: () => service.stop(),
    };
  } catch (err) {
    err.message += `\n${service.logs().slice(-3000)}`;
    await service.stop();
    throw err;
  }
}

function startDriver(dc, x) {
  return dc.newSession().then((s) => {
    const agent = startAgent(dc, s.token, { display: x.display });
    return {
      token: s.token,
      describe: 'tolvo-session-driver',
      root: agent.proc.pid,
      alive: () => agent.proc.exitCode === null && agent.proc.signalCode === null,
      log: () => agent.log.text,
      stop: () => agent.stop(),
    };
  });
}

// `viewers`: one launched viewer per technician; the first is the session's technician, the
// others join it as additional technicians, all with the same view size.
export async function startAgentSide({ x, viewers, size, pageParams = {}, how = 'chain' }) {
  const key = `bench-${randomBytes(6).toString('hex')}`;
  const dc = await startDevconsole({ host: ADDR, deployKeys: [key] });
  const pages = [];
  let served = null;
  try {
    served = how === 'chain' ? await startChain(dc, key, x) : await startDriver(dc, x);
    const tokens = [served.token];
    const view = `${size.width}x${size.height}`;
    const join1 = async (viewer, token) => {
      const page = await viewer.open(dc.pageUrl(token, { view, ...pageParams }));
      // The picture at its own size, as noVNC shows its canvas (the page would fit it to the pane).
      await page.addStyleTag({ content: '#screen { max-width: none; max-height: none; }' });
      await page
        .waitForFunction((w) => window.tech?.screen?.w === w && window.tech.screen.frames >= 1, size.width, { timeout: 30000 })
        .catch((err) => {
          throw new Error(`la página del técnico no recibió la pantalla: ${err.message}\n${served.log().slice(-3000)}`);
        });
      await page.evaluate(() => {
        window.__bench.canvas = () => document.getElementById('screen');
        window.__bench.sendKey = (down) => window.tech.sendInput({ t: down ? 'kd' : 'ku', code: 'KeyA' });
      });
      pages.push(page);
    };
    await join1(viewers[0], served.token);
    for (let i = 1; i < viewers.length; i++) {
      const extra = await dc.operator('POST', `/sessions/${served.token}/extra`, { techName: `Técnico ${i + 1}` });
      await waitUntil(async () => (await dc.session(extra.token)).agent.connected, { ms: 15000, what: `técnico adicional ${i}` });
      tokens.push(extra.token);
      await join1(viewers[i], extra.token);
    }
  } catch (err) {
    await served?.stop().catch(() => {});
    await dc.stop();
    throw err;
  }
  const page = pages[0];
  const pair = await waitUntil(() => page.evaluate(() => window.tech.selectedPair()), { ms: 10000, what: 'pareja ICE' });
  // Bytes of every data channel of the page's current peer (WebRTC statistics), with the page's
  // own message counter beside them as a check.
  const bytesOf = (p) =>
    p.evaluate(async () => {
      const s = await window.__bench.dataChannelStats();
      return {
        wire: s.bytes,
        messages: s.messages,
        screen: s.screenBytes,
        counted: window.__bench.dcBytes,
        drawn: window.tech.screen.frames,
      };
    });
  const extraViewers = pages.length > 1 ? `, ${pages.length} technicians at once (${pages.length - 1} additional)` : '';
  return {
    name: 'agent',
    describe: `the dev console, ${served.describe}, quality auto, technician page${
      Object.keys(pageParams).length ? ` with ${new URLSearchParams(pageParams)}` : ''
    }${extraViewers} (data channels, ICE ${pair})`,
    pids: () => [served.root],
    memoryPids: () => processTree([served.root]),
    page,
    pages,
    alive: served.alive,
    bytes: () => bytesOf(page),
    bytesAll: () => Promise.all(pages.map(bytesOf)),
    notes: () => page.evaluate(() => ({ perf: window.tech.perf, errors: window.tech.screen.errors.slice(0, 5) })),
    log: served.log,
    async stop() {
      for (const p of pages) await p.close().catch(() => {});
      await served.stop();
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

export async function startVncSide({ x, viewers: [viewer], size, work, quality, compression }) {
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
  const page = await viewer.open(`http://127.0.0.1:${wsPort}/index.html?quality=${quality}&compression=${compression}&w=${size.width}&h=${size.height}`);
  await page
    .waitForFunction(
      (w) => window.vnc?.connected && document.querySelector('#screen canvas')?.width === w,
      size.width,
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
