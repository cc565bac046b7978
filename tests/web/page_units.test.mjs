// Several units on the page, in headless Chromium on the stand-ins: whole simulated units
// on a JACK server, each a USB device of its own for the browser's permissions. The
// first run's message switches them all; Update the next unit reaches the others with no
// message, through the ports granted to the page and then the chooser; a unit whose
// update stopped is tried again from its row.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startBridge } from './bridge.mjs';
import { openPage, launchBrowser } from './browser.mjs';
import { appFolder, chooseFile, closeWork, framesOf, makeWork, reportLines, updateBlock, waitForDone, withoutDurations } from './page_helpers.mjs';
import { buildDir, repoRoot, startDevice, startJack, waitUntil } from './processes.mjs';

const site = process.env.OTAFLASH_WEB_SITE ?? path.join(repoRoot, 'build-web/site');
const unitName = (k) => `unit F4:12:FA:00:00:0${k}`;
const message = `f0${Buffer.from('otaUpdateApp').toString('hex')}f7`;

let work;
let jack;
let browser;
before(async () => {
  assert.ok(existsSync(path.join(site, 'index.html')), `no page in ${site}: run scripts/web.sh first`);
  work = makeWork('page-units');
  jack = await startJack();
  browser = await launchBrowser();
});
after(async () => {
  await closeWork(browser, work);
  await jack?.stop();
});

// `units` whole simulated units (otaflash-fakedev --units) with `args`, a bridge to them
// and a page to which the units numbered in `granted` are granted.
async function setUp(name, { units, args = [], granted }) {
  const portFile = path.join(work, `${name}-ports`);
  const saveDir = path.join(work, `${name}-saved`);
  mkdirSync(path.join(saveDir, 'unit-1'), { recursive: true });
  // A single unit names its serial number as one of several does.
  const one = units === 1 ? ['--listed-as', 'usb 303a', '--serial', 'F4:12:FA:00:00:01', '--save', path.join(saveDir, 'unit-1')] : [];
  const device = await startDevice({ portFile, saveDir, args: ['--jack', jack.name, '--units', String(units), ...one, ...args] });
  const bridge = await startBridge({ site, portFile, jackServer: jack.name, buildDir });
  const page = await openPage(browser, bridge, { granted: granted.map(unitName) });
  return {
    device,
    bridge,
    page,
    // The image unit `k` got, or null.
    image: (k) => {
      const file = path.join(saveDir, `unit-${k}`, 'image-0.bin');
      return existsSync(file) ? readFileSync(file) : null;
    },
    async tearDown() {
      await page.context().close();
      await bridge.close();
      await device.stop();
    },
  };
}

// Clicks `selector` and waits for the run's end; `during()` runs meanwhile.
async function runFrom(page, selector, during = async () => {}) {
  await page.waitForFunction((button) => !document.querySelector(button).disabled, selector, { timeout: 60_000 });
  await page.click(selector);
  await page.waitForFunction(() => document.body.dataset.state === 'running', null, { timeout: 10_000 });
  await during();
  try {
    await waitForDone(page, 120_000);
  } catch (error) {
    const shownNow = await page.evaluate(() => `${document.querySelector('#report').textContent}\n${document.querySelector('#message').textContent}`);
    throw new Error(`the run from ${selector} did not end; the page shows:\n${shownNow}`, { cause: error });
  }
  return reportLines(page);
}

const shown = (page) =>
  page.evaluate(() => ({
    rows: [...document.querySelectorAll('#units li > span')].map((row) => row.textContent),
    more: document.querySelector('#units-more').textContent,
    next: !document.querySelector('#run-next').hidden,
    status: document.querySelector('#status').textContent,
  }));

// The report for support, as the page copies it.
async function supportReport(page) {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.click('#copy-report');
  await page.waitForFunction(() => document.querySelector('#copy-result').textContent !== '');
  return page.evaluate(() => navigator.clipboard.readText());
}

const reportOfNextUnit = (image) => ['Ver 1.8', `Found app firmware, length ${image.length}`, 'Device res correct', 'Fw update', ...updateBlock(image, 0), 'End'];

