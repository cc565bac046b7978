// The page's runs from start to end, in headless Chromium on the stand-ins: what was
// written leaves the browser before a port closes, a second run sends what the first
// did, and the user's choice of port when no granted port answers.

import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './browser.mjs';
import { crc16 } from './frames.mjs';
import { appFolder, closeWork, framesOf, makeWork, reportLines, setUpPage, updateBlock, withoutDurations } from './page_helpers.mjs';
import { repoRoot, startDevice, waitUntil } from './processes.mjs';

const site = process.env.OTAFLASH_WEB_SITE ?? path.join(repoRoot, 'build-web/site');
const runButtons = ['#run-u', '#run-cu', '#run-bl', '#run-t'];

let work;
let browser;
before(async () => {
  assert.ok(existsSync(path.join(site, 'index.html')), `no page in ${site}: run scripts/web.sh first`);
  work = makeWork('page-runs');
  browser = await launchBrowser();
});
after(() => closeWork(browser, work));

// Clicks a run button (those besides u are under Advanced) on the page of `setup` and waits for the run's end; `during()` runs
// meanwhile. The page notes the time its run ended (window.doneAt), for ordering it with
// the bridge's events.
async function run({ page, bridge }, mode, { during = async () => {}, timeoutMs = 90_000 } = {}) {
  await page.evaluate(() => {
    window.doneAt = null;
    new MutationObserver((_, observer) => {
      if (document.body.dataset.state !== 'done') return;
      window.doneAt = Date.now();
      observer.disconnect();
    }).observe(document.body, { attributes: true, attributeFilter: ['data-state'] });
  });
  if (mode !== 'u') await page.$eval('details.advanced', (details) => (details.open = true));
  await page.click(`#run-${mode}`);
  await during();
  await page.waitForFunction(() => window.doneAt !== null, null, { timeout: timeoutMs }).catch(async (error) => {
    const failures = bridge.events.filter((event) => ['open-failed', 'lost'].includes(event.kind));
    throw new Error(
      `${error.message}\nthe report so far:\n${(await reportLines(page)).join('\n')}\n` +
        failures.map((event) => JSON.stringify(event)).join('\n'),
    );
  });
  return reportLines(page);
}

