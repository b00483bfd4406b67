// Typing into a test's X display: an X client (xev) that records what it is typed, and a
// technician page in a session with the real agent on that display.
import { spawn, spawnSync } from 'node:child_process';

import { startConsoleAndBrowser } from './techpage.mjs';
import { Output, waitUntil } from './util.mjs';
import { startXvfb } from './xvfb.mjs';

// What xev's key presses typed: the text each KeyPress gave in the client's UTF-8 locale
// (XmbLookupString; modifier keys give nothing, Enter "\r", Tab "\t").
export function typedText(out) {
  let text = '';
  for (const block of out.split(/\n(?=\S)/)) {
    if (!block.startsWith('KeyPress event')) continue;
    const m = /XmbLookupString gives \d+ bytes: (?:\(([0-9a-f ]+)\))?/.exec(block);
    if (m?.[1]) text += Buffer.from(m[1].replace(/ /g, ''), 'hex').toString('utf8');
  }
  return text;
}

// xev's window at 300x200+200+100 on the Xvfb `x`, shown; its output in `keys.text`. With no
// window manager the keyboard goes to the window under the pointer.
export async function startXev(x) {
  const proc = spawn('stdbuf', ['-oL', 'xev', '-event', 'keyboard', '-geometry', '300x200+200+100'], {
    env: { ...x.env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const keys = new Output(proc.stdout);
  try {
    await waitUntil(() => spawnSync('xwininfo', ['-name', 'Event Tester'], { env: x.env }).status === 0, { ms: 5000, what: 'la ventana de xev' });
  } catch (err) {
    proc.kill('SIGTERM');
    throw err;
  }
  return { proc, keys, stop: () => proc.kill('SIGTERM') };
}

// A console, a browser, the real agent on the Xvfb `x` and the technician's page at `view`
// ("640x400"), once the page has the agent's hello. What started is stopped again when a later
// step fails.
export async function startTechSession(x, view) {
  const rig = await startConsoleAndBrowser();
  try {
    const { agent, page } = await rig.openSession(x.display, view);
    await page.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 });
    return { dc: rig.dc, browser: rig.browser, agent, page, stop: rig.stop };
  } catch (err) {
    await rig.stop();
    throw err;
  }
}

// An Xvfb display of `width` x `height` filled with a dark blue, xev on it and the technician's
// page at the display's size in a session with the real agent there: `x`, `keys` (xev's output),
// `agent` and `page`. `stop` ends them in reverse order; what started is stopped again when a
// later step fails.
export async function startTypingSession(width, height) {
  const x = await startXvfb({ width, height });
  let xev;
  try {
    x.fill('#203040');
    xev = await startXev(x);
    const tech = await startTechSession(x, `${width}x${height}`);
    return {
      x,
      keys: xev.keys,
      agent: tech.agent,
      page: tech.page,
      async stop() {
        xev.stop();
        await tech.stop();
        await x.stop();
      },
    };
  } catch (err) {
    xev?.stop();
    await x.stop();
    throw err;
  }
}
