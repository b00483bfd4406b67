// The private network the suite runs in (made by src/webrtc/netns-run): lo plus a veth pair
// with two addresses of 10.213.0.0/24 and a default route over it, all inside the namespace.
export const ADDR = '10.213.0.1';
export const ADDR_PEER = '10.213.0.2';

export const inPrivateNetwork = () => process.env.TOLVO_NETNS === '1';

// Test option that skips WebRTC tests run outside the namespace (node --test on its own).
export const needsNetns = () =>
  inPrivateNetwork() ? {} : { skip: 'fuera de una red privada: ejecuta `npm test` como root' };
