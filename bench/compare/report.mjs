// The comparison's table (text), its figures (JSON) and a chart of the per-workload figures
// (gnuplot PNG), with the issue's targets checked as ratios agent ÷ VNC.
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

const FRAME_WORKLOADS = ['idle', 'typing', 'scroll', 'drag', 'slideshow'];
const NOMINAL = { idle: 0, typing: 20, scroll: 1000 / 33, drag: 1000 / 16, slideshow: 30 };

const COLS = [
  ['fps shown', 'fps', 1],
  ['kB/s', 'kBps', 1],
  ['B/frame', 'bytesPerFrame', 0],
  ['CPU %core', 'cpuPct', 1],
  ['CPU ms/frame', 'cpuMsPerFrame', 2],
  ['peak MB', 'peakMB', 1],
  ['X CPU %core', 'displayCpuPct', 1],
];

const fmt = (v, digits) => (v === null || v === undefined || !Number.isFinite(v) ? '-' : v.toFixed(digits));
const ratio = (a, b) => (a === null || a === undefined || !b ? null : a / b);
const pad = (s, n) => String(s).padStart(n);

function table(systems) {
  const A = systems.agent?.results ?? {};
  const V = systems.vnc?.results ?? {};
  const lines = [];
  const head = ['workload'.padEnd(10), 'side'.padEnd(6), ...COLS.map(([h]) => pad(h, 13))].join('');
  lines.push(head, '-'.repeat(head.length));
  for (const w of FRAME_WORKLOADS) {
    if (!(w in A) && !(w in V)) continue;
    const rows = [];
    if (A[w]) rows.push(['agent', COLS.map(([, k, d]) => fmt(A[w][k], d))]);
    if (V[w]) rows.push(['vnc', COLS.map(([, k, d]) => fmt(V[w][k], d))]);
    if (A[w] && V[w]) rows.push(['a÷v', COLS.map(([, k]) => fmt(ratio(A[w][k], V[w][k]), 2))]);
    rows.forEach(([side, cells], i) =>
      lines.push([(i ? '' : w).padEnd(10), side.padEnd(6), ...cells.map((c) => pad(c, 13))].join('')),
    );
  }
  const la = A.latency;
  const lv = V.latency;
  if (la || lv) {
    lines.push('', 'input-to-photon (key sent by the viewer → marker flipped on its canvas)');
    const h2 = ['side'.padEnd(16), pad('median ms', 11), pad('p95 ms', 11), pad('samples', 9), pad('lost', 6)].join('');
    lines.push(h2, '-'.repeat(h2.length));
    const row = (n, r) =>
      lines.push([n.padEnd(16), pad(fmt(r.medianMs, 1), 11), pad(fmt(r.p95Ms, 1), 11), pad(r.samples, 9), pad(r.lost, 6)].join(''));
    if (la) row('agent', la);
    if (lv) row('vnc', lv);
    if (la && lv)
      lines.push(
        ['a÷v'.padEnd(16), pad(fmt(ratio(la.medianMs, lv.medianMs), 2), 11), pad(fmt(ratio(la.p95Ms, lv.p95Ms), 2), 11)].join(''),
      );
  }
  return lines;
}

function quality(run) {
  const A = run.systems.agent?.results ?? {};
  const V = run.systems.vnc?.results ?? {};
  const out = [];
  const row = (label, w) => {
    const a = A[w]?.psnrMedian;
    const v = V[w]?.psnrMedian;
    if (a === undefined && v === undefined) return;
    const diff = Number.isFinite(a) && Number.isFinite(v) ? `   agent − VNC ${(a - v).toFixed(2)} dB` : '';
    out.push(`  ${label.padEnd(34)} agent ${pad(fmt(a, 2), 6)}   vnc ${pad(fmt(v, 2), 6)}${diff}`);
  };
  row('idle desktop, still picture', 'idle');
  row('slideshow, median of shown frames', 'slideshow');
  return out;
}

