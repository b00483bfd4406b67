#!/usr/bin/env node
// Whole-file throughput both ways between the technician page (Chromium) and the real agent
// (tolvo-session-driver, no desktop), with the agent's resident memory sampled every 100 ms.
// Not a test: it prints figures.
//
//   src/webrtc/netns-run node bench/files_bench.mjs [megabytes]   (default 1024; needs root)
//
// Uses the e2e helpers (e2e/lib), so e2e/node_modules must be installed.
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { open } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startAgent } from '../e2e/lib/agent.mjs';
import { launchBrowser } from '../e2e/lib/browser.mjs';
import { startDevconsole } from '../e2e/lib/devconsole.mjs';
import { ADDR } from '../e2e/lib/netns.mjs';
import { waitUntil } from '../e2e/lib/util.mjs';

const MB = 1 << 20;
const sizeMB = Number(process.argv[2] ?? 1024);
const size = sizeMB * MB;

function rssKB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

function sampler(pid) {
  const s = { min: Infinity, max: 0 };
  const t = setInterval(() => {
    const v = rssKB(pid);
    s.min = Math.min(s.min, v);
    s.max = Math.max(s.max, v);
  }, 100);
  return { s, stop: () => clearInterval(t) };
}

const work = mkdtempSync(join(tmpdir(), 'tolvo-bench-files-'));
const downloads = join(work, 'Descargas');
const dc = await startDevconsole({ host: ADDR });
const browser = await launchBrowser();
const sess = await dc.newSession();
const agent = startAgent(dc, sess.token, { extraArgs: [`--downloads=${downloads}`] });
try {
  const page = await browser.openTech(dc.pageUrl(sess.token));
  await page.waitForFunction(() => window.tech.open.includes('files'), null, { timeout: 20000 });
  const pid = agent.proc.pid;
  const idle = rssKB(pid);

  // Technician → user.
  let m = sampler(pid);
  let t0 = Date.now();
  await page.evaluate((n) => window.tech.xfer.sendGenerated('bench.bin', n), size);
  await waitUntil(() => page.evaluate(() => window.tech.xfer.replies.length >= 1), { ms: 600000, what: 'saved' });
  let secs = (Date.now() - t0) / 1000;
  m.stop();
  const reply = (await page.evaluate(() => window.tech.xfer.replies))[0];
  if (reply.t !== 'saved') throw new Error(JSON.stringify(reply));
  const stored = statSync(join(downloads, reply.name)).size;
  console.log(`técnico → equipo: ${sizeMB} MB en ${secs.toFixed(1)} s = ${(sizeMB / secs).toFixed(1)} MB/s; guardado ${stored} bytes; RSS del agente ${idle} kB en reposo, ${m.s.min}–${m.s.max} kB durante`);

  // User → technician: a file of the same size made here, sent through the service's command.
  const src = join(work, 'origen.bin');
  const fh = await open(src, 'w');
  const block = Buffer.alloc(MB, 0x5a);
  for (let i = 0; i < sizeMB; ++i) await fh.write(block);
  await fh.close();
  await page.evaluate(() => (window.tech.xfer.sink = true));
  m = sampler(pid);
  t0 = Date.now();
  agent.command({ cmd: 'enviar', paths: [src] });
  await waitUntil(() => page.evaluate(() => window.tech.xfer.received.length >= 1), { ms: 600000, what: 'received' });
  secs = (Date.now() - t0) / 1000;
  m.stop();
  const rec = (await page.evaluate(() => window.tech.xfer.received))[0];
  console.log(`equipo → técnico: ${sizeMB} MB en ${secs.toFixed(1)} s = ${(sizeMB / secs).toFixed(1)} MB/s; recibido ${rec.got} bytes; RSS del agente ${m.s.min}–${m.s.max} kB durante`);
} finally {
  await agent.stop();
  await browser.close();
  await dc.stop();
  rmSync(work, { recursive: true, force: true });
}
