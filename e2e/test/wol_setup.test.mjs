// The console orders "wol-setup" from the real service. Inside the test's network namespace the
// only interfaces up are the loopback and a veth pair, neither a physical card, so the service
// answers with the summary for a computer without one.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { startDevconsole } from '../lib/devconsole.mjs';
import { ADDR } from '../lib/netns.mjs';
import { haveService, SERVICE_EXE, startService } from '../lib/service.mjs';
import { whyNot } from '../lib/skip.mjs';
import { waitUntil } from '../lib/util.mjs';

const skip = whyNot() || (!haveService() && `falta ${SERVICE_EXE}: compila antes build/linux`);

describe('Wake-on-LAN preparation by the real service', { skip }, () => {
  let dc;
  let service;
  before(async () => {
    const key = `e2e-${randomBytes(6).toString('hex')}`;
    dc = await startDevconsole({ host: ADDR, deployKeys: [key] });
    service = await startService(dc, key);
  });
  after(async () => {
    await service?.stop();
    await dc?.stop();
  });

  test('"wol-setup" is answered with the summary of this computer', async () => {
    await dc.operator('POST', `/devices/${service.deviceId}/send`, { type: 'wol-setup', id: 'w-1' });
    const reply = await waitUntil(
      async () => (await dc.operator('GET', `/devices/${service.deviceId}`)).messages.find((m) => m.type === 'wol-setup-status' && m.id === 'w-1'),
      { ms: 15000, what: '"wol-setup-status"' },
    ).catch((err) => {
      err.message += `\n${service.logs()}`;
      throw err;
    });
    assert.equal(reply.status, 'ok', JSON.stringify(reply));
    const lines = reply.detail.split('\n');
    assert.equal(lines[0], 'No hay ninguna tarjeta de red física conectada.');
    assert.equal(lines.length, 3, reply.detail);
    assert.match(lines[2], /Falta, además, que la BIOS\/UEFI tenga activado Wake-on-LAN\.$/);
  });
});