// The issue's targets, as ratios agent ÷ VNC; each line says met / NOT met, or why it is open.
function targets(run) {
  const A = run.systems.agent?.results ?? {};
  const V = run.systems.vnc?.results ?? {};
  const out = [];
  const check = (label, value, ok, shown) =>
    out.push(`  ${ok === null ? 'n/a    ' : ok ? 'met    ' : 'NOT met'}  ${label}: ${shown ?? fmt(value, 2)}`);
  const both = (w) => A[w] && V[w];
  if (both('slideshow')) {
    const f = ratio(A.slideshow.fps, V.slideshow.fps);
    check('slideshow frames shown/s ≥ 1.9×', f, f !== null && f >= 1.9);
    const b = ratio(A.slideshow.bytesPerFrame, V.slideshow.bytesPerFrame);
    check('slideshow bytes per shown frame ≤ 0.7×', b, b !== null && b <= 0.7);
  }
  if (A.latency && V.latency) {
    const l = ratio(A.latency.medianMs, V.latency.medianMs);
    check('input-to-photon median ≤ 0.5×', l, l !== null && l <= 0.5);
  }
  for (const w of FRAME_WORKLOADS.slice(1)) {
    if (!both(w)) continue;
    const c = ratio(A[w].cpuMsPerFrame, V[w].cpuMsPerFrame);
    check(`${w}: CPU seconds per shown frame ≤ 1.0×`, c, c === null ? null : c <= 1.0);
  }
  if (A.idle) {
    check('idle: agent below 1 % of a core', A.idle.cpuPct, A.idle.cpuPct < 1, `${fmt(A.idle.cpuPct, 2)} %`);
    // The input channel carries the agent's 2-second performance reports even when nothing
    // moves; the picture itself travels on "screen".
    const screen = A.idle.screenChannelBytes ?? A.idle.bytes;
    check(
      'idle: agent sends no picture data',
      screen,
      screen === 0,
      `${screen} bytes on "screen"; ${A.idle.bytes} bytes on all channels (${A.idle.messages} messages)`,
    );
  }
  for (const w of ['typing', 'scroll', 'drag']) {
    if (both(w)) out.push(`  report   ${w}: bytes/s ${fmt(ratio(A[w].kBps, V[w].kBps), 2)}×, bytes/frame ${fmt(ratio(A[w].bytesPerFrame, V[w].bytesPerFrame), 2)}×`);
  }
  return out;
}

// What says the frame counting itself is sound: nothing counted on the idle desktop, never
// more pictures than the workload paints, no older code read after a newer one.
function sanity(run) {
  if (run.noCode) return ['  --no-code: no frame code painted, so no frames counted'];
  const out = [];
  const info = [];
  const all = [
    ...Object.entries(run.systems),
    ...Object.entries(run.cases ?? {}).flatMap(([c, cs]) => Object.entries(cs.systems).map(([s, sys]) => [`${c} ${s}`, sys])),
  ];
  for (const [s, sys] of all) {
    for (const [w, r] of Object.entries(sys.results)) {
      if (w === 'latency') {
        if (r.samples < 50) out.push(`  WARN ${s} latency: only ${r.samples} samples (${r.lost} lost)`);
        continue;
      }
      const limit = NOMINAL[w] * 1.05;
      if (w === 'idle' && r.framesShown !== 0) out.push(`  WARN ${s} idle: ${r.framesShown} frames counted on a still screen`);
      if (r.fps > limit + 0.2) out.push(`  WARN ${s} ${w}: ${fmt(r.fps, 1)} fps shown, more than the ${fmt(NOMINAL[w], 1)} painted`);
      if (r.backwardReads) out.push(`  WARN ${s} ${w}: ${r.backwardReads} frame codes read older than the one shown`);
      if (r.viewerRafPerSecond < 50) out.push(`  WARN ${s} ${w}: the viewer sampled only ${fmt(r.viewerRafPerSecond, 0)} times a second`);
      if (r.pictureAgeMs > 500)
        out.push(`  WARN ${s} ${w}: the picture on the viewer was ${fmt(r.pictureAgeMs / 1000, 1)} s old at the end (it fell behind)`);
      if (r.plannedSeconds && r.seconds > r.plannedSeconds * 1.3)
        out.push(`  WARN ${s} ${w}: the viewer fell behind: a ${r.plannedSeconds} s window took ${fmt(r.seconds, 1)} s to read back`);
      // A code the viewer shows half updated is a picture shown in part: rejected, not counted.
      if (r.invalidReads)
        info.push(`  info ${s} ${w}: ${fmt((100 * r.invalidReads) / r.reads, 1)} % of the canvas samples showed a partly updated frame code (not counted)`);
    }
  }
  const ok = out.length ? out : ['  ok: idle counted 0 frames, no workload counted more than it painted, no code read backwards'];
  return [...ok, ...info];
}

