// The technician's web page: static files of web/, served under /tech/ on the console port so
// that the page and the signalling WebSocket share one origin.
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB = join(dirname(fileURLToPath(import.meta.url)), '..', 'web');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

export function installTechPage({ router }) {
  router.add('GET', '/tech/:file', async (req, res, { params }) => {
    const file = params.file || 'index.html';
    const ext = file.slice(file.lastIndexOf('.'));
    // Only plain names of web/ itself: no folders, no dot files.
    if (!/^[a-z0-9_-]+\.[a-z]+$/.test(file) || !TYPES[ext]) {
      res.writeHead(404).end();
      return;
    }
    let body;
    try {
      body = await readFile(join(WEB, file));
    } catch {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[ext], 'Content-Length': body.length, 'Cache-Control': 'no-store' });
    res.end(body);
  });
  router.add('GET', '/', async (req, res) => {
    res.writeHead(302, { Location: '/tech/' }).end();
  });
}
