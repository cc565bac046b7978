// The web page (build-web/site, built by scripts/web.sh) in headless Chromium, with
// only navigator.serial and navigator.requestMIDIAccess replaced by the stand-ins,
// against the simulated device: what needs the port chooser (a first visit, no device
// to choose), ports of other kinds, the page before its core loaded, and a browser
// without Web Serial. Everything else runs on Chromium's own Web Serial
// (real_serial.test.mjs).

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startBridge } from './bridge.mjs';
import { launchBrowser, openPage } from './browser.mjs';
import { appFolder, chooseFile, closeWork, makeWork, reportLines, setUpPage, shownOutsideReport, waitForDone, waitForImageLine, withoutDurations } from './page_helpers.mjs';
import { buildDir, consoleImageLine, repoRoot, runConsole, startDevice, startJack, waitUntil } from './processes.mjs';

const site = process.env.OTAFLASH_WEB_SITE ?? path.join(repoRoot, 'build-web/site');
const screenshots = process.env.OTAFLASH_SCREENSHOTS ?? path.join(repoRoot, 'build-web/screenshots');

// A port of another device, listed before the simulated device's: the page must not
// offer it to the user (requestPort's filter), and never sees it unless chosen.
const adapter = { path: '/dev/null', usbVendorId: 0x0403, usbProductId: 0x6001, device: 'adapter' };

const runButtons = ['#run-u', '#run-cu', '#run-bl', '#run-t'];

let work;
let browser;
before(async () => {
  assert.ok(existsSync(path.join(site, 'index.html')), `no page in ${site}: run scripts/web.sh first`);
  work = makeWork('page');
  mkdirSync(screenshots, { recursive: true });
  browser = await launchBrowser();
});
after(() => closeWork(browser, work));

// Drops a file named app.bin on the page, as a file manager does.
async function dropFile(page, file) {
  await page.evaluate((base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], 'app.bin'));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, readFileSync(file).toString('base64'));
}

// Chooses app.bin, runs a mode (those besides u are under Advanced), and clicks "choose
// the port" whenever the page shows it.
async function run(page, dir, mode, { timeoutMs = 60_000, choosePort = false } = {}) {
  await chooseFile(page, path.join(dir, 'app.bin'));
  if (mode !== 'u') await page.$eval('details.advanced', (details) => (details.open = true));
  await page.click(`#run-${mode}`);
  if (choosePort) {
    await page.locator('#choose-port').waitFor({ state: 'visible', timeout: 30_000 });
    await page.click('#choose-port');
  }
  await waitForDone(page, timeoutMs);
  return reportLines(page);
}

async function progress(page) {
  return page.$eval('#progress', (element) => ({ value: element.value, max: element.max }));
}

