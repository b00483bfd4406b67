// Debian's Chromium driven by playwright-core: a fresh profile per launch, no traffic of its own
// (no updates, sync or background requests), loopback and private addresses offered to WebRTC
// as plain host candidates.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { settleNetwork } from './netns.mjs';

export const CHROMIUM = process.env.TOLVO_CHROMIUM ?? '/usr/bin/chromium';

export const CHROMIUM_FLAGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

export const haveChromium = () => existsSync(CHROMIUM);

// `initScript`: code run in every page before its own scripts.
export async function launchBrowser({ viewport = { width: 1280, height: 800 }, initScript } = {}) {
  await settleNetwork();
  const profile = mkdtempSync(join(tmpdir(), 'tolvo-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    // The dev console's certificate is made fresh at every start.
    ignoreHTTPSErrors: true,
    viewport,
  });
  if (initScript) await context.addInitScript({ content: initScript });
  return {
    context,
    // A technician page joined with `url`; console errors of the page are kept.
    async openTech(url) {
      const page = await context.newPage();
      page.errors = [];
      page.on('pageerror', (e) => page.errors.push(String(e)));
      await page.goto(url);
      return page;
    },
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