function endToEnd(run) {
  const s = run.systems.agent?.results?.slideshow;
  if (!s) return null;
  const cores = s.cpuPct / 100;
  const ok = s.fps >= 25 && cores < 2;
  return `end to end (slideshow 30 pictures/s, quality auto): ${fmt(s.fps, 1)} fps at the page, agent ${fmt(cores, 2)} cores — target ≥ 25 fps and < 2 cores: ${ok ? 'met' : 'NOT met'}`;
}

// The start of a clustered-bar chart in gnuplot, and one panel's title and scale.
const histogram = (output, width, height, key = '') => `set terminal pngcairo size ${width},${height} font 'sans,10'
set output '${output}'
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key top left${key}
set grid ytics`;
const panelHead = (title, log) => `
set title "${title}"
${log ? 'set logscale y\nset yrange [0.1:*]' : 'unset logscale y\nset yrange [0:*]'}`;

// The runs beyond the main comparison. Rows of the agent alone are read against the main run's
// agent and VNC on the same workload; the 4K run has its own VNC; the runs with several
// technicians give what each one past the first costs.
function cases(run) {
  const C = run.cases ?? {};
  if (!Object.keys(C).length) return [];
  const mainA = run.systems.agent?.results ?? {};
  const mainV = run.systems.vnc?.results ?? {};
  const out = [];
  const single = Object.entries(C).filter(([n]) => !n.startsWith('viewers-'));
  for (const [name, c] of single) {
    out.push('', `${name}: ${c.label} (${c.size}${Object.keys(c.page ?? {}).length ? `, page ${new URLSearchParams(c.page)}` : ''})`);
    if (c.systems.vnc) {
      out.push(...table(c.systems));
      const t = targets({ systems: c.systems });
      if (t.length) out.push('targets here (agent ÷ VNC):', ...t);
      const q = quality({ systems: c.systems });
      if (q.length) out.push('picture quality (PSNR dB):', ...q);
      continue;
    }
    const A = c.systems.agent?.results ?? {};
    // Read against the main run only when it was made on a display of the same size.
    const [mA, mV] = c.size === run.size ? [mainA, mainV] : [{}, {}];
    const head = ['workload'.padEnd(10), ...['fps shown', 'kB/s', 'B/frame', 'CPU %core', 'CPU ms/frame', '÷ main kB/s', '÷ main CPU/f', '÷ VNC kB/s', '÷ VNC CPU/f'].map((h) => pad(h, 13))].join('');
    out.push(head, '-'.repeat(head.length));
    for (const w of FRAME_WORKLOADS) {
      const r = A[w];
      if (!r) continue;
      out.push(
        [
          w.padEnd(10),
          ...[
            fmt(r.fps, 1),
            fmt(r.kBps, 1),
            fmt(r.bytesPerFrame, 0),
            fmt(r.cpuPct, 1),
            fmt(r.cpuMsPerFrame, 2),
            fmt(ratio(r.kBps, mA[w]?.kBps), 2),
            fmt(ratio(r.cpuMsPerFrame, mA[w]?.cpuMsPerFrame), 2),
            fmt(ratio(r.kBps, mV[w]?.kBps), 2),
            fmt(ratio(r.cpuMsPerFrame, mV[w]?.cpuMsPerFrame), 2),
          ].map((v) => pad(v, 13)),
        ].join(''),
      );
    }
  }
  const many = Object.entries(C).filter(([n]) => n.startsWith('viewers-'));
  if (many.length) {
    out.push(
      '',
      'several technicians on one session, same view size: the agent\'s CPU, and each technician past the first',
      'as a share of one technician alone (the main run): (CPU with n − CPU with 1) ÷ (n − 1) ÷ CPU with 1;',
      'extra ÷ 1 kB: the most bytes an additional technician received ÷ what the one alone received (per',
      'frame if the additional one showed more frames a second)',
    );
    const head = [
      'workload'.padEnd(10),
      pad('techs', 6),
      ...['CPU %core', 'extra ÷ first', 'extra ÷ 1 kB', 'fps min'].map((h) => pad(h, 15)),
      '   kB/s of each',
    ].join('');
    out.push(head, '-'.repeat(head.length));
    const verdicts = [];
    for (const w of FRAME_WORKLOADS) {
      const one = mainA[w];
      const rows = many.map(([, c]) => [c.viewers, c.systems.agent?.results?.[w]]).filter(([, r]) => r);
      if (!rows.length) continue;
      if (one) out.push([w.padEnd(10), pad(1, 6), ...[fmt(one.cpuPct, 1), '-', '-', fmt(one.fps, 1)].map((v) => pad(v, 15)), `   ${fmt(one.kBps, 1)}`].join(''));
      for (const [n, r] of rows) {
        const each = (r.viewers ?? []).map((v) => v.kBps);
        const extra = one ? (r.cpuPct - one.cpuPct) / (n - 1) / one.cpuPct : null;
        // What one alone received, scaled up when this technician showed more frames than it did
        // (the pages of two runs do not keep the same rate); one that showed fewer frames gets
        // bigger ones, of more changes each, and is held to the lone one's bytes per second.
        const expected = (v) => one.kBps * (v.fps && one.fps ? Math.max(1, v.fps / one.fps) : 1);
        const bytes = (r.viewers ?? []).length > 1 && one?.kBps ? Math.max(...r.viewers.slice(1).map((v) => v.kBps / expected(v))) : null;
        const fpsMin = (r.viewers ?? []).reduce((m, v) => (v.fps === null ? m : Math.min(m, v.fps)), Infinity);
        out.push(
          [
            (one ? '' : w).padEnd(10),
            pad(n, 6),
            ...[fmt(r.cpuPct, 1), extra === null ? '-' : `${fmt(extra * 100, 0)} %`, fmt(bytes, 2), fmt(fpsMin, 1)].map((v) => pad(v, 15)),
            `   ${each.map((v) => fmt(v, v >= 100 ? 0 : 1)).join(' / ')}`,
          ].join(''),
        );
        // Technicians that showed fewer frames than one alone cost less for that reason alone.
        const fewer = one && fpsMin < 0.9 * one.fps ? ` (but they showed ${fmt(fpsMin, 1)} fps, one alone ${fmt(one.fps, 1)})` : '';
        if (extra !== null && w !== 'idle')
          verdicts.push(`  ${extra <= 0.15 && !fewer ? 'met    ' : 'NOT met'}  ${w}, ${n} technicians: each extra one ≤ 15 % of the first one's CPU: ${fmt(extra * 100, 0)} %${fewer}`);
        if (bytes !== null)
          verdicts.push(
            `  ${bytes <= 1.05 ? 'met    ' : 'NOT met'}  ${w}, ${n} technicians: each extra one at most its own bytes (÷ one alone, within the 5 % runs differ by): ${fmt(bytes, 2)}`,
          );
      }
    }
    if (verdicts.length) out.push('targets (several technicians):', ...verdicts);
  }
  return out;
}

