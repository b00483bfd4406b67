// Small helpers shared by the HTTP modules.

export const MAX_BODY = 1 << 20;

// Reads the request body as a Buffer (at most MAX_BODY bytes; more rejects).
export function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error('cuerpo demasiado grande'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// Parses a JSON body; returns undefined when it is not JSON.
export function parseJson(buf) {
  try {
    return JSON.parse(buf.toString('utf8'));
  } catch {
    return undefined;
  }
}

export function sendJson(res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length });
  res.end(body);
}

export function sendText(res, status, text) {
  const body = Buffer.from(text);
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': body.length });
  res.end(body);
}

// A tiny router: exact paths, or paths with ":name" segments.
export class Router {
  constructor() {
    this.routes = [];
  }

  add(method, pattern, handler) {
    const parts = pattern.split('/');
    this.routes.push({ method, parts, handler });
  }

  // Returns true when a route took the request.
  async dispatch(req, res, url) {
    const segs = url.pathname.split('/');
    for (const r of this.routes) {
      if (r.method !== req.method && r.method !== '*') continue;
      if (r.parts.length !== segs.length) continue;
      const params = {};
      let match = true;
      for (let i = 0; i < segs.length; i++) {
        if (r.parts[i].startsWith(':')) params[r.parts[i].slice(1)] = decodeURIComponent(segs[i]);
        else if (r.parts[i] !== segs[i]) {
          match = false;
          break;
        }
      }
      if (!match) continue;
      await r.handler(req, res, { url, params });
      return true;
    }
    return false;
  }
}