describe('runs of the page', { concurrency: true }, () => {
  // A page on a bridge whose ports are the simulated device's (granted or not, as
  // `settings` say), after `otherPorts`.
  async function setUp(name, { deviceArgs = [], settings = { granted: ['device'] }, otherPorts = [] } = {}) {
    const setup = await setUpPage(browser, work, name, { deviceArgs, settings, otherPorts, site });
    return { ...setup, devicePath: readFileSync(setup.portFile, 'utf8').split('\n')[0] };
  }

  test('the activate frame reaches the device whole, before the port closes and the page says Done', async () => {
    const file = path.join(appFolder(work, 'drain', 70_000), 'app.bin');
    const image = readFileSync(file);
    // The browser holds what was written for a while before the system takes it.
    const setup = await setUp('drain', { settings: { granted: ['device'], handOverMs: 50 } });
    try {
      const { page, bridge, device, devicePath } = setup;
      await page.setInputFiles('#app-file', file);
      const lines = await run(setup, 'u');
      assert.deepEqual(withoutDurations(lines), [
        'Ver 1.8',
        'Found app firmware, length 70000',
        'Device res correct',
        'Fw update',
        ...updateBlock(image, 0),
        'End',
      ]);
      assert.ok(await waitUntil(() => framesOf(device).includes('activate file 0'), 5000), framesOf(device).join('\n'));
      const last = framesOf(device).slice(-2);
      assert.deepEqual(last, ['data file 0 offset 69632 length 368', 'activate file 0']);

      // Its 24 bytes went to the port, then the device restarted, then the page said Done.
      // The page hears of the restart from whichever comes first: the line's hang-up, or
      // the port leaving the system's list.
      const ofDevice = bridge.events.filter((event) => event.path === devicePath);
      const lastWrite = ofDevice.filter((event) => event.kind === 'write').at(-1);
      const hungUp = ofDevice.find((event) => event.kind === 'lost');
      const gone = bridge.events.find((event) => event.kind === 'ports' && event.at >= lastWrite.at && !event.paths.includes(devicePath));
      assert.equal(lastWrite.bytes, 24);
      assert.ok(hungUp && gone, 'the device did not restart');
      assert.ok(lastWrite.at <= Math.min(hungUp.at, gone.at), 'the device restarted before the activate frame went');
      assert.ok(Math.min(hungUp.at, gone.at) <= (await page.evaluate(() => window.doneAt)), 'the page said Done before the device restarted');
      assert.equal(await page.textContent('#status'), 'Done: the new firmware was sent, and the device is restarting with it.');
    } finally {
      await setup.tearDown();
    }
  });

  test('a second update in the same page sends the same frames as the first', async () => {
    const file = path.join(appFolder(work, 'twice', 70_000), 'app.bin');
    const image = readFileSync(file);
    const setup = await setUp('twice');
    try {
      const { page, device } = setup;
      await page.setInputFiles('#app-file', file);
      const first = await run(setup, 'u');
      assert.ok(await waitUntil(() => framesOf(device).includes('activate file 0'), 5000));
      const firstFrames = framesOf(device);
      const second = await run(setup, 'u');
      assert.ok(await waitUntil(() => framesOf(device).length === 2 * firstFrames.length, 5000), framesOf(device).join('\n'));

      assert.deepEqual(withoutDurations(second), withoutDurations(first));
      const crc = crc16(image).toString(16).toUpperCase().padStart(4, '0');
      // The probe announces the empty image (CRC FFFF), then the update the image itself.
      const expected = [
        'set file 0 length 70000 crc FFFF chunk 1024',
        `set file 0 length 70000 crc ${crc} chunk 1024`,
        'wipe file 0',
        ...Array.from({ length: 68 }, (_, i) => `data file 0 offset ${i * 1024} length 1024`),
        'data file 0 offset 69632 length 368',
        'activate file 0',
      ];
      assert.deepEqual(firstFrames, expected);
      assert.deepEqual(framesOf(device).slice(firstFrames.length), expected);
    } finally {
      await setup.tearDown();
    }
  });

  test('a granted port that stays silent: the chooser is offered, and the device chosen there is updated', async () => {
    const file = path.join(appFolder(work, 'choose', 70_000), 'app.bin');
    const image = readFileSync(file);
    // Another board, granted in an earlier visit, plugged in and silent.
    const otherFile = path.join(work, 'choose-other-ports');
    const other = await startDevice({ portFile: otherFile, args: ['--silent'] });
    const otherPath = readFileSync(otherFile, 'utf8').split('\n')[0];
    const board = { path: otherPath, usbVendorId: 0x2341, usbProductId: 0x0043, device: 'board' };
    const setup = await setUp('choose', { settings: { granted: ['board'] }, otherPorts: [board] });
    try {
      const { page, bridge, saveDir, devicePath } = setup;
      await page.setInputFiles('#app-file', file);
      const lines = await run(setup, 'u', {
        during: async () => {
          await page.locator('#choose-port').waitFor({ state: 'visible', timeout: 60_000 });
          // Only once the granted port was probed to its end.
          assert.ok(bridge.events.some((event) => event.kind === 'open' && event.path === otherPath));
          assert.ok(await page.isVisible('#cancel-port'));
          await page.click('#choose-port');
        },
      });
      assert.deepEqual(withoutDurations(lines), [
        'Ver 1.8',
        'Found app firmware, length 70000',
        'Device res error',
        'Device res correct',
        'Fw update',
        ...updateBlock(image, 0),
        'End',
      ]);
      assert.ok(await waitUntil(() => existsSync(path.join(saveDir, 'image-0.bin')), 5000));
      assert.deepEqual(readFileSync(path.join(saveDir, 'image-0.bin')), image);
      const opened = bridge.events.filter((event) => event.kind === 'open').map((event) => event.path);
      assert.deepEqual(opened, [otherPath, devicePath]);
      assert.ok(!(await page.isVisible('#choose-port')) && !(await page.isVisible('#cancel-port')));
    } finally {
      await setup.tearDown();
      await other.stop();
    }
  });

  test('the chosen port was probed already: it is not probed again, and the run ends', async () => {
    const file = path.join(appFolder(work, 'again', 70_000), 'app.bin');
    // The device's port is granted and answers the probe wrongly.
    const setup = await setUp('again', { deviceArgs: ['--set-reply', '30'] });
    try {
      const { page, bridge, devicePath } = setup;
      await page.setInputFiles('#app-file', file);
      const lines = await run(setup, 't', {
        during: async () => {
          await page.locator('#choose-port').waitFor({ state: 'visible', timeout: 30_000 });
          await page.click('#choose-port');
        },
      });
      assert.deepEqual(lines, ['Ver 1.8', 'Found app firmware, length 70000', 'Device res error', 'End']);
      const opened = bridge.events.filter((event) => event.kind === 'open').map((event) => event.path);
      assert.deepEqual(opened, [devicePath]);
    } finally {
      await setup.tearDown();
    }
  });

  // The port's close at the end of a run outlasts its bound (a drain the system does not
  // let go of): it goes on after the run, and the next run's open of the port waits for
  // it. A close that ends meanwhile frees the port; one that does not is the page's own,
  // never another program's.
  const lateCloses = [
    {
      name: 'ends while the next run waits',
      drainEndsAfterMs: 25_000,
      report: ['Ver 1.8', 'Found app firmware, length 70000', 'Device res correct', 'End'],
      status: /^The device answered/,
    },
    {
      name: 'never ends',
      drainEndsAfterMs: -1,
      report: ['Ver 1.8', 'Found app firmware, length 70000', 'Serial open error This page has not finished closing this port since an earlier run.', 'End'],
      status: /^The device's port is still held by this page: an earlier run could not close it\.$/,
    },
  ];
  for (const [index, testCase] of lateCloses.entries()) {
    test(`a port whose close outlasts its bound, and ${testCase.name}: the next run waits for it, and never blames another program`, async () => {
      const file = path.join(appFolder(work, `late-close-${index}`, 70_000), 'app.bin');
      const setup = await setUp(`late-close-${index}`, { settings: { granted: ['device'], drainEndsAfterMs: testCase.drainEndsAfterMs } });
      try {
        const { page, bridge, devicePath } = setup;
        await page.setInputFiles('#app-file', file);
        const first = await run(setup, 't');
        assert.deepEqual(first, ['Ver 1.8', 'Found app firmware, length 70000', 'Device res correct', 'End']);
        // The port is still closing: the bridge's relay has not been told to end.
        assert.ok(!bridge.events.some((event) => event.kind === 'closed' && event.path === devicePath), 'the port closed within its bound');
        const second = await run(setup, 't', {
          during: async () => {
            // No granted port answered: the page offers the chooser, which the user closes.
            const chooser = page.locator('#cancel-port');
            await Promise.race([
              chooser.waitFor({ state: 'visible', timeout: 60_000 }).then(() => chooser.click()),
              page.waitForFunction(() => window.doneAt !== null, null, { timeout: 60_000 }),
            ]);
          },
        });
        assert.deepEqual(second, testCase.report);
        const said = await page.textContent('#message');
        assert.match(await page.textContent('#status'), testCase.status);
        assert.doesNotMatch(said, /[Aa]nother program|serial monitor|another tab/);
      } finally {
        await setup.tearDown();
      }
    });
  }

  test('Cancel ends the wait for a port: the page says so, the report ends, the buttons work again', async () => {
    const file = path.join(appFolder(work, 'cancel', 70_000), 'app.bin');
    const setup = await setUp('cancel', { settings: {} });
    try {
      const { page, bridge } = setup;
      await page.setInputFiles('#app-file', file);
      const lines = await run(setup, 't', {
        during: async () => {
          await page.locator('#cancel-port').waitFor({ state: 'visible', timeout: 30_000 });
          await page.click('#cancel-port');
        },
      });
      assert.deepEqual(lines, ['Ver 1.8', 'Found app firmware, length 70000', 'End']);
      assert.match(await page.textContent('#message'), /No port of the device appeared, or none was chosen\./);
      assert.ok(!(await page.isVisible('#choose-port')) && !(await page.isVisible('#cancel-port')));
      for (const button of runButtons) assert.ok(await page.isEnabled(button), `${button} stays disabled`);
      assert.deepEqual(bridge.events.filter((event) => event.kind === 'open'), []);
    } finally {
      await setup.tearDown();
    }
  });
});
