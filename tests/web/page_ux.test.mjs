// The page as the people who update their instrument meet it, in headless Chromium with
// the stand-ins against the simulated device: the words and the next step for every way
// a run ends, a file that fails the check, a file whose read ends late, the copy for
// support, and the page's accessibility (axe-core) and layout at 320, 390 and 1280 px,
// light and dark.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startBridge } from './bridge.mjs';
import { launchBrowser, openPage } from './browser.mjs';
import { appFolder, closeWork, makeWork, reportLines, setUpPage, shownOutsideReport, waitForDone } from './page_helpers.mjs';
import { buildDir, consoleImageLine, repoRoot, waitUntil } from './processes.mjs';

const site = process.env.OTAFLASH_WEB_SITE ?? path.join(repoRoot, 'build-web/site');
const siteWithSupport = path.join(repoRoot, 'build-web-cu/site');
const screenshots = process.env.OTAFLASH_SCREENSHOTS ?? path.join(repoRoot, 'build-web/screenshots');
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// What the page says once a run has ended: a headline (the status), one next step (the
// advice), then the rest (#advice-more).
const notReplaced = "The device's firmware was not replaced.";
const staysUntilRestart = 'If it switched to its update mode, it stays there until it is restarted.';
const staysForNextRun = 'If it switched to its update mode, it stays there, where the next run finds it at once.';
const linuxPermission =
  'On Linux, you may also lack the permission to use it: join the group of the serial ports (dialout on most systems: sudo usermod -aG dialout $USER) and log in again, or install the otaflash package, whose udev rule lets whoever is logged in use the device.';
// The MIDI output of a computer on which the update-mode message leaves (to nowhere: the
// device in these tests is in its update mode already).
const anOutput = { name: 'USB MIDI Interface', state: 'connected' };

let work;
let browser;
let goodDir;
let textDir;
let goodLine;
let textLine;
before(async () => {
  assert.ok(existsSync(path.join(site, 'index.html')), `no page in ${site}: run scripts/web.sh first`);
  work = makeWork('page-ux');
  mkdirSync(screenshots, { recursive: true });
  browser = await launchBrowser();
  goodDir = appFolder(work, 'good', 70_000);
  // A text file where the firmware should be: release notes saved as app.bin, say.
  textDir = path.join(work, 'text');
  mkdirSync(textDir);
  const notes = 'Release notes\n\nThis version fixes the tuning of the lowest string.\n';
  writeFileSync(path.join(textDir, 'app.bin'), notes.repeat(40).slice(0, 1750));
  goodLine = await consoleImageLine({ dir: goodDir, portFile: path.join(work, 'no-ports') });
  textLine = await consoleImageLine({ dir: textDir, portFile: path.join(work, 'no-ports') });
  assert.match(textLine, /^\.\/app\.bin: not an ESP32-S3 application image: .*\(a text file\?\)$/);
});
after(() => closeWork(browser, work));

// A simulated device (none when `deviceArgs` is null), its bridge and the page, seen at
// `width` px in the `scheme` colour scheme.
async function setUp(
  name,
  { deviceArgs = [], restarts = true, settings = { granted: ['device'] }, otherPorts = [], pageSite = site, width = 1280, scheme = 'light', beforeLoad } = {},
) {
  return setUpPage(browser, work, name, {
    deviceArgs,
    restarts,
    settings: { midiOutputs: [anOutput], ...settings },
    otherPorts,
    site: pageSite,
    beforeLoad: async (page) => {
      await page.setViewportSize({ width, height: 900 });
      await page.emulateMedia({ colorScheme: scheme });
      await beforeLoad?.(page);
    },
  });
}

// The core's line about the chosen file, which the page keeps for support.
const imageDetail = (page, line) =>
  page.waitForFunction((expected) => document.querySelector('#image-line').dataset.detail === expected, line, { timeout: 60_000 });

async function chooseFile(page, dir, line, name = 'app.bin') {
  await page.setInputFiles('#app-file', path.join(dir, name));
  await imageDetail(page, line);
}

// Starts a run of `fn` (the modes besides u are under Advanced), and chooses the port
// when the page asks for one.
async function startRun(page, fn) {
  if (fn !== 'u') await page.$eval('details.advanced', (details) => (details.open = true));
  await page.click(`#run-${fn}`);
}

async function run(page, fn, { choosePort = false, timeoutMs } = {}) {
  await startRun(page, fn);
  if (choosePort) {
    await page.locator('#choose-port').waitFor({ state: 'visible', timeout: 30_000 });
    await page.click('#choose-port');
  }
  await waitForDone(page, timeoutMs);
}

// The status (the one live region) and the whole message with its notes.
async function outcome(page) {
  return {
    status: (await page.textContent('#status')).trim(),
    kind: await page.getAttribute('#status', 'class'),
    message: (await page.textContent('#message')).trim(),
    focused: await page.evaluate(() => document.activeElement?.id),
  };
}

// axe-core's violations on the page as it is now, one line each.
async function axeViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(() => window.axe.run(document));
  return result.violations.map(
    (violation) => `${violation.id} (${violation.impact}): ${violation.help} at ${violation.nodes.map((node) => node.target.join(' ')).join(', ')}`,
  );
}

