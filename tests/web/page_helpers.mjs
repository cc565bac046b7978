// What the page's tests share: their work folder, sample images, a page on the stand-ins
// with its device and bridge, the report they expect of an update, and reading the page's
// report and its line about the chosen file.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startBridge } from './bridge.mjs';
import { openPage } from './browser.mjs';
import { controlFrame, crc16 } from './frames.mjs';
import { buildDir, repoRoot, startDevice } from './processes.mjs';

// ---- the work folder ----------------------------------------------------------------

// A test file's own folder under the system's temporary one, `otaflash-<name>-...`.
export const makeWork = (name) => mkdtempSync(path.join(tmpdir(), `otaflash-${name}-`));

// Closes the test file's browser and removes its work folder (either may never have been
// made, when an earlier step of `before` failed).
export async function closeWork(browser, work) {
  await browser?.close();
  if (work) rmSync(work, { recursive: true, force: true });
}

// A folder `name` in `work` with a sample application image of `size` bytes (65,632 or
// more, a multiple of 16) as app.bin.
export function appFolder(work, name, size) {
  const dir = path.join(work, name);
  mkdirSync(dir, { recursive: true });
  execFileSync(path.join(repoRoot, 'scripts/make-sample-image.py'), [String(size), path.join(dir, 'app.bin')]);
  return dir;
}

// ---- a page on the stand-ins --------------------------------------------------------

// A device without a MIDI side that restarts as the real one does once its firmware is
// activated (its line hangs up), and comes back in its update mode.
export const restartArgs = ['--restart-at-activation', '1000'];

// A simulated device started with `deviceArgs` (none when they are null: no port at all),
// a bridge that serves `site` and lists `otherPorts` before the device's port, and a page
// of `browser` with the stand-ins' `settings`; their files go to `work`, named after
// `name`. `beforeLoad(page)` runs before the page is loaded, `query` (?lang=ja) is added
// to its address and `contextOptions` to its browser context's. The device restarts when its
// firmware is activated, and is back in its update mode a second later, unless `restarts`
// is false.
export async function setUpPage(browser, work, name, { deviceArgs = [], restarts = true, settings, otherPorts = [], site, query = '', contextOptions, beforeLoad } = {}) {
  const portFile = path.join(work, `${name}-ports`);
  const saveDir = path.join(work, `${name}-saved`);
  mkdirSync(saveDir, { recursive: true });
  const args = restarts && deviceArgs ? [...restartArgs, ...deviceArgs] : deviceArgs;
  const device = deviceArgs === null ? null : await startDevice({ portFile, saveDir, args });
  if (device === null) writeFileSync(portFile, '');
  const bridge = await startBridge({ site, portFile, buildDir, otherPorts });
  const page = await openPage(browser, bridge, settings, `/index.html${query}`, beforeLoad, contextOptions);
  return {
    portFile,
    saveDir,
    device,
    bridge,
    page,
    async tearDown() {
      await page.context().close();
      await bridge.close();
      await device?.stop();
    },
  };
}

// ---- the report ---------------------------------------------------------------------

// The lines of one image's update, from its crc line on, as the console prints them
// (durations left out).
export function updateBlock(image, fileId) {
  const activate = Buffer.from(controlFrame(0x05, [fileId])).toString('hex');
  return [
    `crc ${crc16(image).toString(16).toUpperCase()}`,
    `MD5 ${createHash('md5').update(image).digest('hex').toUpperCase()}`,
    'Device res correct',
    'Wipe flash',
    'Wipe time',
    'Update time',
    'App active',
    `App active ${activate}`,
  ];
}

// The report of mode u on a device that is in its update mode already, durations left out.
export const updateReport = (image) => [
  'Ver 1.8',
  `Found app firmware, length ${image.length}`,
  'Device res correct',
  'Fw update',
  ...updateBlock(image, 0),
  'End',
];

// Durations differ from run to run; the lines that carry one keep their text.
export const withoutDurations = (lines) => lines.map((line) => line.replace(/^(Wipe time|Update time) .*$/, '$1'));

// The page's report as lines; every line it shows is whole, line feed included.
export async function reportLines(page) {
  const text = await page.$eval('#report', (element) => element.textContent);
  assert.ok(text === '' || text.endsWith('\n'), `the report's last line ends without a line feed: ${JSON.stringify(text)}`);
  return text.split('\n').slice(0, -1);
}

// ---- the page -----------------------------------------------------------------------

export async function waitForDone(page, timeoutMs = 60_000) {
  await page.waitForFunction(() => document.body.dataset.state === 'done', null, { timeout: timeoutMs });
}

// The core's line about the file (the console's, "./app.bin: ..."), which the page keeps
// for support beside its own words, once the core has checked it.
export async function waitForImageLine(page) {
  await page.waitForFunction(() => /\b(good|bad)\b/.test(document.querySelector('#image-line').className), null, {
    timeout: 60_000,
  });
  return page.$eval('#image-line', (line) => line.dataset.detail);
}

// Chooses a file as app.bin as soon as the page is there (the core may still be loading)
// and returns its checked line.
export async function chooseFile(page, file) {
  await page.setInputFiles('#app-file', file);
  return waitForImageLine(page);
}

// ---- the device's side --------------------------------------------------------------

// The frames the device got, as its log names them, without their times: "set file 0
// length ... crc ...", ...
export const framesOf = (device) => device.frames().map((line) => line.replace(/^\d+ ms /, ''));

// What the page shows a person outside the report for support: every part of the page
// but the report's card, as rendered (hidden parts left out).
export const shownOutsideReport = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('main > *')]
      .filter((element) => !element.querySelector('#report'))
      .map((element) => element.innerText)
      .join('\n'),
  );
