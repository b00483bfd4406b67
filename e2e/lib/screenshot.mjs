// Joins a technician page in headless Chromium, waits for the first screen frames and saves a
// picture of the page: used by scripts/demo --screenshot.
//   node e2e/lib/screenshot.mjs URL FILE [SECONDS]
import { launchBrowser } from './browser.mjs';

const [url, file, seconds = '6'] = process.argv.slice(2);
if (!url || !file) {
  console.error('uso: screenshot.mjs URL FICHERO [SEGUNDOS]');
  process.exit(2);
}
const browser = await launchBrowser();
try {
  const page = await browser.openTech(url);
  await page.waitForTimeout(Number(seconds) * 1000);
  await page.screenshot({ path: file, fullPage: true });
  if (page.errors.length) console.error(page.errors.join('\n'));
} finally {
  await browser.close();
}
