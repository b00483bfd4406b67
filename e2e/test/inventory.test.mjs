// The machine's inventory and its live throughput, asked for from the technician page: the
// agent describes the machine it runs on, and while traffic goes out of the namespace's veth
// interface the one-second figures for it rise, and fall again when it stops.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
import { after, before, describe, test } from 'node:test';

import { startAgent } from '../lib/agent.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { ADDR } from '../lib/netns.mjs';
import { whyNot } from '../lib/skip.mjs';
import { waitUntil } from '../lib/util.mjs';
import { startXvfb } from '../lib/xvfb.mjs';

const skip = whyNot({ agent: true, xvfb: true });

// Out of tolvo0 towards the default route's gateway (the pair's other end, which drops what is
// not its own): the packets cross the veth pair and go nowhere else. The kernel does not answer
// an ARP request that comes from one of its own addresses, so the gateway's hardware address
// is given to tolvo0 for the time of the traffic.
const SINK = '198.51.100.7';
const GATEWAY = '10.213.0.2';

// About 4 MB/s of UDP from ADDR, until stopped.
function pushTraffic() {
  const [{ address: mac }] = JSON.parse(execFileSync('ip', ['-j', 'link', 'show', 'tolvo1'], { encoding: 'utf8' }));
  execFileSync('ip', ['neigh', 'replace', GATEWAY, 'lladdr', mac, 'dev', 'tolvo0', 'nud', 'permanent']);
  const sock = dgram.createSocket('udp4');
  const payload = Buffer.alloc(1400, 0x5a);
  let timer = null;
  sock.bind(0, ADDR, () => {
    timer = setInterval(() => {
      for (let i = 0; i < 60; ++i) sock.send(payload, 9, SINK, () => {});
    }, 20);
  });
  return () => {
    clearInterval(timer);
    sock.close();
    execFileSync('ip', ['neigh', 'del', GATEWAY, 'dev', 'tolvo0']);
  };
}

const veth = (m) => (m.nets ?? []).find((n) => n.name === 'tolvo0');

describe('inventory of the real agent', { skip }, () => {
  let x;
  let dc;
  let browser;
  let agent;
  let page;
  before(async () => {
    x = await startXvfb({ width: 320, height: 240 });
    dc = await startDevconsole({ host: ADDR });
    browser = await launchBrowser();
    const s = await dc.newSession();
    agent = startAgent(dc, s.token, { display: x.display });
    page = await browser.openTech(dc.pageUrl(s.token));
    await page.waitForFunction(() => window.tech.open.includes('input') && window.tech.hello, null, { timeout: 15000 });
  });
  after(async () => {
    await agent?.stop();
    await browser?.close();
    await dc?.stop();
    await x?.stop();
  });

  test('"sysinfo" describes this machine', async () => {
    await page.evaluate(() => window.tech.askSysinfo());
    await page.waitForFunction(() => window.tech.sysinfo, null, { timeout: 20000 });
    const m = await page.evaluate(() => window.tech.sysinfo);
    const i = m.info;
    assert.equal(typeof m.publicIp, 'string');
    assert.ok(i.host && i.host === i.host.toUpperCase(), i.host);
    assert.ok(i.cpu, 'procesador');
    assert.ok(i.ram > 64 * 2 ** 20, `memoria ${i.ram}`);
    assert.ok(Array.isArray(i.volumes) && i.volumes.some((v) => v.mount === '/' && v.total > 0), JSON.stringify(i.volumes));
    assert.ok(Array.isArray(i.nets));
    const v = i.nets.find((n) => n.name === 'tolvo0');
    assert.ok(v, JSON.stringify(i.nets));
    assert.deepEqual([v.ips, v.rx, v.tx], [['10.213.0.1'], 0, 0]);
    assert.ok(!i.nets.some((n) => n.name === 'lo'));
    // The page shows it.
    const shown = await page.textContent('#inventory');
    assert.ok(shown.includes(i.cpu) && shown.includes('10.213.0.1'), shown);
  });

  test('"netwatch" figures rise with the traffic and fall after it', async (t) => {
    const since = await page.evaluate(() => {
      window.tech.watchNet(true);
      return window.tech.net.length;
    });
    const net = () => page.evaluate((n) => window.tech.net.slice(n), since);
    await waitUntil(async () => (await net()).length >= 2, { ms: 10000, what: 'dos mensajes "net"' });
    const quiet = (await net()).at(-1);

    const stop = pushTraffic();
    let busy;
    try {
      busy = await waitUntil(
        async () => (await net()).slice(2).find((m) => (veth(m)?.tx ?? 0) > 1e6),
        { ms: 10000, what: 'más de 1 MB/s enviado por tolvo0' },
      );
    } finally {
      stop();
    }
    const count = (await net()).length;
    await waitUntil(async () => (await net()).length >= count + 3, { ms: 10000, what: 'tres mensajes más' });
    const after = (await net()).at(-1);

    t.diagnostic(`tolvo0 tx B/s: reposo ${veth(quiet)?.tx}, tráfico ${veth(busy).tx}, después ${veth(after).tx}`);
    assert.ok((veth(quiet)?.tx ?? 0) < 2e5, `en reposo: ${JSON.stringify(veth(quiet))}`);
    assert.ok(veth(busy).tx > 1e6, JSON.stringify(veth(busy)));
    assert.ok(veth(after).tx < veth(busy).tx / 4, `después: ${JSON.stringify(veth(after))}`);

    const chartInk = await page.evaluate(() => {
      const c = document.getElementById('netchart');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let ink = 0;
      for (let k = 3; k < d.length; k += 4) ink += d[k] > 0 ? 1 : 0;
      return ink;
    });
    assert.ok(chartInk > 50, `gráfico: ${chartInk} píxeles`);
    await page.evaluate(() => window.tech.watchNet(false));
  });

  test('figures come once a second', async () => {
    const gaps = await page.evaluate(async () => {
      const at = [];
      const n0 = window.tech.net.length;
      window.tech.watchNet(true);
      while (at.length < 4) {
        await new Promise((r) => setTimeout(r, 50));
        while (window.tech.net.length > n0 + at.length) at.push(performance.now());
      }
      window.tech.watchNet(false);
      return at.slice(1).map((t, k) => t - at[k]);
    });
    for (const g of gaps) assert.ok(g > 700 && g < 1400, `intervalos ${gaps}`);
  });
});