// One test at a time: the page sends the message to every output of the shared JACK
// server, and would switch the other test's units too.
describe('several units on the page', () => {
  test('three units switch: two granted ones are updated, the message sent once; the third is chosen in the chooser', async () => {
    const dir = appFolder(work, 'three', 70_000);
    const image = readFileSync(path.join(dir, 'app.bin'));
    const setup = await setUp('three', { units: 3, granted: [1, 2] });
    const { page, bridge, device } = setup;
    try {
      await chooseFile(page, path.join(dir, 'app.bin'));
      const first = await runFrom(page, '#run-u');
      assert.deepEqual(withoutDurations(first), reportOfNextUnit(image));
      const sends = () => bridge.events.filter((event) => event.kind === 'midi-send');
      const sentByFirst = sends().length;
      assert.ok(sentByFirst > 0 && sends().every((event) => event.bytes === message), JSON.stringify(sends()));
      // Every unit left the MIDI outputs: three switched, one was updated.
      assert.deepEqual(await shown(page), {
        rows: ['Unit 1 · USB 303a:1001 · updated · back as an instrument'],
        more: '2 more units are in their update mode. Click Update the next unit: it sends no MIDI message, so the units updated already stay as they are.',
        next: true,
        status: 'Done: the device has restarted with the new firmware.',
      });
      const updatedFirst = [1, 2].filter((k) => setup.image(k)?.equals(image));
      assert.equal(updatedFirst.length, 1, 'the first run did not update exactly one of the granted units');

      // The other granted unit, with no message: the one updated already stays an instrument.
      const second = await runFrom(page, '#run-next');
      assert.deepEqual(withoutDurations(second), reportOfNextUnit(image));
      assert.equal(sends().length, sentByFirst, 'Update the next unit sent a MIDI message');
      assert.ok(setup.image(1)?.equals(image) && setup.image(2)?.equals(image), 'the second granted unit was not updated');
      assert.equal(framesOf(device).filter((frame) => frame.startsWith('activate file 0')).length, 2, 'a unit was activated twice');
      assert.deepEqual((await shown(page)).rows, [
        'Unit 1 · USB 303a:1001 · updated · back as an instrument',
        'Unit 2 · USB 303a:1001 · updated · back as an instrument',
      ]);
      assert.equal((await shown(page)).more.split('.')[0], '1 more unit is in its update mode');

      // No granted port answers now: the page asks for the third unit's port.
      const third = await runFrom(page, '#run-next', async () => {
        await page.locator('#choose-port').waitFor({ state: 'visible', timeout: 30_000 });
        assert.match(await page.textContent('#port-request-text'), /^No port this page may use answered\. Choose the port of the next unit/);
        await page.click('#choose-port');
      });
      assert.deepEqual(withoutDurations(third), reportOfNextUnit(image));
      assert.equal(sends().length, sentByFirst, 'Update the next unit sent a MIDI message');
      assert.ok(setup.image(3)?.equals(image), 'the chosen unit was not updated');
      const after = await shown(page);
      assert.equal(after.rows.length, 3);
      assert.equal(after.rows[2], 'Unit 3 · USB 303a:1001 · updated · back as an instrument');
      assert.deepEqual([after.more, after.next], ['', false]);

      const report = await supportReport(page);
      assert.match(report, /^Units: 3, 0 more switched and not reached\n {2}Unit 1, USB 303a:1001, updated, back as an instrument\n {2}Unit 2, .*\n {2}Unit 3, .*\nRun: Update the next unit \(-fn u -id 0, no update-mode message\)$/m);
    } finally {
      await setup.tearDown();
    }
  });

  test('a unit whose update stopped is tried again from its row, with no message, and updated', async () => {
    const dir = appFolder(work, 'again', 70_000);
    const image = readFileSync(path.join(dir, 'app.bin'));
    // The unit loses its third data frame once: the first update stops, a new one goes through.
    const setup = await setUp('again', { units: 1, args: ['--silent-at', '2'], granted: [1] });
    const { page, bridge } = setup;
    try {
      await chooseFile(page, path.join(dir, 'app.bin'));
      const first = await runFrom(page, '#run-u');
      assert.ok(first.some((line) => line.startsWith('Update stopped: ')), first.join('\n'));
      assert.deepEqual((await shown(page)).rows, ['Unit 1 · USB 303a:1001 · update stopped']);
      assert.equal((await shown(page)).next, false, 'Update the next unit is offered with no other unit');
      const sent = bridge.events.filter((event) => event.kind === 'midi-send').length;

      const again = await runFrom(page, 'button.retry');
      assert.deepEqual(withoutDurations(again), reportOfNextUnit(image));
      assert.equal(bridge.events.filter((event) => event.kind === 'midi-send').length, sent, 'the retry sent a MIDI message');
      assert.ok(setup.image(1)?.equals(image), 'the unit did not get the image whole');
      const after = await shown(page);
      assert.deepEqual(after.rows, ['Unit 1 · USB 303a:1001 · updated · back as an instrument']);
      assert.equal(await page.locator('button.retry').count(), 0);
    } finally {
      await setup.tearDown();
    }
  });
});
