// The page's runs from start to end, in headless Chromium on the stand-ins: what was
// written leaves the browser before a port closes, a second run sends what the first
// did, and the user's choice of port when no granted port answers.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startBridge } from './bridge.mjs';
import { launchBrowser, openPage } from './browser.mjs';
import { controlFrame, crc16 } from './frames.mjs';
import { buildDir, repoRoot, startDevice, waitUntil } from './processes.mjs';

const site = process.env.OTAFLASH_WEB_SITE ?? path.join(repoRoot, 'build-web/site');
const runButtons = ['#run-u', '#run-cu', '#run-bl', '#run-t'];

let work;
let browser;
before(async () => {
  assert.ok(existsSync(path.join(site, 'index.html')), `no page in ${site}: run scripts/web.sh first`);
  work = mkdtempSync(path.join(tmpdir(), 'otaflash-page-runs-'));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

// A sample application image of `size` bytes (65,632 or more, a multiple of 16) as
// `name`/app.bin.
function appFile(name, size) {
  const dir = path.join(work, name);
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'app.bin');
  execFileSync(path.join(repoRoot, 'scripts/make-sample-image.py'), [String(size), file]);
  return file;
}

// The frames the device got, as its log names them, without their times.
const framesOf = (device) => device.frames().map((line) => line.replace(/^\d+ ms /, ''));

const withoutDurations = (lines) => lines.map((line) => line.replace(/^(Wipe time|Update time) .*$/, '$1'));

// The report lines of one update of `image` (file 0), from "Fw update" on.
function update(image) {
  return [
    'Fw update',
    `crc ${crc16(image).toString(16).toUpperCase()}`,
    `MD5 ${execFileSync('md5sum', { input: image }).toString().slice(0, 32).toUpperCase()}`,
    'Device res correct',
    'Wipe flash',
    'Wipe time',
    'Update time',
    'App active',
    `App active ${Buffer.from(controlFrame(0x05, [0])).toString('hex')}`,
  ];
}

async function reportLines(page) {
  const text = await page.$eval('#report', (element) => element.textContent);
  return text.split('\n').slice(0, -1);
}

// Clicks a run button on the page of `setup` and waits for the run's end; `during()` runs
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
    const portFile = path.join(work, `${name}-ports`);
    const saveDir = path.join(work, `${name}-saved`);
    mkdirSync(saveDir, { recursive: true });
    const device = await startDevice({ portFile, saveDir, args: deviceArgs });
    const bridge = await startBridge({ site, portFile, buildDir, otherPorts });
    const page = await openPage(browser, bridge, settings);
    const devicePath = readFileSync(portFile, 'utf8').split('\n')[0];
    return {
      saveDir,
      device,
      devicePath,
      bridge,
      page,
      async tearDown() {
        await page.context().close();
        await bridge.close();
        await device.stop();
      },
    };
  }

  test('the activate frame reaches the device whole, before the port closes and the page says Done', async () => {
    const file = appFile('drain', 70_000);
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
        ...update(image),
        'End',
      ]);
      assert.ok(await waitUntil(() => framesOf(device).includes('activate file 0'), 5000), framesOf(device).join('\n'));
      const last = framesOf(device).slice(-2);
      assert.deepEqual(last, ['data file 0 offset 69632 length 368', 'activate file 0']);

      // Its 24 bytes went to the port, then the port closed, then the page said Done.
      const ofDevice = bridge.events.filter((event) => event.path === devicePath);
      const lastWrite = ofDevice.filter((event) => event.kind === 'write').at(-1);
      const closed = ofDevice.find((event) => event.kind === 'closed');
      assert.equal(lastWrite.bytes, 24);
      assert.ok(closed, 'the port was not closed as asked');
      assert.ok(lastWrite.at <= closed.at, 'the port closed before the activate frame went');
      assert.ok(closed.at <= (await page.evaluate(() => window.doneAt)), 'the page said Done before the port closed');
      assert.ok(!ofDevice.some((event) => event.kind === 'lost'));
    } finally {
      await setup.tearDown();
    }
  });

  test('a second update in the same page sends the same frames as the first', async () => {
    const file = appFile('twice', 70_000);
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
    const file = appFile('choose', 70_000);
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
        ...update(image),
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
    const file = appFile('again', 70_000);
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

  test('Cancel ends the wait for a port: the page says so, the report ends, the buttons work again', async () => {
    const file = appFile('cancel', 70_000);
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
      assert.match(await page.textContent('#message'), /No port was chosen/);
      assert.ok(!(await page.isVisible('#choose-port')) && !(await page.isVisible('#cancel-port')));
      for (const button of runButtons) assert.ok(await page.isEnabled(button), `${button} stays disabled`);
      assert.deepEqual(bridge.events.filter((event) => event.kind === 'open'), []);
    } finally {
      await setup.tearDown();
    }
  });
});
