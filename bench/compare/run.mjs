// The agent and a VNC stack side by side on the same kind of display, workloads and browser.
// Started by bench/compare-vnc inside a private network namespace; see bench/README.md.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { sleep, waitUntil } from '../../e2e/lib/util.mjs';
import { busiestThreads, cpuSeconds, peakDetail, peakKB, resetPeaks, threadTicks } from './procstat.mjs';
import { writeReport } from './report.mjs';
import { launchViewer, startAgentSide, startDisplay, startVncSide } from './systems.mjs';

// The picture rate each workload paints (for the sanity check: no viewer can show more), in
// the order they always run, whatever order --workloads names them in, so runs compare.
export const WORKLOADS = {
  idle: { mode: 'idle', rate: 0 },
  latency: { mode: 'marker', rate: null },
  slideshow: { mode: 'slideshow', rate: 30 },
  typing: { mode: 'typing', rate: 20 },
  scroll: { mode: 'scroll', rate: 1000 / 33 },
  drag: { mode: 'drag', rate: 1000 / 16 },
};

// The runs beyond the main comparison, each with fresh displays, viewers and serving processes:
// which systems, the display's size, how many technicians watch, the technician page's
// parameters and the workloads that tell something in that run.
const MOVING = ['typing', 'scroll', 'drag', 'slideshow'];
export const CASES = {
  'formats-off': { label: 'agent, page without the deflate and copy formats', systems: ['agent'], page: { formats: '0' }, workloads: ['typing', 'scroll', 'drag'] },
  'paced-off': { label: 'agent, page that does not acknowledge drawn frames', systems: ['agent'], page: { paced: '0' }, workloads: ['slideshow', 'scroll'] },
  '4k': { label: '3840x2160 display and view', systems: ['agent', 'vnc'], size: { width: 3840, height: 2160 }, workloads: ['idle', ...MOVING], quality: true },
  viewers: { label: 'several technicians watching the same screen', systems: ['agent'], workloads: MOVING },
};

function usage() {
  return `usage: bench/compare-vnc [--seconds N] [--only agent|vnc] [--workloads a,b] [--out DIR]
                         [--samples N] [--vnc-quality 0-9] [--vnc-compression 0-9] [--no-code]
                         [--agent chain|driver] [--size WxH] [--cases main,${Object.keys(CASES).join(',')}]
                         [--viewers N,M] [--agent-page K=V,...]
  --agent: chain (default): the dev console, the service (tolvo-nirvel --servicio) enrolled to
    it and the helper it starts on the display; driver: tolvo-session-driver on the display
  --size: the main comparison's display and view (default 1920x1080)
  --cases: which runs (default all): main (agent and VNC, every workload), formats-off (the
    page without the deflate and copy formats), paced-off (the page not acknowledging frames),
    4k (agent and VNC on 3840x2160), viewers (2 and 4 technicians on one session, see --viewers)
  --viewers: the technician counts of the viewers case (default 2,4)
  --agent-page: more parameters of the technician page, e.g. formats=0 (the default screen
    messages only) or paced=0 (frames not acknowledged)
  --no-code: workloads without the frame code (what the code costs on the wire; no fps then)
  workloads: ${Object.keys(WORKLOADS).join(', ')} (default: all; the other cases run those of theirs named here)`;
}

const parseSize = (v, what) => {
  const m = /^(\d{3,4})x(\d{3,4})$/.exec(v);
  if (!m || Number(m[1]) < 1024 || Number(m[2]) < 768 || Number(m[1]) > 7680 || Number(m[2]) > 4320)
    throw new Error(`${what}: AnchoxAlto entre 1024x768 y 7680x4320, no ${v}`);
  return { width: Number(m[1]), height: Number(m[2]) };
};

