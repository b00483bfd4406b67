#!/usr/bin/env node
// Load runs (minutes each; not part of CI). As root, from e2e/ (it uses the e2e helpers):
//
//   ../src/webrtc/netns-run node ../bench/load/run.mjs [--only techs,agents,control] [--minutes N]
//       [--agents 200] [--idle 2000]
//
// techs:   ten technicians in one session of tolvo-session-driver on an Xvfb display whose picture
//          changes every 2 s: the main one and nine additional ones, five of them view-only;
// agents:  --agents agent channels (tolvo-load-agents, one agent::Run loop each) on one console;
// control: the service with --idle idle connections of an ordinary user on its control socket,
//          asked "estado" every 10 s.
// Each prints its samples (resident memory, descriptors, threads) over time and the spread.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { startAgent } from '../../e2e/lib/agent.mjs';
import { launchBrowser } from '../../e2e/lib/browser.mjs';
import { startDevconsole } from '../../e2e/lib/devconsole.mjs';
import { ADDR, inPrivateNetwork } from '../../e2e/lib/netns.mjs';
import { startService } from '../../e2e/lib/service.mjs';
import { Output, sleep, waitUntil } from '../../e2e/lib/util.mjs';
import { startXvfb } from '../../e2e/lib/xvfb.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const LOAD_AGENTS = process.env.TOLVO_LOAD_AGENTS ?? join(ROOT, 'build', 'linux', 'bench', 'tolvo-load-agents');

const { values: opt } = parseArgs({
  options: {
    only: { type: 'string', default: 'techs,agents,control' },
    minutes: { type: 'string', default: '10' },
    agents: { type: 'string', default: '200' },
    idle: { type: 'string', default: '2000' },
  },
});
const MS = Number(opt.minutes) * 60000;
if (!inPrivateNetwork()) {
  console.error('carga: ejecútalo dentro de src/webrtc/netns-run, como root');
  process.exit(2);
}

// Resident memory (KiB), open descriptors and threads of a process.
function sample(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? -1);
  return { rss: field('VmRSS'), fds: readdirSync(`/proc/${pid}/fd`).length, threads: field('Threads') };
}

function report(title, rows, keys) {
  console.log(`\n== ${title}`);
  console.log(['t_s', ...keys].join('\t'));
  for (const r of rows) console.log([r.t, ...keys.map((k) => r[k])].join('\t'));
  for (const k of keys) {
    const v = rows.map((r) => r[k]).filter((x) => typeof x === 'number');
    if (v.length) console.log(`${k}: mín ${Math.min(...v)}, máx ${Math.max(...v)}, primero ${v[0]}, último ${v.at(-1)}`);
  }
}

async function techs() {
  const x = await startXvfb({ width: 800, height: 500 });
  const dc = await startDevconsole({ host: ADDR });
  const browser = await launchBrowser({ viewport: { width: 900, height: 600 } });
  const s = await dc.newSession({ techName: 'Principal' });
  const agent = startAgent(dc, s.token, { tech: 'Principal', display: x.display });
  const pages = [await browser.openTech(dc.pageUrl(s.token, { view: '800x500' }))];
  await pages[0].waitForFunction(() => window.tech.hello !== null, null, { timeout: 30000 });
  for (let i = 1; i <= 9; ++i) {
    const viewOnly = i <= 5;
    const extra = await dc.operator('POST', `/sessions/${s.token}/extra`, { techName: `Adicional ${i}`, viewOnly });
    const p = await browser.openTech(dc.pageUrl(extra.token, { view: '800x500' }));
    await p.waitForFunction(() => window.tech.hello !== null, null, { timeout: 30000 });
    pages.push(p);
  }
  const colours = ['#204060', '#806020', '#208040', '#602080'];
  let c = 0;
  const painter = setInterval(() => x.fill(colours[c++ % colours.length]), 2000);
  const rows = [];
  const t0 = Date.now();
  while (Date.now() - t0 <= MS) {
    const st = await Promise.all(pages.map((p) => p.evaluate(() => ({ on: window.tech.pcStates.at(-1) === 'connected', frames: window.tech.screen.frames, ended: window.tech.ended }))));
    rows.push({ t: Math.round((Date.now() - t0) / 1000), ...sample(agent.proc.pid), connected: st.filter((v) => v.on && !v.ended).length, frames: st.map((v) => v.frames).join('/') });
    await sleep(30000);
  }
  clearInterval(painter);
  report('diez técnicos en una sesión (agente tolvo-session-driver)', rows, ['rss', 'fds', 'threads', 'connected', 'frames']);
  await agent.stop();
  await browser.close();
  await dc.stop();
  await x.stop();
}

