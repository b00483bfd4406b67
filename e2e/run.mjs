#!/usr/bin/env node
// `npm test`: the whole end-to-end suite inside a private
// network namespace made by src/webrtc/netns-run, so that no packet of the browser, the agent or
// the servers leaves the machine. Making the namespace needs root; without it the suite is skipped.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const netnsRun = join(here, '..', 'src', 'webrtc', 'netns-run');

if (process.getuid() !== 0) {
  console.log('e2e: omitido: hace falta root para crear la red privada de las pruebas (unshare -n)');
  process.exit(0);
}
for (const tool of ['/usr/bin/chromium', netnsRun]) {
  if (!existsSync(tool)) {
    console.error(`e2e: falta ${tool} (scripts/setup instala lo necesario)`);
    process.exit(1);
  }
}

const files = (dir) =>
  readdirSync(dir)
    .filter((f) => f.endsWith('.test.mjs'))
    .sort()
    .map((f) => join(dir, f));
const tests = files(join(here, 'test'));

// One file at a time: each starts its own browser, consoles and agents.
const r = spawnSync(netnsRun, [process.execPath, '--test', '--test-concurrency=1', ...tests], {
  stdio: 'inherit',
  cwd: here,
});
process.exit(r.status ?? 1);
