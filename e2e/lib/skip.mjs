// Why a browser test cannot run here, or false: the reason is what `node --test` prints.
import { haveDriver } from './agent.mjs';
import { haveChromium } from './browser.mjs';
import { inPrivateNetwork } from './netns.mjs';
import { haveTurn } from './turn.mjs';
import { haveXvfb } from './xvfb.mjs';

export function whyNot({ agent = false, turn = false, xvfb = false } = {}) {
  if (!inPrivateNetwork()) return 'fuera de una red privada: ejecuta `npm test` en e2e/ como root';
  if (!haveChromium()) return 'falta /usr/bin/chromium (scripts/setup lo instala)';
  if (agent && !haveDriver()) return 'falta tolvo-session-driver: compila antes build/linux';
  if (turn && !haveTurn()) return 'falta turnserver (coturn)';
  if (xvfb && !haveXvfb()) return 'falta Xvfb';
  return false;
}