// One chart of every run's agent (and VNC where it ran) per workload: fps, kB/s per technician,
// CPU and CPU per frame; written to compare-cases.png.
function casesChart(run, dir) {
  const series = [];
  if (run.systems.agent) series.push(['agent', run.systems.agent.results]);
  if (run.systems.vnc) series.push(['VNC', run.systems.vnc.results]);
  for (const [name, c] of Object.entries(run.cases ?? {}))
    for (const [s, sys] of Object.entries(c.systems)) series.push([s === 'vnc' ? `${name} VNC` : name, sys.results]);
  const ws = FRAME_WORKLOADS.filter((w) => w !== 'idle' && series.some(([, r]) => r[w]));
  if (!ws.length) return null;
  const keys = ['fps', 'kBps', 'cpuPct', 'cpuMsPerFrame'];
  const num = (r, k) => (r && Number.isFinite(r[k]) ? r[k] : 0);
  const rows = [`# workload ${keys.flatMap((k) => series.map(([n]) => `${n.replace(/\s/g, '_')}_${k}`)).join(' ')}`];
  for (const w of ws) rows.push([w, ...keys.flatMap((k) => series.map(([, r]) => num(r[w], k)))].join(' '));
  writeFileSync(join(dir, 'cases.dat'), rows.join('\n') + '\n');
  const n = series.length;
  const palette = ['#2b6cb0', '#c05621', '#38a169', '#805ad5', '#d69e2e', '#e53e3e', '#319795', '#718096', '#b83280', '#2c5282'];
  const panel = (title, key, log = false) => {
    const base = 2 + keys.indexOf(key) * n;
    const bars = series.map(([nm], j) => `'cases.dat' using ${base + j}${j ? '' : ':xtic(1)'} title '${nm}' lc rgb '${palette[j % palette.length]}'`);
    return `${panelHead(title, log)}
plot ${bars.join(', \\\n     ')}`;
  };
  const gp = `${histogram('compare-cases.png', 1600, 1000, " font ',8'")}
set multiplot layout 2,2 title "every run: main, page options, 4K, several technicians (${run.date.slice(0, 16)} UTC)"
${panel('frames shown per second (first technician)', 'fps')}
${panel('kB/s per technician (log)', 'kBps', true)}
${panel('CPU % of a core (serving processes, all technicians)', 'cpuPct')}
${panel('CPU ms per shown frame', 'cpuMsPerFrame')}
unset multiplot
`;
  writeFileSync(join(dir, 'compare-cases.gp'), gp);
  const r = spawnSync('gnuplot', ['compare-cases.gp'], { cwd: dir, encoding: 'utf8' });
  return r.status === 0 ? join(dir, 'compare-cases.png') : `gnuplot falló: ${r.stderr || r.error}`;
}

