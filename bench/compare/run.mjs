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

function usage() {
  return `usage: bench/compare-vnc [--seconds N] [--only agent|vnc] [--workloads a,b] [--out DIR]
                         [--samples N] [--vnc-quality 0-9] [--vnc-compression 0-9] [--no-code]
                         [--agent-page K=V,...]
  --agent-page: more parameters of the technician page, e.g. formats=0 (the default screen
    messages only) or paced=0 (frames not acknowledged)
  --no-code: workloads without the frame code (what the code costs on the wire; no fps then)
  workloads: ${Object.keys(WORKLOADS).join(', ')} (default: all)`;
}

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
    else if (a === '--agent-page') {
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
  const b0 = await side.bytes();
  await side.page.evaluate(() => window.__bench.begin());
  const t0 = performance.now();
  await sleep(o.seconds * 1000);
  const f = await side.page.evaluate(() => window.__bench.end());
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

async function runSystem(name, o, work) {
  const x = await startDisplay();
  // The workload's pictures, made on this display, for the picture-quality figures.
  const refs = join(work, `refs-${name}`);
  mkdirSync(refs, { recursive: true });
  const dumped = spawnSync(WORKLOAD_BIN, ['dump', refs], { env: x.env, encoding: 'utf8' });
  if (dumped.status !== 0) throw new Error(`workload dump: ${dumped.stderr}`);
  const viewer = await launchViewer(refs);
  let side = null;
  const results = {};
  try {
    side =
      name === 'agent'
        ? await startAgentSide({ x, viewer, pageParams: o.agentPage })
        : await startVncSide({ x, viewer, work, quality: o.vncQuality, compression: o.vncCompression });
    console.error(`[${name}] ${side.describe}`);
    await sleep(2000);
    for (const w of o.workloads) {
      if (!side.alive()) throw new Error(`[${name}] el sistema medido terminó antes de «${w}»:\n${side.log().slice(-3000)}`);
      console.error(`[${name}] ${w}…`);
      results[w] = w === 'latency' ? await measureLatency(side, x, o) : await measureWorkload(side, x, w, o);
      const r = results[w];
      console.error(
        w === 'latency'
          ? `[${name}] ${w}: median ${r.medianMs?.toFixed(1)} ms, p95 ${r.p95Ms?.toFixed(1)} ms, ${r.samples} samples, ${r.lost} lost`
          : `[${name}] ${w}: ${r.fps?.toFixed(1) ?? "-"} fps shown, ${r.kBps.toFixed(1)} kB/s, ${r.cpuPct.toFixed(1)} % CPU, ${r.peakMB.toFixed(0)} MB peak`,
      );
      await sleep(1500);
    }
    for (const w of o.noCode ? [] : ['idle', 'slideshow']) {
      if (!results[w]) continue;
      console.error(`[${name}] picture quality, ${w}…`);
      Object.assign(results[w], await measureQuality(side, viewer, x, w, o));
      console.error(`[${name}] picture quality, ${w}: ${results[w].psnrMedian?.toFixed(2)} dB`);
    }
    return { describe: side.describe, results };
  } finally {
    await side?.stop().catch(() => {});
    await viewer.close();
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
  const systems = o.only ? [o.only] : ['agent', 'vnc'];
  const run = {
    date: new Date().toISOString(),
    secondsPerWorkload: o.seconds,
    warmupSeconds: o.warmup,
    display: '1920x1080x24 Xvfb, a fresh one per system',
    viewer: 'headless Chromium, 1920x1080 viewport, the same flags and measurement hooks for both',
    vncQuality: o.vncQuality,
    vncCompression: o.vncCompression,
    noCode: o.noCode,
    agentPage: o.agentPage,
    systems: {},
  };
  try {
    // One system at a time, never both at once, so neither takes CPU from the other.
    for (const s of systems) run.systems[s] = await runSystem(s, o, work);
  } catch (err) {
    console.error(`compare-vnc: ${err.stack ?? err}`);
    process.exitCode = 1;
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  if (Object.keys(run.systems).length) writeReport(run, o);
}

await main();
