// The dev console on the test network and a browser for the technician's pages: what most tests
// of the real agent start from.
import { launchBrowser } from './browser.mjs';
import { startDevconsole } from './devconsole.mjs';
import { ADDR } from './netns.mjs';

// `stop` closes the browser, then the console; when the browser does not start, the console is
// stopped again before the error goes on.
export async function startConsoleAndBrowser() {
  const dc = await startDevconsole({ host: ADDR });
  let browser;
  try {
    browser = await launchBrowser();
  } catch (err) {
    await dc.stop();
    throw err;
  }
  return {
    dc,
    browser,
    async stop() {
      await browser.close();
      await dc.stop();
    },
  };
}
