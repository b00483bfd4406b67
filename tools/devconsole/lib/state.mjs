// Everything the console knows: accounts and deployment keys from the settings file, the
// devices it has enrolled, what each device sent, and the switches the operator API flips.
import { createHash, randomBytes, randomUUID } from 'node:crypto';

export class State {
  constructor(settings = {}) {
    this.accounts = settings.accounts ?? [];
    this.deployKeys = settings.deployKeys ?? [];
    // deviceId -> { deviceId, secret, name, hostname, shared, messages: [], socket, connections }
    this.devices = new Map();
    for (const d of settings.devices ?? []) this.addDevice(d);
    this.healthStatus = settings.healthStatus ?? 200;
    this.answerPings = true;
    // Replies the operator asked for, consumed first: { method, path, status, body, headers, times }
    this.overrides = [];
    // Every HTTP request of the agent side, in order: { method, path, headers, body }.
    this.requests = [];
    this.feedback = [];
    // agent-auth messages that were refused.
    this.rejected = [];
    this.update = null; // { content: Buffer, sha256, size }
    this.stunAddress = settings.stunAddress ?? '';
    // Support sessions known from the start: [{token, sessionId?, techName?, viewOnly?, deviceId?}].
    this.presetSessions = settings.sessions ?? [];
  }

  addDevice({ deviceId, secret, name = '', hostname = '', shared = false }) {
    const dev = {
      deviceId: deviceId ?? randomUUID(),
      secret: secret ?? randomBytes(24).toString('hex'),
      name,
      hostname,
      shared,
      messages: [],
      socket: null,
      connections: 0,
      closes: [],
    };
    this.devices.set(dev.deviceId, dev);
    return dev;
  }

  // The device whose id and secret match, or undefined.
  authenticate(deviceId, secret) {
    const dev = this.devices.get(String(deviceId ?? ''));
    if (!dev || !secret || dev.secret !== secret) return undefined;
    return dev;
  }

  setUpdate(content) {
    const sha256 = createHash('sha256').update(content).digest('hex');
    this.update = { content, sha256, size: content.length };
    return { sha256, size: content.length };
  }

  // Takes the first override for this request, counting down its uses.
  takeOverride(method, path) {
    const i = this.overrides.findIndex(
      (o) => o.path === path && (!o.method || o.method === method),
    );
    if (i < 0) return undefined;
    const o = this.overrides[i];
    if (o.times !== undefined && --o.times <= 0) this.overrides.splice(i, 1);
    return o;
  }

  describeDevice(dev) {
    return {
      deviceId: dev.deviceId,
      name: dev.name,
      hostname: dev.hostname,
      shared: dev.shared,
      connected: dev.socket !== null,
      connections: dev.connections,
      closes: dev.closes,
      messages: dev.messages,
    };
  }
}