function chart(run, dir) {
  const A = run.systems.agent?.results ?? {};
  const V = run.systems.vnc?.results ?? {};
  const sides = [A, V].filter((r) => Object.keys(r).length);
  const names = [run.systems.agent ? 'agent' : null, run.systems.vnc ? 'VNC' : null].filter(Boolean);
  const colours = names.map((n) => (n === 'agent' ? '#2b6cb0' : '#c05621'));
  const num = (r, k) => (r && Number.isFinite(r[k]) ? r[k] : 0);
  const data = (file, ws, keys) => {
    const rows = [`# workload ${keys.flatMap((k) => names.map((n) => `${n}_${k}`)).join(' ')}`];
    for (const w of ws) rows.push([w, ...keys.flatMap((k) => sides.map((r) => num(r[w], k)))].join(' '));
    writeFileSync(join(dir, file), rows.join('\n') + '\n');
  };
  const all = FRAME_WORKLOADS.filter((w) => sides.some((r) => r[w]));
  // Per-frame figures have no meaning on the idle desktop (no frames): left out there.
  const moving = all.filter((w) => w !== 'idle');
  const keys = ['fps', 'kBps', 'cpuPct', 'peakMB', 'cpuMsPerFrame', 'bytesPerFrame'];
  data('compare.dat', all, keys);
  data('frames.dat', moving, keys);
  const lat = ['# side median p95'];
  if (A.latency) lat.push(`agent ${A.latency.medianMs} ${A.latency.p95Ms}`);
  if (V.latency) lat.push(`VNC ${V.latency.medianMs} ${V.latency.p95Ms}`);
  writeFileSync(join(dir, 'latency.dat'), lat.join('\n') + '\n');
  const n = names.length;
  // Bars of a clustered histogram with n series and gap 1 sit at row + (j - (n - 1) / 2) / (n + 1).
  const panel = (title, file, key, digits, log = false) => {
    const base = 2 + keys.indexOf(key) * n;
    const bars = names.map((nm, j) => `'${file}' using ${base + j}${j ? '' : ':xtic(1)'} title '${nm}' lc rgb '${colours[j]}'`);
    const labels = names.map(
      (nm, j) =>
        `'${file}' using ($0 + ${(j - (n - 1) / 2) / (n + 1)}):${log ? `(column(${base + j}) > 0 ? column(${base + j}) : 1/0)` : base + j}:(sprintf('%.${digits}f', column(${base + j}))) with labels offset 0,0.7 font ',8' notitle`,
    );
    return `${panelHead(title, log)}
plot ${[...bars, ...labels].join(', \\\n     ')}`;
  };
  const latencyPanel = `
set title "input-to-photon ms"
unset logscale y
set yrange [0:*]
plot 'latency.dat' using 2:xtic(1) title 'median' lc rgb '#2f855a', '' using 3 title 'p95' lc rgb '#9b2c2c', \\
     '' using ($0 - 0.167):2:(sprintf('%.1f', $2)) with labels offset 0,0.7 font ',8' notitle, \\
     '' using ($0 + 0.167):3:(sprintf('%.1f', $3)) with labels offset 0,0.7 font ',8' notitle`;
  const gp = `${histogram('compare.png', 1500, 900)}
set offsets 0, 0, graph 0.1, 0
set multiplot layout 2,3 title "agent vs x11vnc + websockify + noVNC on ${run.display.split('x24')[0]} (${run.date.slice(0, 16)} UTC)"
${panel('frames shown per second', 'compare.dat', 'fps', 1)}
${panel('kB/s on the wire (log)', 'compare.dat', 'kBps', 0, true)}
${panel('CPU % of a core (serving processes)', 'compare.dat', 'cpuPct', 1)}
${panel('CPU ms per shown frame', 'frames.dat', 'cpuMsPerFrame', 1)}
${panel('peak memory MB (VmHWM)', 'compare.dat', 'peakMB', 0)}
${lat.length > 1 ? latencyPanel : ''}
unset multiplot
`;
  writeFileSync(join(dir, 'compare.gp'), gp);
  const r = spawnSync('gnuplot', ['compare.gp'], { cwd: dir, encoding: 'utf8' });
  return r.status === 0 ? join(dir, 'compare.png') : `gnuplot falló: ${r.stderr || r.error}`;
}

