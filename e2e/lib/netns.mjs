// The private network the suite runs in (made by src/webrtc/netns-run): lo plus a veth pair
// with two addresses of 10.213.0.0/24 and a default route over it, all inside the namespace.
import { execFileSync } from 'node:child_process';

export const ADDR = '10.213.0.1';
export const ADDR_PEER = '10.213.0.2';

export const inPrivateNetwork = () => process.env.TOLVO_NETNS === '1';

// The veth pair's IPv6 link-local addresses stay "tentative" for a second or two after the
// namespace is made; when they settle, Chromium sees a network change and aborts what it was
// loading (net::ERR_NETWORK_CHANGED). Starting after that keeps the first test clean.
export async function settleNetwork(ms = 10000) {
  if (!inPrivateNetwork()) return;
  const end = Date.now() + ms;
  while (execFileSync('ip', ['-6', 'addr', 'show', 'tentative'], { encoding: 'utf8' }).trim() !== '') {
    if (Date.now() > end) throw new Error('las direcciones IPv6 de la red privada no se asientan');
    await new Promise((r) => setTimeout(r, 100));
  }
}
