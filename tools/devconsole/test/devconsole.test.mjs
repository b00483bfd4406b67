// Checks of the dev console's own pieces that the C++ tests do not reach: the STUN answer,
// feedback recording and request overrides. Run with: node --test tools/devconsole/test
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import { once } from 'node:events';
import { mkdtempSync, readFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { answerBinding } from '../lib/stun.mjs';

const here = dirname(fileURLToPath(import.meta.url));
let proc;
let info;
let ca;

before(async () => {
  const certOut = join(mkdtempSync(join(tmpdir(), 'devconsole-test-')), 'cert.pem');
  proc = spawn(process.execPath, [join(here, '..', 'server.mjs'), '--port', '0', '--cert-out', certOut], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const [chunk] = await once(proc.stdout, 'data');
  info = JSON.parse(chunk.toString().split('\n')[0]);
  ca = readFileSync(certOut);
});

after(() => proc.kill());

const operator = async (method, path, body) => {
  const res = await fetch(`http://127.0.0.1:${info.operator}${path}`, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
};

const console_ = (method, path, body) =>
  new Promise((resolve, reject) => {
    const req = https.request(
      { host: '127.0.0.1', port: info.https, method, path, ca },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });

test('STUN binding answer carries the XOR-mapped address and a valid fingerprint', () => {
  const req = Buffer.alloc(20);
  req.writeUInt16BE(0x0001, 0);
  req.writeUInt32BE(0x2112a442, 4);
  req.write('abcdefghijkl', 8);
  const out = answerBinding(req, '203.0.113.9', 40000);
  assert.equal(out.readUInt16BE(0), 0x0101);
  assert.equal(out.readUInt16BE(2), out.length - 20);
  assert.equal(out.subarray(8, 20).toString(), 'abcdefghijkl');
  assert.equal(out.readUInt16BE(20), 0x0020);
  assert.equal(out.readUInt16BE(26) ^ 0x2112, 40000);
  const ip = (out.readUInt32BE(28) ^ 0x2112a442) >>> 0;
  assert.equal([ip >>> 24, (ip >>> 16) & 255, (ip >>> 8) & 255, ip & 255].join('.'), '203.0.113.9');
  assert.equal(out.readUInt16BE(32), 0x8028);
  // FINGERPRINT: CRC-32 of everything before it, XOR 0x5354554e (bitwise CRC, not the table).
  let c = 0xffffffff;
  for (const b of out.subarray(0, 32)) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  }
  assert.equal(out.readUInt32BE(36), ((c ^ 0xffffffff) ^ 0x5354554e) >>> 0);
  assert.equal(answerBinding(Buffer.alloc(20), '1.2.3.4', 1), null, 'not a binding request');
});

test('STUN responder answers on UDP with the operator-chosen address', async () => {
  await operator('POST', '/stun', { address: '198.51.100.4' });
  const sock = dgram.createSocket('udp4');
  const req = Buffer.alloc(20);
  req.writeUInt16BE(0x0001, 0);
  req.writeUInt32BE(0x2112a442, 4);
  sock.send(req, info.stun, '127.0.0.1');
  const [msg] = await once(sock, 'message');
  sock.close();
  const ip = (msg.readUInt32BE(28) ^ 0x2112a442) >>> 0;
  assert.equal(ip >>> 24, 198);
  assert.equal((await operator('GET', '/stun')).requests, 1);
});

test('feedback is recorded and overrides answer once', async () => {
  let r = await console_('POST', '/api/v1/feedback', JSON.stringify({ rating: 5 }));
  assert.equal(r.status, 200);
  assert.deepEqual(await operator('GET', '/feedback'), [{ rating: 5 }]);
  await operator('POST', '/overrides', { path: '/health', status: 418, body: 'té', times: 1 });
  r = await console_('GET', '/health');
  assert.equal(r.status, 418);
  assert.equal(r.body, 'té');
  r = await console_('GET', '/health');
  assert.equal(r.status, 200);
});
