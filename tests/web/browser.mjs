// Headless Chromium (Debian's chromium, no browser download) with the stand-ins in
// place of navigator.serial and navigator.requestMIDIAccess.

import { readFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { repoRoot } from './processes.mjs';

export const standInsPath = path.join(repoRoot, 'tests/web/standins.js');
const standIns = readFileSync(standInsPath, 'utf8');

// `args`: more of Chromium's switches (--host-resolver-rules, say).
export function launchBrowser(args = []) {
  return chromium.launch({
    executablePath: process.env.OTAFLASH_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    // No GPU, and none of the browser's own traffic: this machine reaches no network.
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', ...args],
  });
}

// A page whose scripts meet the stand-ins, set up as `settings` say (see standins.js),
// talking to `bridge`. `beforeLoad(page)` runs before the page is loaded (to route its
// requests, say). `contextOptions` add to the browser context's (its `locale`, say).
export async function openPage(browser, bridge, settings = {}, pagePath = '/index.html', beforeLoad = async () => {}, contextOptions = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 820 }, ...contextOptions });
  const page = await context.newPage();
  await beforeLoad(page);
  const all = { bridge: bridge.webSocket, ...settings };
  // Named, so that a CPU profile tells the stand-ins' time from the page's.
  await page.addInitScript(`globalThis.otaflashStandIns = ${JSON.stringify(all)};\n${standIns}\n//# sourceURL=standins.js`);
  // The page loads a dozen modules and its words: on a busy machine that takes a while.
  await page.goto(bridge.url + pagePath, { timeout: 60_000 });
  return page;
}