export function writeReport(run, o) {
  const A = run.systems.agent;
  const V = run.systems.vnc;
  const lines = [
    `compare-vnc — ${run.date}, ${run.secondsPerWorkload} s per workload after ${run.warmupSeconds} s warm-up`,
    `display: ${run.display}; viewer: ${run.viewer}`,
  ];
  if (A) lines.push(`agent: ${A.describe}`);
  if (V)
    lines.push(
      `vnc:   ${V.describe}`,
      `       quality: the agent's auto profile sends JPEG quality 80 (50 under pressure); VNC gets Tight JPEG`,
      `       level ${run.vncQuality} of 0-9. Level 6 (noVNC's default) is the one whose picture quality on these`,
      `       workloads comes nearest the agent's (PSNR below; level 8 gives about 3 dB more at twice the bytes)`,
    );
  lines.push(
    'fps shown: distinct frame codes seen on the viewer canvas per second (sampled every animation frame);',
    'bytes: data-channel bytes received (agent, WebRTC stats) / WebSocket bytes received (VNC) at the page;',
    `CPU: utime+stime of ${run.agentMode === 'driver' ? 'the agent driver' : 'the service, its helpers and their children'} / x11vnc + websockify and their children; peak: sum of VmHWM;`,
    'X CPU: the display server (Xvfb), painting the workload and serving the capture.',
    ...(run.noCode ? ['NO FRAME CODE in this run (--no-code): bytes and CPU only'] : []),
    ...(Object.keys(run.systems).length ? ['', ...table(run.systems)] : []),
  );
  const q = quality(run);
  if (q.length) lines.push('', 'picture quality: PSNR (dB) of the viewer canvas against the painted picture', ...q);
  const tg = targets(run);
  if (tg.length) lines.push('', 'targets (agent ÷ VNC):', ...tg);
  lines.push(...cases(run));
  lines.push('', 'measurement checks:', ...sanity(run));
  const e2e = endToEnd(run);
  if (e2e) lines.push('', e2e);
  const png = Object.keys(run.systems).length ? chart(run, o.out) : null;
  const more = Object.keys(run.cases ?? {}).length ? casesChart(run, o.out) : null;
  lines.push('', ...(png ? [`chart: ${png}`] : []), ...(more ? [`chart of the other runs: ${more}`] : []), `figures: ${join(o.out, 'compare.json')}`);
  const text = lines.join('\n') + '\n';
  writeFileSync(join(o.out, 'compare.txt'), text);
  writeFileSync(join(o.out, 'compare.json'), JSON.stringify(run, null, 2) + '\n');
  process.stdout.write(text);
}