async function agents() {
  const n = Number(opt.agents);
  const dc = await startDevconsole({ host: ADDR });
  const work = mkdtempSync(join(tmpdir(), 'tolvo-carga-'));
  const lines = [];
  for (let i = 0; i < n; ++i) {
    const d = await dc.operator('POST', '/devices', { name: `carga-${i}` });
    lines.push(`${d.deviceId} ${d.secret}`);
  }
  const list = join(work, 'equipos.txt');
  writeFileSync(list, lines.join('\n') + '\n');
  const secs = Math.round(MS / 1000);
  const proc = spawn(LOAD_AGENTS, [`--host=${ADDR}`, `--port=${dc.info.https}`, `--ca=${dc.cert}`, `--devices=${list}`, `--seconds=${secs}`, '--every=10'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const out = new Output(proc.stdout);
  const exited = once(proc, 'exit');
  const rows = [];
  const t0 = Date.now();
  while (proc.exitCode === null && Date.now() - t0 <= MS + 30000) {
    const devs = await dc.operator('GET', '/devices');
    rows.push({ t: Math.round((Date.now() - t0) / 1000), ...sample(dc.pid), connected: devs.filter((d) => d.connected).length, reconnects: devs.reduce((a, d) => a + Math.max(0, d.connections - 1), 0) });
    await Promise.race([exited, sleep(10000)]);
  }
  console.log(`\n== ${n} canales de agente en un proceso (tolvo-load-agents)\n${out.text}`);
  report(`la consola con ${n} agentes (node, devconsole)`, rows, ['rss', 'fds', 'threads', 'connected', 'reconnects']);
  await dc.stop();
  rmSync(work, { recursive: true, force: true });
}

async function control() {
  const n = Number(opt.idle);
  const key = `carga-${process.pid}`;
  const dc = await startDevconsole({ host: ADDR, deployKeys: [key] });
  const service = await startService(dc, key);
  for (const d of [dirname(service.programData), service.programData, join(service.programData, 'Tolvo')]) chmodSync(d, 0o755);
  const socket = join(service.programData, 'Tolvo', 'run', 'TolvoNirvel-control');
  // `nobody` owns a display, so its connections are taken (within its share) and not dropped
  // at once; each one the service closes is opened again, so that 2,000 stay open or queued.
  const x = await startXvfb({ width: 64, height: 64, user: 'nobody' });
  const flood = `
    const net = require('node:net');
    let open = 0, closed = 0, busy = 0, failed = 0, first = true;
    const one = (then) => {
      const c = net.connect(process.argv[1]);
      c.on('connect', () => { open++; then && then(); });
      c.on('data', (d) => { if (String(d).includes('demasiadas')) busy++; });
      c.on('error', () => { if (c.connecting) failed++; });
      c.on('close', () => { if (!c.connecting) { open--; closed++; } setTimeout(() => one(), 100); });
    };
    const next = (i) => (i === ${n} ? console.log('abiertas ' + open) : one(() => next(i + 1)));
    next(0);
    setInterval(() => console.log('abiertas ' + open + ' cerradas ' + closed + ' ocupado ' + busy + ' fallidas ' + failed), 10000);`;
  const p = spawn(process.execPath, ['-e', flood, socket], { uid: 65534, gid: 65534, stdio: ['ignore', 'pipe', 'inherit'] });
  const out = new Output(p.stdout);
  await out.wait('abiertas', 300000);
  const rows = [];
  const t0 = Date.now();
  while (Date.now() - t0 <= MS) {
    const a = Date.now();
    const st = await service.control({ cmd: 'estado' }, x.display).catch((e) => ({ ok: false, error: e.message }));
    const ms = Date.now() - a;
    const d = await dc.operator('GET', `/devices/${service.deviceId}`);
    rows.push({ t: Math.round((Date.now() - t0) / 1000), ...sample(service.proc.pid), estado_ms: st.ok ? ms : `fallo: ${st.error}`, online: d.connected });
    await sleep(10000);
  }
  console.log(`\nflood: ${out.text.trim().split('\n').slice(-3).join(' | ')}`);
  report(`el servicio con ${n} conexiones ociosas en su socket de control`, rows, ['rss', 'fds', 'threads', 'estado_ms', 'online']);
  p.kill('SIGKILL');
  await x.stop();
  await service.stop();
  await dc.stop();
}

const phases = { techs, agents, control };
for (const name of opt.only.split(',')) {
  if (!phases[name]) throw new Error(`fase desconocida: ${name}`);
  if (name === 'agents' && !existsSync(LOAD_AGENTS)) {
    console.error(`falta ${LOAD_AGENTS}: cmake -DTOLVO_BENCH=ON build/linux && cmake --build build/linux --target tolvo-load-agents`);
    continue;
  }
  await phases[name]();
}