describe('against the whole device, switched by MIDI', () => {
  let jack;
  let device;
  let bridge;
  let saveDir;
  let portFile;
  before(async () => {
    jack = await startJack();
    portFile = path.join(work, 'whole-ports');
    saveDir = path.join(work, 'whole-saved');
    mkdirSync(saveDir);
    // A little flash latency per frame, so that the page can be seen mid-transfer.
    device = await startDevice({ portFile, saveDir, args: ['--jack', jack.name, '--write-latency', '15'] });
    bridge = await startBridge({ site, portFile, jackServer: jack.name, buildDir, otherPorts: [adapter] });
  });
  after(async () => {
    await bridge?.close();
    await device?.stop();
    await jack?.stop();
  });

  const backInNormalMode = async (count) => {
    const normal = () => device.log.filter((line) => line.includes('back in normal mode')).length;
    assert.ok(await waitUntil(() => normal() >= count, 10_000), device.log.join('\n'));
  };

  test('u: the report equals the console tool\'s, the device gets app.bin whole, progress reaches 100 %', async () => {
    const dir = appFolder(work, 'u', 100_000);
    const image = readFileSync(path.join(dir, 'app.bin'));

    const console_ = await runConsole({ dir, portFile, mode: 'u', jackServer: jack.name });
    await backInNormalMode(1);
    assert.deepEqual(readFileSync(path.join(saveDir, 'image-0.bin')), image, 'the console run did not deliver the image');
    rmSync(path.join(saveDir, 'image-0.bin'));

    const page = await openPage(browser, bridge);
    await chooseFile(page, path.join(dir, 'app.bin'));
    await page.screenshot({ path: path.join(screenshots, 'before.png'), fullPage: true });

    await page.click('#run-u');
    // The device's port appears only after the MIDI message; the user chooses it then.
    await page.locator('#choose-port').waitFor({ state: 'visible', timeout: 30_000 });
    await page.screenshot({ path: path.join(screenshots, 'choose-port.png'), fullPage: true });
    await page.click('#choose-port');
    assert.ok(
      await waitUntil(async () => {
        const { value, max } = await progress(page);
        return value > max / 3 && value < max;
      }, 30_000, 10),
      'no progress seen mid-transfer',
    );
    for (const button of runButtons) assert.ok(await page.isDisabled(button), `${button} is enabled during the run`);
    await page.screenshot({ path: path.join(screenshots, 'during.png'), fullPage: true });

    await waitForDone(page, 60_000);
    await page.screenshot({ path: path.join(screenshots, 'after.png'), fullPage: true });
    const lines = await reportLines(page);
    assert.deepEqual(withoutDurations(lines), withoutDurations(console_.stdout));
    assert.deepEqual(await progress(page), { value: image.length, max: image.length });
    await backInNormalMode(2);
    assert.deepEqual(readFileSync(path.join(saveDir, 'image-0.bin')), image, 'the device did not get app.bin whole');
    assert.ok(!bridge.events.some((event) => event.kind === 'open' && event.path === adapter.path), 'the page opened a port that is not the device\'s');
    // The device's output went with its switch: the second message finds it gone.
    const sends = bridge.events.filter((event) => event.kind === 'midi-send');
    assert.deepEqual(
      sends.map((event) => event.bytes),
      [`f0${Buffer.from('otaUpdateApp').toString('hex')}f7`],
      'u sends the update-mode message to the one output, which then leaves',
    );
    // Its output came back after the reboot: the outcome says so, in one plain sentence,
    // and nothing but the report names MIDI or its ports.
    assert.equal(await page.textContent('#status'), 'Done: the device has restarted with the new firmware.');
    assert.equal(await page.textContent('#advice'), 'You can unplug it.');
    assert.doesNotMatch(await shownOutsideReport(page), /MIDI|otaflash-fakedev/);
    await page.context().close();
  });
});