// Whether the page needs no horizontal scrolling, and how wide the bar is in its card.
async function layout(page) {
  return page.evaluate(() => ({
    overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
    bar: document.querySelector('#progress').getBoundingClientRect().width,
    card: document.querySelector('#update-card').getBoundingClientRect().width,
  }));
}

async function shoot(page, name) {
  await page.screenshot({ path: path.join(screenshots, `${name}.png`), fullPage: true });
}

const visibleRunButtons = (page) =>
  page.$$eval('#run-u, #run-cu, #run-bl, #run-t', (buttons) => buttons.filter((button) => button.checkVisibility()).map((button) => button.id));

// Every text and kind the status (the live region, read out as it changes) takes.
const watchStatus = (page) =>
  page.evaluate(() => {
    const status = document.querySelector('#status');
    window.statuses = [];
    new MutationObserver(() => window.statuses.push(`${status.className}: ${status.textContent}`)).observe(status, {
      childList: true,
      subtree: true,
      characterData: true,
      attributes: true,
    });
  });

// Four at a time: each test has its own browser, device and bridge, and a dozen modules to
// load, which 27 at once on two cores do not load within the page's timeout.
describe('the page for people', { concurrency: 4 }, () => {
  test('a file that fails the check is sent only when the user ticks "Send this file anyway", and the page never calls it new firmware', async () => {
    const setup = await setUp('text-file');
    try {
      const { page, device } = setup;
      await chooseFile(page, textDir, textLine);
      assert.equal(await page.getAttribute('#image-line', 'class'), 'image-line bad');
      // Said in words; the bytes it starts with are for support.
      assert.equal(await page.textContent('#image-line'), 'app.bin is a text file, not firmware for this device.');
      assert.ok(await page.isVisible('#send-anyway'));
      assert.equal(await page.isChecked('#send-anyway'), false);
      assert.ok(await page.isDisabled('#run-u'), 'Update is enabled for a file that failed the check');
      assert.ok(await page.isDisabled('#run-cu'));
      assert.ok(!(await page.isDisabled('#run-bl')) && !(await page.isDisabled('#run-t')), 'modes that send nothing are held back');
      // A click that reaches the disabled button anyway starts nothing.
      await page.$eval('#run-u', (button) => button.click());
      assert.equal(await page.evaluate(() => document.body.dataset.state), 'idle');
      await shoot(page, 'wrong-file');

      await page.check('#send-anyway');
      assert.ok(!(await page.isDisabled('#run-u')));
      await watchStatus(page);
      await run(page, 'u');
      const statuses = await page.evaluate(() => window.statuses);
      assert.deepEqual(statuses.filter((text) => /new firmware/i.test(text)), [], statuses.join('\n'));
      assert.ok(statuses.some((text) => /^: Sending the file\.$/.test(text)), statuses.join('\n'));
      assert.ok(statuses.some((text) => /^: The file was sent\. Waiting for the device to restart…$/.test(text)), statuses.join('\n'));
      const lines = await reportLines(page);
      assert.deepEqual(lines.slice(-3), ['App active', lines.at(-2), 'End']);
      assert.ok(await waitUntil(() => existsSync(path.join(setup.saveDir, 'image-0.bin')), 5000));
      assert.deepEqual(readFileSync(path.join(setup.saveDir, 'image-0.bin')), readFileSync(path.join(textDir, 'app.bin')));
      assert.ok(device.frames().some((line) => / ms activate file 0/.test(line)), 'the file was not activated');
      const sentAnyway = await outcome(page);
      assert.doesNotMatch(await shownOutsideReport(page), /new firmware|[0-9A-F]{2} [0-9A-F]{2} [0-9A-F]{2}/);
      assert.equal(sentAnyway.status, 'The file was sent and activated, but the file did not look like firmware for this device.');
      assert.match(sentAnyway.message, /The device decides whether it starts it\./);
      assert.equal(sentAnyway.kind, 'warning');
      assert.equal(sentAnyway.focused, 'message', 'the outcome does not have the focus');
      await shoot(page, 'sent-anyway');

      // A good file: no checkbox, and the update says what happens now.
      await chooseFile(page, goodDir, goodLine);
      assert.ok(!(await page.isVisible('#send-anyway')));
      await run(page, 'u');
      const done = await outcome(page);
      // Its return as an instrument cannot be seen here (no MIDI side).
      assert.equal(done.status, 'Done: the new firmware was sent, and the device is restarting with it.');
      assert.match(done.message, /Once it works as an instrument again, you can unplug it\./);
      assert.equal(done.kind, 'success');
      await shoot(page, 'success');
    } finally {
      await setup.tearDown();
    }
  });

  test('a run\'s image is fixed when it starts: a file whose read ends late is described only when it may be sent', async () => {
    // Every read of a file waits while the test holds reads (a slow network drive).
    const setup = await setUp('late-read', {
      beforeLoad: (page) =>
        page.addInitScript(() => {
          const read = Blob.prototype.arrayBuffer;
          window.holdReads = () => (window.readsHeld = new Promise((resolve) => (window.releaseReads = resolve)));
          Blob.prototype.arrayBuffer = function () {
            const bytes = read.call(this);
            return window.readsHeld ? window.readsHeld.then(() => bytes) : bytes;
          };
        }),
    });
    try {
      const { page } = setup;
      await chooseFile(page, textDir, textLine);
      await page.check('#send-anyway');

      // Chosen, not read yet: nothing can run on the file shown before.
      await page.evaluate(() => void window.holdReads());
      await page.setInputFiles('#app-file', path.join(goodDir, 'app.bin'));
      await page.waitForFunction(() => document.querySelector('#image-line').textContent === 'Reading app.bin…');
      for (const fn of ['u', 'bl', 't']) assert.ok(await page.isDisabled(`#run-${fn}`), `#run-${fn} is enabled during the read`);
      await page.$eval('#run-u', (button) => button.click());
      assert.equal(await page.evaluate(() => document.body.dataset.state), 'idle');
      await page.evaluate(() => window.releaseReads());
      await imageDetail(page, goodLine);
      assert.ok(!(await page.isDisabled('#run-u')));

      // Dropped while the run waits for the device: the run goes on with its own image,
      // and the dropped file is read and described once it has ended.
      await startRun(page, 'u');
      assert.ok(await setup.device.waitForLog(/ ms set file /, 30_000), setup.device.log.join('\n'));
      await page.evaluate((base64) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], 'app.bin'));
        document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }, readFileSync(path.join(textDir, 'app.bin')).toString('base64'));
      assert.equal(await page.getAttribute('#image-line', 'data-detail'), goodLine, 'the image line changed during the run');
      await page.evaluate(() => void window.holdReads());
      await waitForDone(page);
      const lines = await reportLines(page);
      assert.equal(lines[1], 'Found app firmware, length 70000');
      assert.deepEqual(lines.slice(-3), ['App active', lines.at(-2), 'End']);
      assert.match((await outcome(page)).status, /^Done: the new firmware was sent, and the device is restarting with it\.$/);
      assert.deepEqual(readFileSync(path.join(setup.saveDir, 'image-0.bin')), readFileSync(path.join(goodDir, 'app.bin')));
      await page.waitForFunction(() => document.querySelector('#image-line').textContent === 'Reading app.bin…');
      assert.ok(await page.isDisabled('#run-u'));
      await page.evaluate(() => window.releaseReads());
      await imageDetail(page, textLine);
      assert.ok(await page.isVisible('#send-anyway'));
      assert.ok(await page.isDisabled('#run-u'), 'the dropped file can be sent without the user\'s word');
      assert.doesNotMatch(await page.textContent('body'), /\[object /);
    } finally {
      await setup.tearDown();
    }
  });

  // Each way a run ends, with what the page says then: `status`, `advice` and `more` whole.
  const outcomes = [
    // The device answered: what MIDI did is for the report for support only.
    {
      name: 'MIDI refused',
      fn: 't',
      settings: { granted: ['device'], midi: 'refuse' },
      status: 'The device answered: it is in its update mode.',
      advice: 'Nothing was sent. It stays in its update mode until it is restarted: unplug it and plug it back in to use it as an instrument again.',
      not: /MIDI/,
      kind: 'success',
    },
    // Without the update-mode message no device can answer: MIDI is the cause, and its
    // advice comes first.
    {
      name: 'MIDI refused, the device not in its update mode',
      fn: 'u',
      deviceArgs: null,
      settings: { granted: [], midi: 'refuse', chooser: 'cancel' },
      choosePort: true,
      portRequest: /^This page could not switch the device to its update mode\. If the device is in its update mode already, choose its port to go on\.$/,
      status: 'MIDI is blocked for this page, so the device was not switched to its update mode.',
      advice: 'Open the site settings beside the address, set MIDI devices to Allow, then reload the page and click Update again.',
      more: `No port of the device appeared, or none was chosen. ${notReplaced}`,
      once: /MIDI is blocked/g,
    },
    {
      name: 'MIDI failed',
      fn: 'u',
      deviceArgs: null,
      settings: { granted: [], midi: 'fail', chooser: 'cancel' },
      choosePort: true,
      status: 'MIDI failed on this computer, so the device was not switched to its update mode.',
      advice: 'Close other music software, then reload the page and click Update again.',
      more: `On Linux, check also that a MIDI system runs (ALSA's sequencer, the snd-seq module). No port of the device appeared, or none was chosen. ${notReplaced}`,
      once: /MIDI failed on this computer/g,
    },
    {
      name: 'no MIDI output',
      fn: 'u',
      deviceArgs: null,
      settings: { granted: [], midiOutputs: [], chooser: 'cancel' },
      choosePort: true,
      status: 'No MIDI instrument was found, so the device was not switched to its update mode.',
      advice: 'Connect the device by USB, then click Update again.',
      more: `If it is connected, close the programs that may hold its MIDI port: most often another music program. No port of the device appeared, or none was chosen. ${notReplaced}`,
      once: /No MIDI instrument was found/g,
    },
    {
      name: 'every MIDI send failed',
      fn: 't',
      deviceArgs: null,
      settings: { granted: [], midiOutputs: [{ name: 'Synth', state: 'disconnected' }, { name: 'Cable', state: 'disconnected' }], chooser: 'cancel' },
      choosePort: true,
      status: 'No MIDI output took the message, so the device was not switched to its update mode.',
      advice: 'Close the programs that may hold the device\'s MIDI port, most often another music program, then click Update again.',
      more: `No port of the device appeared, or none was chosen. ${notReplaced}`,
      once: /No MIDI output took the message/g,
    },
    {
      name: 'the device did not restart',
      fn: 'u',
      restarts: false,
      status: 'The firmware was sent, but the device did not restart.',
      advice: 'It may still be in its update mode. Unplug it and plug it back in: if it then works as an instrument with the new firmware, the update is done. If not, click Update again.',
      kind: 'warning',
      // The page waited for the hang-up as long as a write may take (10 s), then closed
      // the port itself.
      check: ({ bridge, portFile }) => {
        const devicePath = readFileSync(portFile, 'utf8').split('\n')[0];
        const ofDevice = bridge.events.filter((event) => event.path === devicePath);
        const lastWrite = ofDevice.filter((event) => event.kind === 'write').at(-1);
        const closed = ofDevice.find((event) => event.kind === 'closed');
        assert.ok(closed && !ofDevice.some((event) => event.kind === 'lost'), JSON.stringify(ofDevice.slice(-3)));
        assert.ok(closed.at - lastWrite.at >= 9_500, `closed ${closed.at - lastWrite.at} ms after the activation`);
      },
    },
    {
      name: 'a port that cannot be opened',
      fn: 't',
      deviceArgs: null,
      // Granted earlier; now another program holds it, or the user may not open it.
      otherPorts: [{ path: '/nonexistent/ttyACM0', usbVendorId: 0x303a, usbProductId: 0x1001, device: 'held' }],
      settings: { granted: ['held'] },
      // Then the page offers its chooser, where the user finds that port again.
      choosePort: true,
      report: ['Ver 1.8', 'Found app firmware, length 70000', 'Serial open error Failed to open serial port.', 'End'],
      status: 'A serial port could not be opened.',
      advice: 'Close any program that may be using the device\'s port, such as a serial monitor or this page in another tab, then try again.',
      more: `${linuxPermission} ${notReplaced} ${staysUntilRestart}`,
    },
    {
      name: 'no device answered',
      fn: 't',
      deviceArgs: ['--silent'],
      // Then the page offers its chooser, where the user finds that port again.
      choosePort: true,
      timeoutMs: 60_000,
      report: ['Ver 1.8', 'Found app firmware, length 70000', 'Device res error', 'End'],
      status: 'No device answered.',
      advice: 'Check that the device is connected by USB, then unplug it, plug it back in and try again.',
      more: `When the page asks for a port, choose the one that appeared for the device. ${notReplaced} ${staysUntilRestart}`,
    },
    {
      name: 'no port chosen',
      fn: 't',
      deviceArgs: null,
      settings: { granted: [], chooser: 'cancel' },
      choosePort: true,
      portRequest: /^The device should now be in its update mode\. Choose its port to go on/,
      status: 'No port of the device appeared, or none was chosen.',
      advice: 'Check that the device is connected by USB, then click Update again and choose its port when the page asks.',
      more: `${notReplaced} ${staysForNextRun}`,
    },
    {
      name: 'the device fell silent',
      fn: 'u',
      deviceArgs: ['--silent-from', '2'],
      status: 'The update stopped: the device stopped answering during the transfer.',
      advice: 'Click Update again: the device waits in its update mode, where the next run finds it at once.',
      more: notReplaced,
    },
    {
      name: 'the port failed',
      fn: 'u',
      deviceArgs: ['--vanish-at', '4'],
      status: 'The update stopped: the connection to the device was lost during the transfer (the cable was unplugged, or the port failed).',
      advice: 'Unplug the device and plug it back in, then click Update again.',
      more: `${notReplaced} It stays in its update mode until it is restarted.`,
    },
    {
      name: 'bl, the device switched',
      fn: 'bl',
      status: 'The device switched to its update mode and answered.',
      advice: 'Nothing was sent. It stays in its update mode until it is restarted: unplug it and plug it back in to use it as an instrument again.',
      more: 'The report\'s Chinese lines read "switching to test mode" and "switching to test mode succeeded".',
      kind: 'success',
    },
    {
      name: 'bl, no device',
      fn: 'bl',
      deviceArgs: null,
      settings: {},
      choosePort: true,
      status: 'The device did not switch to its update mode, or did not answer.',
      advice: 'Check that the device is connected by USB, then click Update again and choose its port when the page asks.',
      more: `No port of the device appeared, or none was chosen. The report's Chinese lines read "switching to test mode" and "switching to test mode failed". ${notReplaced} ${staysForNextRun}`,
    },
  ];
  for (const expected of outcomes) {
    test(`says what happened and what to do next: ${expected.name}`, async () => {
      const setup = await setUp(expected.name.replace(/\W+/g, '-'), expected);
      try {
        const { page } = setup;
        await chooseFile(page, goodDir, goodLine);
        await startRun(page, expected.fn);
        if (expected.choosePort) {
          await page.locator('#choose-port').waitFor({ state: 'visible', timeout: 30_000 });
          if (expected.portRequest) assert.match((await page.textContent('#port-request-text')).trim(), expected.portRequest);
          await page.click('#choose-port');
        }
        await waitForDone(page, expected.timeoutMs);
        if (expected.report) assert.deepEqual(await reportLines(page), expected.report);
        const seen = await outcome(page);
        assert.equal(seen.status, expected.status);
        assert.equal(seen.kind, expected.kind ?? 'error');
        assert.equal((await page.textContent('#advice')).trim(), expected.advice);
        assert.equal((await page.textContent('#advice-more')).trim(), expected.more ?? '');
        // A failure's next step is one sentence.
        if (seen.kind === 'error') assert.doesNotMatch(expected.advice, /[.:] [A-Z].*\./);
        if (expected.not) assert.doesNotMatch(seen.message, expected.not);
        await expected.check?.(setup);
        if (expected.once) assert.equal(seen.message.match(expected.once)?.length, 1, `said more than once:\n${seen.message}`);
        assert.equal(seen.focused, 'message', 'the outcome does not have the focus');
        assert.ok(!(await page.isVisible('#keep-connected')));
        if (expected.fn === 'bl')
          assert.deepEqual(
            await page.$$eval('#report [lang]', (spans) => spans.map((span) => [span.lang, span.textContent])),
            (await reportLines(page)).filter((line) => /[切换]/.test(line)).map((line) => ['zh', line]),
          );
        await shoot(page, `outcome-${expected.name.replace(/\W+/g, '-')}`);
      } finally {
        await setup.tearDown();
      }
    });
  }

  test('an update seen at 320 px dark and at 1280 px light: the banner, a moving bar while the device erases, then a percentage', async () => {
    for (const { width, scheme } of [{ width: 320, scheme: 'dark' }, { width: 1280, scheme: 'light' }]) {
      const name = `update-${width}-${scheme}`;
      const setup = await setUp(name, { deviceArgs: ['--wipe-delay', '6000', '--write-latency', '40'], width, scheme });
      try {
        const { page } = setup;
        await chooseFile(page, goodDir, goodLine);
        await startRun(page, 'u');
        assert.ok(await page.isVisible('#keep-connected'));
        assert.match(await page.textContent('#keep-connected'), /Keep the device connected/);

        // The wipe: no value, a stripe that moves, and the time it has taken so far.
        await page.waitForFunction(() => document.querySelector('#report').textContent.includes('Wipe flash'), null, { timeout: 30_000 });
        assert.equal(await page.getAttribute('#progress', 'value'), null);
        assert.equal(await page.$eval('#progress', (bar) => getComputedStyle(bar).animationName), 'moving');
        await page.waitForFunction(() => /^[1-9]\d* s so far$/.test(document.querySelector('#progress-text').textContent), null, { timeout: 3000 });
        assert.match(await page.textContent('#status'), /erasing its update area/);
        const erasing = await layout(page);
        assert.equal(erasing.overflow, 0, 'the page scrolls sideways');
        assert.ok(erasing.bar >= erasing.card / 2, `the bar is ${erasing.bar} px wide in a card of ${erasing.card} px`);
        assert.deepEqual(await axeViolations(page), []);
        await shoot(page, `${name}-erasing`);

        // The transfer: a percentage beside the bar.
        await page.waitForFunction(() => /^([1-9]|[1-9]\d)%$/.test(document.querySelector('#progress-percent').textContent), null, { timeout: 30_000 });
        assert.match(await page.textContent('#progress-text'), /^[\d.]+ of 70 kB · [\d.]+ kB\/s · \d+ s left$/);
        assert.equal(await page.getAttribute('#progress', 'aria-labelledby'), 'progress-label');
        assert.match(await page.textContent('#progress-label'), /^Sending the firmware$/);
        await shoot(page, `${name}-sending`);

        await waitForDone(page);
        assert.equal(await page.textContent('#progress-percent'), '100%');
        assert.equal((await layout(page)).overflow, 0);
        assert.deepEqual(await axeViolations(page), []);
        await shoot(page, `${name}-done`);
      } finally {
        await setup.tearDown();
      }
    }
  });

  test('axe-core finds nothing at 320, 390 and 1280 px, light and dark, before and after a run; nothing scrolls sideways', async () => {
    for (const width of [320, 390, 1280]) {
      for (const scheme of ['light', 'dark']) {
        const name = `page-${width}-${scheme}`;
        const setup = await setUp(name, { width, scheme });
        try {
          const { page } = setup;
          await chooseFile(page, textDir, textLine);
          await page.check('#send-anyway');
          await page.$eval('details.advanced', (details) => (details.open = true));
          assert.deepEqual(await axeViolations(page), [], `${name} before a run`);
          assert.equal((await layout(page)).overflow, 0, `${name} scrolls sideways`);
          await shoot(page, `${name}-before`);
          await run(page, 't');
          assert.deepEqual(await axeViolations(page), [], `${name} after a run`);
          assert.equal((await layout(page)).overflow, 0, `${name} scrolls sideways after a run`);
          await shoot(page, `${name}-after`);
        } finally {
          await setup.tearDown();
        }
      }
    }
  });

  test('musicians see one button; the others are under Advanced, and cu only on a page that carries a support image', async () => {
    const setup = await setUp('one-button');
    try {
      const { page } = setup;
      await chooseFile(page, goodDir, goodLine);
      assert.deepEqual(await visibleRunButtons(page), ['run-u']);
      await page.click('details.advanced summary');
      assert.deepEqual(await visibleRunButtons(page), ['run-u', 'run-bl', 'run-t']);
      assert.ok(await page.isVisible('#id'));
      // A keyboard reaches every control, the report included, in the order they are read.
      await page.focus('#app-file');
      const order = [];
      for (let i = 0; i < 8; ++i) {
        order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.className || document.activeElement.localName));
        await page.keyboard.press('Tab');
      }
      assert.deepEqual(order, ['app-file', 'run-u', 'summary', 'run-bl', 'run-t', 'id', 'summary', 'copy-report']);
      // The report starts folded; its copy button stays in sight.
      assert.ok(!(await page.isVisible('#report')));
      assert.ok(await page.isVisible('#copy-report'));
      // One polite live region: the status; the report is not read out line by line.
      assert.deepEqual(
        await page.$$eval('[aria-live], [role=status], [role=log], [role=alert]', (elements) => elements.map((element) => element.id)),
        ['status'],
      );
    } finally {
      await setup.tearDown();
    }

    assert.ok(existsSync(path.join(siteWithSupport, 'index.html')), `no page in ${siteWithSupport}: run scripts/test-browser.sh`);
    const withSupport = await setUp('one-button-cu', { pageSite: siteWithSupport });
    try {
      const { page } = withSupport;
      await chooseFile(page, goodDir, goodLine);
      assert.deepEqual(await visibleRunButtons(page), ['run-u']);
      await page.click('details.advanced summary');
      assert.deepEqual(await visibleRunButtons(page), ['run-u', 'run-cu', 'run-bl', 'run-t']);
    } finally {
      await withSupport.tearDown();
    }
  });

  test('"Copy the report for support" gives the version, the time, the browser, the page\'s address, the file by its own name, the port, what MIDI did, every line with its time, and each note once', async () => {
    const setup = await setUp('copy', { settings: { granted: ['device'], midi: 'refuse' } });
    try {
      const { page } = setup;
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      // The file by its own name, described in a musician's words.
      copyFileSync(path.join(goodDir, 'app.bin'), path.join(goodDir, 'mysynth-v2.0.bin'));
      await chooseFile(page, goodDir, goodLine, 'mysynth-v2.0.bin');
      const [, application] = goodLine.match(/^\.\/app\.bin: ESP32-S3 application (.*?), built /);
      assert.equal(await page.textContent('#image-line'), `mysynth-v2.0.bin: ${application}`);
      assert.doesNotMatch(await page.textContent('main'), /app\.bin/, 'the page names the file as the core calls it');
      assert.equal(await page.textContent('label[for="app-file"]'), 'Choose the firmware file (.bin)');
      const before = Date.now();
      await run(page, 't');
      await page.click('#copy-report');
      await page.waitForFunction(() => document.querySelector('#copy-result').textContent !== '');
      assert.match(await page.textContent('#copy-result'), /^Copied\./);
      const copied = (await page.evaluate(() => navigator.clipboard.readText())).split('\n');
      const version = readFileSync(path.join(repoRoot, 'CMakeLists.txt'), 'utf8').match(/project\(otaflash VERSION ([\d.]+)/)[1];
      assert.equal(copied[0], `otaflash page ${version}`);
      const date = copied[1].match(/^Date: (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)$/);
      assert.ok(date, copied[1]);
      assert.ok(Math.abs(Date.parse(date[1]) - before) < 10_000, `${date[1]} is not the run's time`);
      assert.equal(copied[2], `Browser: ${await page.evaluate(() => navigator.userAgent)}`);
      assert.equal(copied[3], 'Language: en (from the browser)');
      assert.equal(copied[4], `Page: ${setup.bridge.url}/index.html`);
      const bytes = readFileSync(path.join(goodDir, 'app.bin'));
      assert.equal(copied[5], `File: mysynth-v2.0.bin, 70,000 bytes, SHA-256 ${createHash('sha256').update(bytes).digest('hex')}`);
      assert.equal(copied[6], `Image: ${goodLine}`);
      assert.equal(copied[7], 'Port: USB vendor 303a, product 1001');
      assert.equal(copied[8], 'MIDI: refused (NotAllowedError: Permission denied.)');
      assert.equal(copied[9], 'Run: Look for the device (-fn t -id 0)');

      const entries = copied.slice(10, -1).map((line) => line.match(/^ *\+(\d+\.\d{3}) s  (.*)$/));
      assert.ok(entries.every(Boolean), copied.join('\n'));
      assert.equal(copied.at(-1), '');
      const times = entries.map((entry) => Number(entry[1]));
      assert.deepEqual(times, [...times].sort((a, b) => a - b), 'the times do not grow');
      const texts = entries.map((entry) => entry[2]);
      assert.deepEqual(
        texts.filter((text) => !text.startsWith('[page] ')),
        await reportLines(page),
      );
      const notes = texts.filter((text) => text.startsWith('[page] '));
      assert.deepEqual(notes, [...new Set(notes)], `a note is there twice:\n${notes.join('\n')}`);
      assert.ok(notes.includes('[page] MIDI: refused (NotAllowedError: Permission denied.)'), notes.join('\n'));
      // The device answered: what MIDI did is for support, and no advice about it.
      assert.equal(notes.filter((text) => /site settings beside the address/.test(text)).length, 0, notes.join('\n'));
      assert.doesNotMatch(await page.textContent('#message'), /MIDI/);
      assert.ok(!notes.some((text) => text.includes(goodLine)), 'the core\'s line about the file is there twice');
      assert.ok(notes.includes(`[page] ${await page.textContent('#status')} ${await page.textContent('#advice')}`), notes.join('\n'));
    } finally {
      await setup.tearDown();
    }
  });

  test('the report says where MIDI went: each output and its result', async () => {
    const setup = await setUp('copy-outputs', {
      settings: { granted: ['device'], midiOutputs: [{ name: 'Synth', state: 'connected' }, { name: 'Cable', state: 'disconnected' }] },
      // The page's copy is kept here: the system's clipboard is the other test's.
      beforeLoad: (page) =>
        page.addInitScript(() => {
          Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => ({ writeText: async (text) => void (window.copied = text) }) });
        }),
    });
    try {
      const { page } = setup;
      await chooseFile(page, goodDir, goodLine);
      await run(page, 't');
      await page.click('#copy-report');
      await page.waitForFunction(() => document.querySelector('#copy-result').textContent !== '');
      const copied = (await page.evaluate(() => window.copied)).split('\n');
      assert.equal(copied[8], 'MIDI: sent to "Synth" (taken by the browser), "Cable" (InvalidStateError: The port is disconnected.)');
      assert.doesNotMatch(await page.textContent('#message'), /MIDI/, 'one output took the message: nothing to say about MIDI');
    } finally {
      await setup.tearDown();
    }
  });

  test('Update, and the modes under Advanced, wait for a firmware file and say so', async () => {
    const setup = await setUp('no-file');
    try {
      const { page } = setup;
      await page.waitForFunction(() => document.querySelector('#run-u-why').textContent !== '', null, { timeout: 30_000 });
      assert.equal(await page.textContent('#run-u-why'), 'Choose the firmware file first.');
      assert.equal(await page.getAttribute('#run-u', 'aria-describedby'), 'run-u-why');
      for (const fn of ['u', 'bl', 't']) assert.ok(await page.isDisabled(`#run-${fn}`), `#run-${fn} is enabled without a firmware`);
      for (const fn of ['bl', 't'])
        assert.match(await page.textContent(`#run-${fn}-about`), /Needs the firmware file chosen above \(it is read first\), and sends none of it\.$/);
      await page.$eval('details.advanced', (details) => (details.open = true));
      assert.deepEqual(await axeViolations(page), []);
      await shoot(page, 'no-file');
      await chooseFile(page, goodDir, goodLine);
      for (const fn of ['u', 'bl', 't']) assert.ok(!(await page.isDisabled(`#run-${fn}`)), `#run-${fn} stays disabled`);
      assert.equal(await page.textContent('#run-u-why'), '');
    } finally {
      await setup.tearDown();
    }
  });

  test('cu whose device goes silent during the firmware: the status never reads as a success', async () => {
    assert.ok(existsSync(path.join(siteWithSupport, 'index.html')), `no page in ${siteWithSupport}: run scripts/test-browser.sh`);
    // The support image is 307 data frames (0 to 306): silent from the firmware's fourth.
    const setup = await setUp('cu-silent', { pageSite: siteWithSupport, deviceArgs: ['--silent-from', '310'] });
    try {
      const { page } = setup;
      await chooseFile(page, goodDir, goodLine);
      await watchStatus(page);
      await run(page, 'cu', { timeoutMs: 120_000 });
      const lines = await reportLines(page);
      assert.equal(lines.filter((line) => line === 'App active').length, 1, lines.join('\n'));
      assert.ok(lines.some((line) => line.startsWith('Update stopped: ')), lines.join('\n'));
      const statuses = await page.evaluate(() => window.statuses);
      assert.deepEqual(statuses.filter((text) => /^success|Done|firmware was sent|activated\. Waiting/.test(text)), [], statuses.join('\n'));
      assert.match((await outcome(page)).status, /^The support image was sent and activated, but the update of the firmware stopped: the device stopped answering during the transfer\.$/);
    } finally {
      await setup.tearDown();
    }
  });

  // The device in its update mode already: whatever MIDI did, the update is the outcome,
  // and what MIDI did is for support only.
  for (const [name, settings] of [
    ['no MIDI output', { midiOutputs: [] }],
    ['MIDI refused', { midi: 'refuse' }],
    ['every send failed', { midiOutputs: [{ name: 'Synth', state: 'disconnected' }] }],
  ]) {
    test(`the device in its update mode, ${name}: Done, and no word of MIDI beside it`, async () => {
      const setup = await setUp(`found-${name.replace(/\W+/g, '-')}`, { settings: { granted: ['device'], ...settings } });
      try {
        const { page } = setup;
        await chooseFile(page, goodDir, goodLine);
        await run(page, 'u');
        const seen = await outcome(page);
        assert.equal(seen.kind, 'success', seen.message);
        assert.match(seen.status, /^Done: /);
        assert.doesNotMatch(seen.message, /MIDI|update mode|click Update again/, seen.message);
      } finally {
        await setup.tearDown();
      }
    });
  }

  test('the browser\'s question about MIDI left open: Cancel ends the run, nothing is sent, and the page says why', async () => {
    const setup = await setUp('midi-unanswered', { settings: { granted: ['device'], midi: 'unanswered' } });
    try {
      const { page, device, bridge } = setup;
      await chooseFile(page, goodDir, goodLine);
      await startRun(page, 'u');
      await page.locator('#cancel-port').waitFor({ state: 'visible', timeout: 30_000 });
      assert.ok(!(await page.isVisible('#choose-port')));
      assert.match(await page.textContent('#port-request-text'), /^The browser asks whether this page may use MIDI devices\. Answer Allow/);
      assert.match(await page.textContent('#status'), /question about MIDI/);
      assert.deepEqual(await axeViolations(page), []);
      await shoot(page, 'midi-question');
      // Every wait of the run ends at once: the outcome replaces the question's words.
      await page.click('#cancel-port');
      await waitForDone(page, 1_000);
      const seen = await outcome(page);
      assert.equal(seen.status, 'Cancelled while the browser asked about MIDI: nothing was sent to the device.');
      assert.equal(seen.kind, 'warning');
      assert.match(seen.message, /click Update again and answer the browser's question about MIDI with Allow\./);
      assert.ok(!(await page.isVisible('#port-request')));
      assert.deepEqual(await reportLines(page), ['Ver 1.8', 'Found app firmware, length 70000', 'End']);
      assert.deepEqual(device.frames(), [], 'a frame went to the device');
      assert.deepEqual(bridge.events.filter((event) => ['open', 'midi-send'].includes(event.kind)), []);
      assert.ok(!(await page.isDisabled('#run-u')), 'the buttons stay disabled');
    } finally {
      await setup.tearDown();
    }
  });

  test('a phone or a tablet is told once, in one sentence, that it cannot update the device, and what to use instead', async () => {
    const setup = await setUp('phone', {
      width: 390,
      beforeLoad: (page) =>
        page.addInitScript(() => {
          Object.defineProperty(Navigator.prototype, 'userAgent', {
            get: () => 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Mobile Safari/537.36',
          });
          Object.defineProperty(Navigator.prototype, 'userAgentData', { get: () => ({ mobile: true, brands: [], platform: 'Android' }) });
        }),
    });
    try {
      const { page } = setup;
      await page.waitForFunction(() => typeof createOtaflash === 'function');
      await page.waitForTimeout(500);
      const sentence = (await page.textContent('#phone')).trim().replace(/\s+/g, ' ');
      assert.equal(sentence, 'Phones and tablets cannot update the device: open this page on a computer (Windows, macOS, Linux or ChromeOS) in Chrome, Edge or Opera, and connect the device to it by USB.');
      assert.ok(await page.isVisible('#phone'));
      assert.ok(!(await page.isVisible('#no-serial')) && !(await page.isVisible('#insecure')));
      assert.equal((await page.textContent('#status')).trim(), '');
      const body = (await page.textContent('body')).replace(/\s+/g, ' ');
      assert.equal(body.split('cannot update the device').length - 1, 1, 'said twice');
      assert.ok(await page.isDisabled('#run-u'));
      assert.deepEqual(await axeViolations(page), []);
      await shoot(page, 'phone');
    } finally {
      await setup.tearDown();
    }
  });
});

