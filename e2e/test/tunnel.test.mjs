// Tunnels with the real agent and the technician page: the page opens "tcp:<port>" from its
// tunnel panel to an echo service on the agent's 127.0.0.1, and 20 MB go each way through the
// peer connection, checked byte for byte on the page and by digest at the service.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { startAgent } from '../lib/agent.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { ADDR } from '../lib/netns.mjs';
import { whyNot } from '../lib/skip.mjs';

const skip = whyNot({ agent: true });
const SIZE = 20 * 1024 * 1024;

let dc;
let browser;
const agents = [];

// An echo service that also keeps a digest and count of what it received.
async function echoService() {
  const seen = [];
  const server = net.createServer((sock) => {
    const rec = { bytes: 0, hash: createHash('sha256'), ended: false };
    seen.push(rec);
    sock.on('data', (d) => {
      rec.bytes += d.length;
      rec.hash.update(d);
    });
    sock.on('close', () => (rec.ended = true));
    sock.on('error', () => {});
    sock.pipe(sock);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, seen, port: server.address().port };
}

describe('tunnels with the real agent', { skip }, () => {
  before(async () => {
    dc = await startDevconsole({ host: ADDR });
    browser = await launchBrowser();
  });
  after(async () => {
    await Promise.all(agents.map((a) => a.stop()));
    await browser?.close();
    await dc?.stop();
  });

  test('20 MB each way through "tcp:<port>" arrive intact, and closing the channel ends the connection', async () => {
    const echo = await echoService();
    try {
      const s = await dc.newSession({ techName: 'Ana' });
      const agent = startAgent(dc, s.token, { tech: 'Ana' });
      agents.push(agent);
      const page = await browser.openTech(dc.pageUrl(s.token));
      await page.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 });
      assert.equal(await page.evaluate(() => window.tech.hello.tunnel), true);

      const r = await page.evaluate(
        async ({ port, size }) => {
          // Deterministic bytes that no shift or repeated block could reproduce (xorshift32).
          const sent = new Uint8Array(size);
          let x = 0x9e3779b9;
          for (let i = 0; i < size; i++) {
            x ^= x << 13;
            x ^= x >>> 17;
            x ^= x << 5;
            sent[i] = x & 0xff;
          }
          const got = new Uint8Array(size);
          let n = 0;
          let first = null;
          let overflow = false;
          const ch = window.tech.tunnelPanel.open(port);
          const done = new Promise((resolve, reject) => {
            const t = setTimeout(() => reject(new Error(`solo ${n} bytes de vuelta`)), 120000);
            ch.onmessage = (e) => {
              if (first === null) {
                first = e.data;
                return;
              }
              const b = new Uint8Array(e.data);
              if (n + b.length > size) overflow = true;
              else got.set(b, n);
              n += b.length;
              if (n >= size) {
                clearTimeout(t);
                resolve();
              }
            };
            ch.onclose = () => reject(new Error(`canal cerrado con ${n} bytes de vuelta`));
          });
          await new Promise((resolve, reject) => {
            const t = setTimeout(() => reject(new Error('sin respuesta del agente')), 10000);
            const wait = () => (first !== null ? (clearTimeout(t), resolve()) : setTimeout(wait, 10));
            wait();
          });
          if (first !== 'OK') return { first };
          const t0 = performance.now();
          ch.bufferedAmountLowThreshold = 256 * 1024;
          for (let off = 0; off < size; off += 64 * 1024) {
            if (ch.bufferedAmount > 1024 * 1024) {
              await new Promise((r) => ch.addEventListener('bufferedamountlow', r, { once: true }));
            }
            ch.send(sent.subarray(off, Math.min(size, off + 64 * 1024)));
          }
          const sendMs = performance.now() - t0;
          await done;
          const ms = performance.now() - t0;
          let same = !overflow && n === size;
          for (let i = 0; same && i < size; i++) if (got[i] !== sent[i]) same = false;
          const digest = await crypto.subtle.digest('SHA-256', sent);
          const hex = [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
          ch.onclose = null;
          ch.close();
          return { first, n, same, hex, ms, sendMs };
        },
        { port: echo.port, size: SIZE },
      );
      assert.equal(r.first, 'OK');
      assert.equal(r.n, SIZE);
      assert.ok(r.same, 'the bytes that came back differ from those sent');
      assert.equal(echo.seen.length, 1);
      assert.equal(echo.seen[0].bytes, SIZE);
      assert.equal(echo.seen[0].hash.digest('hex'), r.hex);
      console.log(`# 20 MB each way through the tunnel in ${Math.round(r.ms)} ms (all sent after ${Math.round(r.sendMs)} ms)`);
      // The page closed its channel: the service's connection ends.
      const end = Date.now() + 5000;
      while (!echo.seen[0].ended && Date.now() < end) await new Promise((res) => setTimeout(res, 50));
      assert.ok(echo.seen[0].ended, 'the connection outlived the channel');
      await agent.waitRecord((x) => x.msg === 'túnel cerrado' && x.puerto === String(echo.port));
    } finally {
      echo.server.close();
    }
  });
});
