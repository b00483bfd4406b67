#!/usr/bin/env node
// Tunnel throughput with Chromium as the technician (whose own WebRTC has no debug checks) and the
// real agent (tolvo-session-driver, no desktop): each direction alone, both at once, and ten
// tunnels both ways at once, with the agent's resident memory sampled every 100 ms. A TCP service
// on the agent's 127.0.0.1 counts what arrives and sends its own bytes; the page sends 64 KiB
// messages, keeping at most 4 MiB queued as the agent does. Not a test: it prints figures.
//
//   src/webrtc/netns-run node bench/tunnel_browser_bench.mjs [megabytes]   (default 100; needs root)
//
// Uses the e2e helpers (e2e/lib), so e2e/node_modules must be installed.
import { readFileSync } from 'node:fs';
import net from 'node:net';

import { startAgent } from '../e2e/lib/agent.mjs';
import { launchBrowser } from '../e2e/lib/browser.mjs';
import { startDevconsole } from '../e2e/lib/devconsole.mjs';
import { ADDR } from '../e2e/lib/netns.mjs';
import { waitUntil } from '../e2e/lib/util.mjs';

const MB = 1000 * 1000;
const total = Number(process.argv[2] ?? 100) * MB;

function rssKB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

// Every connection: what arrives is counted, and `down` bytes are sent back as fast as taken.
async function service(down) {
  const conns = [];
  const server = net.createServer((sock) => {
    const c = { got: 0 };
    conns.push(c);
    sock.on('data', (d) => (c.got += d.length));
    sock.on('error', () => {});
    const block = Buffer.alloc(256 * 1024, 0x78);
    let left = down;
    const pump = () => {
      while (left > 0) {
        const n = Math.min(left, block.length);
        left -= n;
        if (!sock.write(n === block.length ? block : block.subarray(0, n))) return sock.once('drain', pump);
      }
    };
    pump();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, conns, port: server.address().port, got: () => conns.reduce((a, c) => a + c.got, 0) };
}

// On the page: `n` tunnels to `port`, each sending `up` bytes and taking `down`; the times (ms,
// the page's clock) when each started, had all its bytes sent out and had received all.
function pageRun({ port, up, down, n }) {
  const chunk = new Uint8Array(64 * 1024);
  const one = async () => {
    const ch = window.tech.tunnelPanel.open(port);
    let first = null;
    let got = 0;
    let downAt = 0;
    let gotAll;
    const allIn = new Promise((r) => (gotAll = r));
    ch.onmessage = (e) => {
      if (first === null) return void (first = e.data);
      got += e.data.byteLength;
      if (got >= down) {
        downAt = performance.now();
        gotAll();
      }
    };
    while (first === null) await new Promise((r) => setTimeout(r, 5));
    if (first !== 'OK') throw new Error(first);
    const start = performance.now();
    if (down === 0) gotAll();
    ch.bufferedAmountLowThreshold = 1024 * 1024;
    for (let sent = 0; sent < up; sent += chunk.length) {
      if (ch.bufferedAmount > 4 * 1024 * 1024) {
        await new Promise((r) => ch.addEventListener('bufferedamountlow', r, { once: true }));
      }
      ch.send(chunk);
    }
    while (ch.bufferedAmount > 0) await new Promise((r) => setTimeout(r, 2));
    const upAt = performance.now();
    await allIn;
    ch.close();
    return { start, upAt, downAt };
  };
  return Promise.all(Array.from({ length: n }, one));
}

const dc = await startDevconsole({ host: ADDR });
const browser = await launchBrowser();
const sess = await dc.newSession();
const agent = startAgent(dc, sess.token);
try {
  const page = await browser.openTech(dc.pageUrl(sess.token));
  await page.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 });
  const pid = agent.proc.pid;
  console.log(`RSS del agente en reposo: ${rssKB(pid)} kB`);
  const runs = [
    ['técnico → servicio solo', total, 0, 1],
    ['servicio → técnico solo', 0, total, 1],
    ['ambos sentidos a la vez', total, total, 1],
    ['ambos sentidos a la vez', total, total, 1],
    ['diez túneles a la vez', total / 5, total / 5, 10],
  ];
  for (const [what, up, down, n] of runs) {
    const svc = await service(down);
    let rss = 0;
    const sampler = setInterval(() => (rss = Math.max(rss, rssKB(pid))), 100);
    const t0 = Date.now();
    const r = await page.evaluate(pageRun, { port: svc.port, up, down, n });
    // The page's "all sent" is when its queue emptied; the service has them a little later.
    await waitUntil(() => svc.got() >= up * n, { ms: 120000, what: 'todo recibido en el servicio' });
    const upSecs = (Date.now() - t0) / 1000;
    clearInterval(sampler);
    const start = Math.min(...r.map((x) => x.start));
    const downSecs = (Math.max(...r.map((x) => x.downAt)) - start) / 1000;
    const each = r.map((x) => (down / MB / ((x.downAt - x.start) / 1000)).toFixed(1));
    const upRate = up ? `${((up * n) / MB / upSecs).toFixed(1)} MB/s` : '—';
    const downRate = down ? `${((down * n) / MB / downSecs).toFixed(1)} MB/s` : '—';
    console.log(
      `${what} (${n} × ${up / MB} MB subida, ${down / MB} MB bajada): técnico → servicio ${upRate}, ` +
        `servicio → técnico ${downRate}${n > 1 ? ` (cada túnel ${each.join(' ')})` : ''}; RSS máx. ${rss} kB`,
    );
    svc.server.close();
  }
} finally {
  await agent.stop();
  await browser.close();
  await dc.stop();
}