function parseArgs(argv) {
  const o = {
    seconds: 10,
    only: null,
    workloads: Object.keys(WORKLOADS),
    out: resolve('build/bench/compare'),
    samples: 60,
    vncQuality: 6,
    vncCompression: 2,
    warmup: 3,
    noCode: false,
    agentPage: {},
    agent: 'chain',
    size: { width: 1920, height: 1080 },
    cases: ['main', ...Object.keys(CASES)],
    viewers: [2, 4],
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => {
      if (i + 1 >= argv.length) throw new Error(`falta el valor de ${a}`);
      return argv[++i];
    };
    const num = (v, lo, hi) => {
      const n = Number(v);
      if (!Number.isFinite(n) || n < lo || n > hi) throw new Error(`${a}: valor no válido: ${v}`);
      return n;
    };
    if (a === '--seconds') o.seconds = num(val(), 2, 600);
    else if (a === '--only') {
      o.only = val();
      if (!['agent', 'vnc'].includes(o.only)) throw new Error(`--only: agent o vnc, no ${o.only}`);
    } else if (a === '--workloads') {
      o.workloads = val().split(',').filter(Boolean);
      const bad = o.workloads.filter((w) => !(w in WORKLOADS));
      if (bad.length || !o.workloads.length) throw new Error(`--workloads: desconocidas: ${bad.join(', ')}\n${usage()}`);
      o.workloads = Object.keys(WORKLOADS).filter((w) => o.workloads.includes(w));
    } else if (a === '--out') o.out = val();
    else if (a === '--samples') o.samples = num(val(), 50, 1000);
    else if (a === '--vnc-quality') o.vncQuality = num(val(), 0, 9);
    else if (a === '--vnc-compression') o.vncCompression = num(val(), 0, 9);
    else if (a === '--warmup') o.warmup = num(val(), 0, 60);
    else if (a === '--no-code') o.noCode = true;
    else if (a === '--agent') {
      o.agent = val();
      if (!['chain', 'driver'].includes(o.agent)) throw new Error(`--agent: chain o driver, no ${o.agent}`);
    } else if (a === '--size') o.size = parseSize(val(), a);
    else if (a === '--cases') {
      o.cases = val().split(',').filter(Boolean);
      const bad = o.cases.filter((c) => c !== 'main' && !(c in CASES));
      if (bad.length || !o.cases.length) throw new Error(`--cases: desconocidos: ${bad.join(', ')}\n${usage()}`);
    } else if (a === '--viewers') {
      o.viewers = val().split(',').filter(Boolean).map((v) => num(v, 2, 8));
      if (!o.viewers.length) throw new Error(`--viewers: al menos un número de técnicos`);
    } else if (a === '--agent-page') {
      for (const kv of val().split(',').filter(Boolean)) {
        const m = /^([a-z]+)=([A-Za-z0-9]*)$/.exec(kv);
        if (!m) throw new Error(`--agent-page: K=V, no ${kv}`);
        o.agentPage[m[1]] = m[2];
      }
    }
    else if (a === '-h' || a === '--help') {
      console.log(usage());
      process.exit(0);
    } else throw new Error(`opción desconocida: ${a}\n${usage()}`);
  }
  o.out = resolve(process.env.TOLVO_COMPARE_CWD ?? '.', o.out);
  return o;
}

// Every run to make, in order: the main comparison first (the other rows are read against it).
function runsOf(o) {
  const keep = (systems) => systems.filter((s) => !o.only || s === o.only);
  const runs = [];
  if (o.cases.includes('main'))
    runs.push({ name: 'main', label: 'main comparison', systems: keep(['agent', 'vnc']), size: o.size, viewers: 1, page: o.agentPage, workloads: o.workloads, quality: !o.noCode });
  for (const name of Object.keys(CASES)) {
    if (!o.cases.includes(name)) continue;
    const c = CASES[name];
    const base = {
      ...c,
      name,
      systems: keep(c.systems),
      size: c.size ?? o.size,
      viewers: 1,
      page: { ...o.agentPage, ...c.page },
      workloads: c.workloads.filter((w) => o.workloads.includes(w)),
      quality: !!c.quality && !o.noCode,
    };
    if (name === 'viewers') for (const n of o.viewers) runs.push({ ...base, name: `viewers-${n}`, label: `${n} technicians watching the same screen`, viewers: n });
    else runs.push(base);
  }
  return runs.filter((r) => r.systems.length && r.workloads.length);
}

