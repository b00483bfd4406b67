// A STUN binding responder (RFC 5389) on UDP: answers a Binding request with the sender's
// address, or with the address the operator chose, as XOR-MAPPED-ADDRESS plus FINGERPRINT.
import dgram from 'node:dgram';
import net from 'node:net';

const MAGIC = 0x2112a442;

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function attr(type, value) {
  const pad = (4 - (value.length % 4)) % 4;
  const b = Buffer.alloc(4 + value.length + pad);
  b.writeUInt16BE(type, 0);
  b.writeUInt16BE(value.length, 2);
  value.copy(b, 4);
  return b;
}

function xorMapped(ip, port) {
  const v = Buffer.alloc(8);
  v.writeUInt8(0, 0);
  v.writeUInt8(1, 1); // IPv4
  v.writeUInt16BE(port ^ (MAGIC >>> 16), 2);
  const parts = ip.split('.').map(Number);
  const addr = ((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]) >>> 0;
  v.writeUInt32BE((addr ^ MAGIC) >>> 0, 4);
  return attr(0x0020, v);
}

// Returns the answer to a Binding request, or null for anything else.
export function answerBinding(req, ip, port) {
  if (req.length < 20 || req.readUInt16BE(0) !== 0x0001 || req.readUInt32BE(4) !== MAGIC) return null;
  const mapped = xorMapped(ip, port);
  const header = Buffer.alloc(20);
  header.writeUInt16BE(0x0101, 0);
  header.writeUInt32BE(MAGIC, 4);
  req.copy(header, 8, 8, 20);
  // Length counts the FINGERPRINT attribute (8 bytes) that follows.
  header.writeUInt16BE(mapped.length + 8, 2);
  const body = Buffer.concat([header, mapped]);
  const fp = Buffer.alloc(4);
  fp.writeUInt32BE((crc32(body) ^ 0x5354554e) >>> 0, 0);
  return Buffer.concat([body, attr(0x8028, fp)]);
}

export function startStun({ state, host }) {
  return new Promise((resolve, reject) => {
    const sock = dgram.createSocket(net.isIPv6(host) ? 'udp6' : 'udp4');
    sock.on('message', (msg, rinfo) => {
      state.stunRequests = (state.stunRequests ?? 0) + 1;
      if (state.stunSilent) return;
      const ip = state.stunAddress || rinfo.address;
      if (!net.isIPv4(ip)) return;
      const out = answerBinding(msg, ip, rinfo.port);
      if (out) sock.send(out, rinfo.port, rinfo.address);
    });
    sock.once('error', reject);
    sock.bind(0, host, () => resolve(sock));
  });
}
