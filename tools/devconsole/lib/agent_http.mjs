// The agent's HTTPS endpoints: enrolment, unenrolment, update download, health, feedback.
import { parseJson, readBody, sendJson, sendText } from './http_util.mjs';

export function installAgentHttp({ router, state }) {
  // Records the request and answers an operator override when one is waiting.
  const wrap = (handler) => async (req, res, ctx) => {
    const body = await readBody(req);
    state.requests.push({
      method: req.method,
      path: ctx.url.pathname,
      headers: req.headers,
      body: body.toString('utf8'),
    });
    const o = state.takeOverride(req.method, ctx.url.pathname);
    if (o) {
      const payload = Buffer.from(o.body ?? '');
      res.writeHead(o.status ?? 200, { 'Content-Length': payload.length, ...(o.headers ?? {}) });
      res.end(payload);
      return;
    }
    await handler(req, res, { ...ctx, body });
  };

  router.add('POST', '/api/v1/agent/enroll', wrap(async (req, res, { body }) => {
    const r = parseJson(body);
    if (!r || typeof r !== 'object') return sendJson(res, 400, { error: 'petición no válida' });
    if (r.deployKey) {
      if (!state.deployKeys.includes(r.deployKey)) {
        return sendJson(res, 403, { error: 'clave de despliegue no válida' });
      }
    } else {
      const acct = state.accounts.find((a) => a.email === r.email);
      if (!acct || acct.password !== r.password) {
        return sendJson(res, 401, { error: 'correo o contraseña incorrectos' });
      }
      if (acct.code && acct.code !== r.code) {
        return sendJson(res, 401, { error: 'código de verificación incorrecto' });
      }
    }
    const dev = state.addDevice({
      name: r.name || r.hostname || 'equipo',
      hostname: r.hostname ?? '',
      shared: !!r.shared,
    });
    dev.enrollment = r;
    sendJson(res, 201, { deviceId: dev.deviceId, secret: dev.secret, name: dev.name });
  }));

  router.add('POST', '/api/v1/agent/unenroll', wrap(async (req, res, { body }) => {
    const r = parseJson(body) ?? {};
    const dev = state.authenticate(r.deviceId, r.secret);
    if (!dev) return sendJson(res, 404, { error: 'equipo desconocido' });
    state.devices.delete(dev.deviceId);
    dev.socket?.close(4001, 'equipo no autorizado');
    sendJson(res, 200, { ok: true });
  }));

  router.add('GET', '/api/v1/agent/update', wrap(async (req, res) => {
    const dev = state.authenticate(req.headers['x-tolvo-device'], req.headers['x-tolvo-secret']);
    if (!dev) return sendJson(res, 403, { error: 'equipo no autorizado' });
    if (!state.update) return sendJson(res, 404, { error: 'no hay ninguna actualización' });
    res.writeHead(200, {
      'Content-Type': 'application/octet-stream',
      'Content-Length': state.update.size,
      'X-Tolvo-Sha256': state.update.sha256,
    });
    res.end(state.update.content);
  }));

  router.add('GET', '/health', wrap(async (req, res) => {
    sendText(res, state.healthStatus, state.healthStatus === 200 ? 'ok' : 'no disponible');
  }));

  router.add('POST', '/api/v1/feedback', wrap(async (req, res, { body }) => {
    const r = parseJson(body);
    if (!r) return sendJson(res, 400, { error: 'petición no válida' });
    state.feedback.push(r);
    sendJson(res, 200, { ok: true });
  }));
}