test('a page opened at a plain http address of the network says to open it over https or from this computer', async () => {
  // otaflash.test reaches the bridge on 127.0.0.1, but is not this computer's own name:
  // the browser does not treat the page as secure.
  const bridge = await startBridge({ site, portFile: path.join(work, 'no-ports'), buildDir });
  const port = new URL(bridge.url).port;
  const lan = await launchBrowser(['--host-resolver-rules=MAP otaflash.test 127.0.0.1']);
  try {
    const page = await openPage(lan, { url: `http://otaflash.test:${port}`, webSocket: `ws://otaflash.test:${port}/bridge` });
    assert.equal(await page.evaluate(() => window.isSecureContext), false);
    await page.waitForFunction(() => document.querySelector('#status').textContent !== '');
    assert.ok(await page.isVisible('#insecure'));
    assert.ok(!(await page.isVisible('#no-serial')), 'the page tells a Chrome user to use Chrome');
    const notice = await page.textContent('#insecure');
    assert.match(notice, /https:\/\//);
    assert.match(notice, /this computer's own address \(http:\/\/localhost\)/);
    assert.match(await page.textContent('#status'), /^Open this page at an https:\/\/ address, or at this computer's own address/);
    await page.waitForFunction(() => typeof createOtaflash === 'function');
    for (const id of ['#run-u', '#run-bl', '#run-t']) assert.ok(await page.isDisabled(id), `${id} is enabled`);
    await shoot(page, 'insecure');
  } finally {
    await lan.close();
    await bridge.close();
  }
});
