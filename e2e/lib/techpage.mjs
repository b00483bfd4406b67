// The dev console on the test network and a browser for the technician's pages: what most tests
// of the real agent start from.
import { startAgent } from './agent.mjs';
import { launchBrowser } from './browser.mjs';
import { startDevconsole } from './devconsole.mjs';
import { ADDR } from './netns.mjs';

// `openSession(display, view)` makes a session, starts the real agent for it on the X display
// and opens the technician's page at `view` ("640x400"). `stop` stops the agents it started,
// then closes the browser, then the console; when the browser does not start, the console is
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
  const agents = [];
  return {
    dc,
    browser,
    async openSession(display, view) {
      const s = await dc.newSession();
      const agent = startAgent(dc, s.token, { display });
      agents.push(agent);
      const page = await browser.openTech(dc.pageUrl(s.token, { view }));
      return { s, agent, page };
    },
    async stop() {
      for (const a of agents) await a.stop();
      await browser.close();
      await dc.stop();
    },
  };
}