const WORKLOAD_BIN = resolve(process.env.TOLVO_WORKLOAD ?? 'build/bench/workload');

function startWorkload(mode, seconds, env) {
  const proc = spawn(WORKLOAD_BIN, [mode, String(seconds)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  let readyAt = null;
  proc.stdout.on('data', (d) => {
    out += d;
    if (readyAt === null && out.includes('ready')) readyAt = Date.now();
  });
  proc.stderr.on('data', (d) => {
    err += d;
  });
  const exited = once(proc, 'exit');
  return {
    // The frame counter the workload has painted by now (it starts at 1 when ready and steps
    // once a period); null before it is ready.
    counterNow: (periodMs) => (readyAt === null ? null : 1 + Math.floor((Date.now() - readyAt) / periodMs)),
    ready: waitUntil(
      () => {
        if (proc.exitCode !== null) throw new Error(`la carga ${mode} terminó: ${err}`);
        return out.includes('ready');
      },
      { ms: 30000, what: `carga ${mode} lista` },
    ),
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await Promise.race([exited, sleep(3000)]);
      if (proc.exitCode === null) proc.kill('SIGKILL');
      return err.trim();
    },
  };
}

const quantile = (sorted, q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)] : null);

async function measureWorkload(side, x, name, o) {
  const { mode } = WORKLOADS[name];
  const env = o.noCode ? { ...x.env, TOLVO_WORKLOAD_NO_CODE: '1' } : x.env;
  const wl = startWorkload(mode, o.warmup + o.seconds + 30, env);
  await wl.ready;
  await sleep(o.warmup * 1000);
  const pids = side.pids();
  resetPeaks(pids);
  const cpu0 = cpuSeconds(pids);
  const threads0 = threadTicks(pids);
  const xcpu0 = cpuSeconds([x.pid]);
  const pages = side.pages ?? [side.page];
  const all0 = side.bytesAll ? await side.bytesAll() : null;
  const b0 = await side.bytes();
  await Promise.all(pages.map((p) => p.evaluate(() => window.__bench.begin())));
  const t0 = performance.now();
  await sleep(o.seconds * 1000);
  const ends = await Promise.all(pages.map((p) => p.evaluate(() => window.__bench.end())));
  const all1 = side.bytesAll ? await side.bytesAll() : null;
  const f = ends[0];
  // How old the picture on the viewer is: the code it shows against the one painted by now.
  const period = WORKLOADS[name].rate ? 1000 / WORKLOADS[name].rate : null;
  const painted0 = period ? wl.counterNow(period) : null;
  const b1 = await side.bytes();
  const seconds = (performance.now() - t0) / 1000;
  const cpu = cpuSeconds(pids) - cpu0;
  const threads = busiestThreads(threads0, threadTicks(pids), seconds);
  const xcpu = cpuSeconds([x.pid]) - xcpu0;
  const peak = peakKB(side.memoryPids());
  const processes = peakDetail(side.memoryPids());
  const painted = await wl.stop();
  const bytes = b1.wire - b0.wire;
  const r = {
    seconds,
    framesShown: f.frames,
    fps: f.frames / f.seconds,
    paintedDuringShown: f.advance,
    invalidReads: f.invalid,
    backwardReads: f.backward,
    reads: f.reads,
    viewerRafPerSecond: f.rafPerSecond,
    longestGapMs: f.longestGapMs,
    pictureAgeMs: period && f.lastCode >= 0 && painted0 !== null ? Math.max(0, (painted0 - f.lastCode) * period) : null,
    bytes,
    kBps: bytes / seconds / 1000,
    bytesPerFrame: f.frames ? bytes / f.frames : null,
    messages: b1.messages - b0.messages,
    cpuSeconds: cpu,
    cpuPct: (cpu / seconds) * 100,
    cpuMsPerFrame: f.frames ? (cpu * 1000) / f.frames : null,
    peakMB: peak / 1024,
    processes,
    threads,
    displayCpuPct: (xcpu / seconds) * 100,
    workload: painted,
  };
  // With several technicians, what each of them got: the first is the session's own one.
  if (pages.length > 1)
    r.viewers = ends.map((e, i) => ({
      fps: o.noCode ? null : e.frames / e.seconds,
      kBps: (all1[i].wire - all0[i].wire) / seconds / 1000,
      pictureAgeMs: period && e.lastCode >= 0 && painted0 !== null ? Math.max(0, (painted0 - e.lastCode) * period) : null,
      viewerRafPerSecond: e.rafPerSecond,
    }));
  if (b1.counted !== undefined) r.pageCountedBytes = b1.counted - b0.counted;
  if (b1.screen !== undefined) r.screenChannelBytes = b1.screen - b0.screen;
  // The technician page's own count of frames it drew (each Frame end), beside what was seen.
  if (b1.drawn !== undefined) r.pageDrawnFrames = b1.drawn - b0.drawn;
  r.plannedSeconds = o.seconds;
  r.notes = await side.notes().catch(() => null);
  if (o.noCode) {
    r.noCode = true;
    for (const k of ['fps', 'bytesPerFrame', 'cpuMsPerFrame']) r[k] = null;
  }
  return r;
}

