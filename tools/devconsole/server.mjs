#!/usr/bin/env node
// Dev console: a small console server for tests and the demo.
//
//   node server.mjs [--port 0] [--host 127.0.0.1] [--settings file.json]
//                   [--cert-out cert.pem] [--key-out key.pem] [--cert-in cert.pem --key-in key.pem]
//                   [--ice-servers JSON] [--exit-on-stdin-end]
//
// The first line on stdout is JSON with the chosen ports:
//   {"https":P,"operator":O,"stun":S,"host":"127.0.0.1"}
// HTTPS and WSS share port P on --host; the operator API is plain HTTP on 127.0.0.1:O; the
// STUN responder is UDP on --host:S; the technician's page is https://--host:P/tech/. Features live in lib/*.mjs, each installed on the shared
// router and upgrade table, so later features (signalling, technician page) are new modules.
import { readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { parseArgs } from 'node:util';

import { installAgentHttp } from './lib/agent_http.mjs';
import { installAgentChannel } from './lib/agent_ws.mjs';
import { makeCertificate } from './lib/cert.mjs';
import { Router, sendJson } from './lib/http_util.mjs';
import { installOperator } from './lib/operator.mjs';
import { installSignal } from './lib/signal.mjs';
import { installSignalOperator } from './lib/signal_operator.mjs';
import { State } from './lib/state.mjs';
import { startStun } from './lib/stun.mjs';
import { installTechPage } from './lib/tech_page.mjs';

const { values: opts } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    host: { type: 'string', default: '127.0.0.1' },
    settings: { type: 'string' },
    'cert-out': { type: 'string' },
    'key-out': { type: 'string' },
    'cert-in': { type: 'string' },
    'key-in': { type: 'string' },
    'ice-servers': { type: 'string' },
    'exit-on-stdin-end': { type: 'boolean', default: false },
  },
});

const settings = opts.settings ? JSON.parse(readFileSync(opts.settings, 'utf8')) : {};
const state = new State(settings);
// ICE servers handed out in "welcome": this list, else the console's own STUN responder.
if (opts['ice-servers']) {
  try {
    state.iceOverride = JSON.parse(opts['ice-servers']);
    if (!Array.isArray(state.iceOverride)) throw new Error('no es una lista');
  } catch (err) {
    process.stderr.write(`devconsole: --ice-servers no válido: ${err.message}\n`);
    process.exit(2);
  }
}

const tls =
  opts['cert-in'] && opts['key-in']
    ? { cert: readFileSync(opts['cert-in']), key: readFileSync(opts['key-in']) }
    : makeCertificate(opts.host);
if (opts['cert-out']) writeFileSync(opts['cert-out'], tls.cert);
if (opts['key-out']) writeFileSync(opts['key-out'], tls.key, { mode: 0o600 });

// Console side: routes and WebSocket upgrades by path.
const router = new Router();
const wsRoutes = new Map();
const ctx = { router, wsRoutes, state };
installAgentHttp(ctx);
installAgentChannel(ctx);
const sessions = installSignal(ctx);
installTechPage(ctx);

const handle = (r) => async (req, res) => {
  try {
    const url = new URL(req.url, 'https://devconsole');
    if (!(await r.dispatch(req, res, url))) sendJson(res, 404, { error: 'no encontrado' });
  } catch (err) {
    if (!res.headersSent) sendJson(res, 500, { error: String(err?.message ?? err) });
    else res.destroy();
  }
};

const console_ = https.createServer({ ...tls, minVersion: 'TLSv1.2' }, handle(router));
console_.on('upgrade', (req, socket, head) => {
  const path = new URL(req.url, 'https://devconsole').pathname;
  const route = wsRoutes.get(path);
  if (!route) {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  route(req, socket, head);
});
console_.on('clientError', (err, socket) => socket.destroy());

const operatorRouter = new Router();
installOperator({ router: operatorRouter, state });
installSignalOperator({ router: operatorRouter, state, sessions });
const operator = http.createServer(handle(operatorRouter));

const listen = (server, port, host) =>
  new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(Number(port), host, () => resolve(server.address().port));
  });

try {
  const httpsPort = await listen(console_, opts.port, opts.host);
  const operatorPort = await listen(operator, 0, '127.0.0.1');
  const stun = await startStun({ state, host: opts.host });
  const hostInUrl = opts.host.includes(':') ? `[${opts.host}]` : opts.host;
  state.iceDefault = [{ urls: [`stun:${hostInUrl}:${stun.address().port}`] }];
  state.consoleBase = `https://${hostInUrl}:${httpsPort}`;
  process.stdout.write(
    JSON.stringify({ https: httpsPort, operator: operatorPort, stun: stun.address().port, host: opts.host }) +
      '\n',
  );
} catch (err) {
  process.stderr.write(`devconsole: ${err.message}\n`);
  process.exit(1);
}

const stop = () => process.exit(0);
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
// A test fixture keeps our stdin open; when it goes away, so do we.
if (opts['exit-on-stdin-end']) {
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}
