// The operator API, plain HTTP on loopback: what tests use to look at devices and to make the
// console misbehave on purpose.
import { readFile } from 'node:fs/promises';

import { parseJson, readBody, sendJson } from './http_util.mjs';

export function installOperator({ router, state }) {
  const device = (res, id) => {
    const dev = state.devices.get(id);
    if (!dev) sendJson(res, 404, { error: 'equipo desconocido' });
    return dev;
  };
  const jsonBody = async (req) => parseJson(await readBody(req)) ?? {};

  router.add('GET', '/devices', async (req, res) => {
    sendJson(res, 200, [...state.devices.values()].map((d) => state.describeDevice(d)));
  });
  router.add('POST', '/devices', async (req, res) => {
    const dev = state.addDevice(await jsonBody(req));
    sendJson(res, 201, { deviceId: dev.deviceId, secret: dev.secret, name: dev.name });
  });
  router.add('GET', '/devices/:id', async (req, res, { params }) => {
    const dev = device(res, params.id);
    if (dev) sendJson(res, 200, state.describeDevice(dev));
  });
  router.add('DELETE', '/devices/:id', async (req, res, { params }) => {
    const dev = device(res, params.id);
    if (!dev) return;
    state.devices.delete(dev.deviceId);
    sendJson(res, 200, { ok: true });
  });
  // Members merged into every later "welcome" of this device (uninstallPw, server, ...).
  router.add('POST', '/devices/:id/welcome', async (req, res, { params }) => {
    const dev = device(res, params.id);
    if (!dev) return;
    dev.welcome = await jsonBody(req);
    sendJson(res, 200, { ok: true });
  });
  // Sends the body as one text frame, exactly as received.
  router.add('POST', '/devices/:id/send', async (req, res, { params }) => {
    const dev = device(res, params.id);
    if (!dev) return;
    const body = await readBody(req);
    if (!dev.socket) return sendJson(res, 409, { error: 'el equipo no está conectado' });
    dev.socket.send(body.toString('utf8'));
    sendJson(res, 200, { ok: true });
  });
  router.add('POST', '/devices/:id/close', async (req, res, { params }) => {
    const dev = device(res, params.id);
    if (!dev) return;
    const { code = 1000, reason = '' } = await jsonBody(req);
    if (!dev.socket) return sendJson(res, 409, { error: 'el equipo no está conectado' });
    dev.socket.close(code, reason);
    sendJson(res, 200, { ok: true });
  });
  // Stops reading the device's connection (its writes then back up), or reads again.
  router.add('POST', '/devices/:id/pause', async (req, res, { params }) => {
    const dev = device(res, params.id);
    if (!dev) return;
    if (!dev.socket) return sendJson(res, 409, { error: 'el equipo no está conectado' });
    // ws has no public call for this; its socket is the TLS stream underneath.
    dev.socket._socket.pause();
    sendJson(res, 200, { ok: true });
  });
  router.add('POST', '/devices/:id/terminate', async (req, res, { params }) => {
    const dev = device(res, params.id);
    if (!dev) return;
    dev.socket?.terminate();
    sendJson(res, 200, { ok: true });
  });

  router.add('POST', '/pings', async (req, res) => {
    state.answerPings = (await jsonBody(req)).answer !== false;
    sendJson(res, 200, { answer: state.answerPings });
  });
  router.add('POST', '/health', async (req, res) => {
    state.healthStatus = Number((await jsonBody(req)).status ?? 200);
    sendJson(res, 200, { status: state.healthStatus });
  });
  router.add('POST', '/overrides', async (req, res) => {
    state.overrides.push(await jsonBody(req));
    sendJson(res, 200, { ok: true });
  });
  router.add('DELETE', '/overrides', async (req, res) => {
    state.overrides = [];
    sendJson(res, 200, { ok: true });
  });
  // The file served by the update endpoint: {"base64": "..."}, {"text": "..."} or, for a whole
  // program too large for a request body, {"path": "<file on this machine>"}.
  router.add('POST', '/update', async (req, res) => {
    const b = await jsonBody(req);
    let content;
    if (b.path !== undefined) {
      try {
        content = await readFile(String(b.path));
      } catch (err) {
        return sendJson(res, 400, { error: `no se puede leer ${b.path}: ${err.message}` });
      }
    } else {
      content = b.base64 !== undefined ? Buffer.from(b.base64, 'base64') : Buffer.from(b.text ?? '');
    }
    sendJson(res, 200, state.setUpdate(content));
  });
  router.add('GET', '/requests', async (req, res, { url }) => {
    const path = url.searchParams.get('path');
    sendJson(res, 200, state.requests.filter((r) => !path || r.path === path));
  });
  router.add('DELETE', '/requests', async (req, res) => {
    state.requests = [];
    sendJson(res, 200, { ok: true });
  });
  router.add('GET', '/rejected', async (req, res) => sendJson(res, 200, state.rejected));
  router.add('GET', '/feedback', async (req, res) => sendJson(res, 200, state.feedback));
  // {"address": "203.0.113.9"} answers with that address; {"silent": true} answers nothing.
  router.add('POST', '/stun', async (req, res) => {
    const b = await jsonBody(req);
    if (b.address !== undefined) state.stunAddress = b.address;
    if (b.silent !== undefined) state.stunSilent = !!b.silent;
    sendJson(res, 200, { address: state.stunAddress, silent: !!state.stunSilent });
  });
  router.add('GET', '/stun', async (req, res) =>
    sendJson(res, 200, { requests: state.stunRequests ?? 0 }));
}