// Picture quality of the still idle desktop and of the slideshow in motion. It runs after every
// other measurement of the system: after a whole-canvas read the technician page was always
// found in its slow mode (animation frames at 10-18 a second), so nothing is measured after one.
async function measureQuality(side, viewer, x, name, o) {
  const wl = startWorkload(WORKLOADS[name].mode, o.warmup + 60, x.env);
  await wl.ready;
  await sleep(o.warmup * 1000);
  const psnr = await viewer.withRefs(() =>
    side.page.evaluate((still) => window.__bench.quality({ still }), name === 'idle' ? 'idle.ppm' : null),
  );
  await wl.stop();
  return {
    psnr: psnr && psnr.map((v) => Math.round(v * 100) / 100),
    psnrMedian: psnr?.length ? [...psnr].sort((a, b) => a - b)[Math.floor((psnr.length - 1) / 2)] : null,
  };
}

async function measureLatency(side, x, o) {
  const wl = startWorkload('marker', 900, x.env);
  await wl.ready;
  await sleep(Math.min(o.warmup, 2) * 1000);
  const pids = side.pids();
  resetPeaks(pids);
  const cpu0 = cpuSeconds(pids);
  const t0 = performance.now();
  const { samples, lost } = await side.page.evaluate((n) => window.__bench.latency({ n }), o.samples);
  const seconds = (performance.now() - t0) / 1000;
  const cpu = cpuSeconds(pids) - cpu0;
  const peak = peakKB(side.memoryPids());
  await wl.stop();
  const sorted = [...samples].sort((a, b) => a - b);
  return {
    samples: samples.length,
    lost,
    medianMs: quantile(sorted, 0.5),
    p95Ms: quantile(sorted, 0.95),
    minMs: sorted[0] ?? null,
    maxMs: sorted.at(-1) ?? null,
    meanMs: sorted.length ? sorted.reduce((a, b) => a + b, 0) / sorted.length : null,
    seconds,
    cpuPct: (cpu / seconds) * 100,
    peakMB: peak / 1024,
    all: samples.map((v) => Math.round(v * 10) / 10),
  };
}