describe('against a device in its update mode, port present', { concurrency: true }, () => {
  // One simulated device, bridge and page per case; they run side by side.
  async function setUp(
    name,
    deviceArgs = [],
    settings = { granted: ['device'] },
    { otherPorts = [adapter], beforeLoad, pageSite = site } = {},
  ) {
    return setUpPage(browser, work, name, { deviceArgs, settings, otherPorts, site: pageSite, beforeLoad });
  }

  test('cu on the page built without a support image: its button is not offered, and nothing is sent', async () => {
    const setup = await setUp('cu', []);
    try {
      const { page, bridge, device } = setup;
      await chooseFile(page, path.join(appFolder(work, 'cu', 70_000), 'app.bin'));
      await page.$eval('details.advanced', (details) => (details.open = true));
      assert.ok(await page.isVisible('#run-t'));
      assert.ok(!(await page.isVisible('#run-cu')), 'cu is offered without a support image');
      assert.deepEqual(bridge.events.filter((event) => ['open', 'midi-outputs', 'midi-send'].includes(event.kind)), []);
      assert.deepEqual(device.frames(), []);
    } finally {
      await setup.tearDown();
    }
  });

  test('bl with no device: the user finds no port to choose, and the report says it failed', async () => {
    const dir = appFolder(work, 'bl', 70_000);
    const setup = await setUp('bl', null, {});
    try {
      const lines = await run(setup.page, dir, 'bl', { choosePort: true });
      assert.deepEqual(lines, ['Ver 1.8', 'Found app firmware, length 70000', '切换到测试模式', '切换到测试模式失败', 'End']);
    } finally {
      await setup.tearDown();
    }
  });

  test('ports are probed in the console\'s order: the device\'s vendor first, other USB, the rest, Bluetooth last', async () => {
    const dir = appFolder(work, 'order', 70_000);
    // Listed before the device, in the worst order; none of them can be opened.
    const bluetooth = { path: '/nonexistent/rfcomm0', bluetoothServiceClassId: '00001101-0000-1000-8000-00805f9b34fb', device: 'bluetooth' };
    const builtIn = { path: '/nonexistent/ttyS0', device: 'built-in' };
    const usb = { path: '/nonexistent/ttyUSB0', usbVendorId: 0x0403, usbProductId: 0x6001, device: 'usb' };
    const otherPorts = [bluetooth, builtIn, usb];
    const granted = otherPorts.map((port) => port.device);
    const opened = (bridge) => bridge.events.filter((event) => event.kind === 'open').map((event) => event.path);

    // With the device: it is probed first, and nothing else is opened.
    const withDevice = await setUp('order', [], { granted: ['adapter', ...granted, 'device'] }, { otherPorts: [adapter, ...otherPorts] });
    try {
      const lines = await run(withDevice.page, dir, 't');
      assert.deepEqual(lines, ['Ver 1.8', 'Found app firmware, length 70000', 'Device res correct', 'End']);
      const devicePath = readFileSync(withDevice.portFile, 'utf8').split('\n')[0];
      assert.deepEqual(opened(withDevice.bridge), [devicePath]);
    } finally {
      await withDevice.tearDown();
    }

    // Without: the others in the order of their kinds; then the user finds no port of
    // the device's to choose.
    const without = await setUp('order-none', null, { granted }, { otherPorts });
    try {
      const lines = await run(without.page, dir, 't', { choosePort: true });
      assert.deepEqual(lines.at(-1), 'End');
      assert.deepEqual(opened(without.bridge).slice(0, 3), [usb.path, builtIn.path, bluetooth.path]);
    } finally {
      await without.tearDown();
    }
  });

  test('a file chosen or dropped while the core still loads is described once it has loaded', async () => {
    const dir = appFolder(work, 'early', 70_000);
    const wrongDir = appFolder(work, 'early-wrong', 70_000);
    writeFileSync(path.join(wrongDir, 'app.bin'), readFileSync(path.join(wrongDir, 'app.bin')).subarray(0, 1000));
    const goodLine = await consoleImageLine({ dir, portFile: path.join(work, 'no-ports') });
    const wrongLine = await consoleImageLine({ dir: wrongDir, portFile: path.join(work, 'no-ports') });
    assert.notEqual(goodLine, wrongLine);
    // The core's WebAssembly arrives only when the test lets it, as on a slow connection.
    let release;
    let held;
    const hold = () => (held = new Promise((resolve) => (release = resolve)));
    hold();
    const setup = await setUp('early', null, {}, {
      beforeLoad: (page) =>
        page.route('**/otaflash.wasm', async (route) => {
          await held;
          await route.continue();
        }),
    });
    try {
      const { page, bridge } = setup;
      // Chosen through the visible button, which is the file input's label.
      const chooser = page.waitForEvent('filechooser');
      await page.click('label[for="app-file"]');
      await (await chooser).setFiles(path.join(dir, 'app.bin'));
      assert.ok(await page.isDisabled('#run-u'), 'the run buttons are enabled before the core loaded');
      release();
      assert.equal(await waitForImageLine(page), goodLine);
      assert.ok(!(await page.isDisabled('#run-u')));

      hold();
      await page.reload();
      await dropFile(page, path.join(wrongDir, 'app.bin'));
      release();
      assert.equal(await waitForImageLine(page), wrongLine);
      assert.equal(await page.$eval('#app-file', (input) => input.files[0]?.name), 'app.bin');

      // Every file the page asked for was there (its icon included), but the firmware
      // list, which a page may go without.
      assert.deepEqual(
        bridge.events.filter((event) => event.kind === 'http' && event.status !== 200 && event.path !== '/firmware.json'),
        [],
      );
    } finally {
      await setup.tearDown();
    }
  });

  test('a browser without Web Serial is told which browsers work, and nothing can run', async () => {
    const setup = await setUp('no-serial', null, { webSerial: false });
    try {
      const { page, bridge } = setup;
      // The page's modules run once its words are loaded, which may be after its load event.
      await page.locator('#no-serial').waitFor({ state: 'visible', timeout: 30_000 });
      const notice = await page.textContent('#no-serial');
      for (const name of ['Chrome', 'Edge', 'Opera']) assert.match(notice, new RegExp(name));
      for (const button of runButtons) assert.ok(await page.isDisabled(button), `${button} is enabled`);
      assert.deepEqual(bridge.events.filter((event) => event.kind.startsWith('midi')), []);
    } finally {
      await setup.tearDown();
    }
  });
});