async function runSystem(name, o, work, c) {
  const x = await startDisplay(c.size, name);
  // The workload's pictures, made on this display, for the picture-quality figures.
  const refs = join(work, `refs-${c.name}-${name}`);
  if (c.quality) {
    mkdirSync(refs, { recursive: true });
    const dumped = spawnSync(WORKLOAD_BIN, ['dump', refs], { env: x.env, encoding: 'utf8' });
    if (dumped.status !== 0) throw new Error(`workload dump: ${dumped.stderr}`);
  }
  const viewers = [];
  let side = null;
  const results = {};
  const tag = c.name === 'main' ? name : `${c.name} ${name}`;
  try {
    for (let i = 0; i < (name === 'agent' ? c.viewers : 1); i++) viewers.push(await launchViewer(i ? null : refs, c.size));
    side =
      name === 'agent'
        ? await startAgentSide({ x, viewers, size: c.size, pageParams: c.page, how: o.agent })
        : await startVncSide({ x, viewers, size: c.size, work, quality: o.vncQuality, compression: o.vncCompression });
    console.error(`[${tag}] ${side.describe}`);
    await sleep(2000);
    for (const w of c.workloads) {
      if (!side.alive()) throw new Error(`[${tag}] el sistema medido terminó antes de «${w}»:\n${side.log().slice(-3000)}`);
      console.error(`[${tag}] ${w}…`);
      results[w] = w === 'latency' ? await measureLatency(side, x, o) : await measureWorkload(side, x, w, o);
      const r = results[w];
      console.error(
        w === 'latency'
          ? `[${tag}] ${w}: median ${r.medianMs?.toFixed(1)} ms, p95 ${r.p95Ms?.toFixed(1)} ms, ${r.samples} samples, ${r.lost} lost`
          : `[${tag}] ${w}: ${r.fps?.toFixed(1) ?? "-"} fps shown, ${r.kBps.toFixed(1)} kB/s, ${r.cpuPct.toFixed(1)} % CPU, ${r.peakMB.toFixed(0)} MB peak`,
      );
      await sleep(1500);
    }
    for (const w of c.quality ? ['idle', 'slideshow'] : []) {
      if (!results[w]) continue;
      console.error(`[${tag}] picture quality, ${w}…`);
      Object.assign(results[w], await measureQuality(side, viewers[0], x, w, o));
      console.error(`[${tag}] picture quality, ${w}: ${results[w].psnrMedian?.toFixed(2)} dB`);
    }
    return { describe: side.describe, results };
  } finally {
    await side?.stop().catch(() => {});
    for (const v of viewers) await v.close();
    await x.stop();
  }
}

async function main() {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (err) {
    console.error(`compare-vnc: ${err.message}`);
    process.exit(2);
  }
  mkdirSync(o.out, { recursive: true });
  const work = mkdtempSync(join(tmpdir(), 'tolvo-compare-'));
  const sizeText = ({ width, height }) => `${width}x${height}`;
  const run = {
    date: new Date().toISOString(),
    secondsPerWorkload: o.seconds,
    warmupSeconds: o.warmup,
    size: sizeText(o.size),
    display: `${sizeText(o.size)}x24 Xvfb (the agent's owned by nobody), a fresh one per system and run`,
    viewer: `headless Chromium, one per technician, a viewport of the display's size, the same flags and measurement hooks for both`,
    agentMode: o.agent,
    vncQuality: o.vncQuality,
    vncCompression: o.vncCompression,
    noCode: o.noCode,
    agentPage: o.agentPage,
    systems: {},
    cases: {},
  };
  try {
    // One system at a time, never both at once, so neither takes CPU from the other.
    for (const c of runsOf(o)) {
      const into = c.name === 'main' ? run.systems : (run.cases[c.name] = { label: c.label, size: sizeText(c.size), viewers: c.viewers, page: c.page, systems: {} }).systems;
      for (const s of c.systems) into[s] = await runSystem(s, o, work, c);
    }
  } catch (err) {
    console.error(`compare-vnc: ${err.stack ?? err}`);
    process.exitCode = 1;
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  if (Object.keys(run.systems).length || Object.keys(run.cases).length) writeReport(run, o);
}

await main();
