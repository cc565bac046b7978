// The web page on Chromium's own Web Serial (the rig of usb_rig.mjs: the simulated
// device's port is a USB serial port of vendor 303a to the browser, granted by policy),
// with only navigator.requestMIDIAccess replaced: each run mode against the whole
// device, its faults, a second port of the same vendor, two runs in a row, and two
// units updated one after the other. Every
// successful run must have put the activate frame on the wire whole, and drained the
// port before flushing or closing it (strace sees what Chromium does on the port).
//
// It runs inside tests/web/rig/enter.sh, as root (scripts/test-browser.sh); elsewhere it
// says why and skips.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startBridge } from './bridge.mjs';
import { controlFrame } from './frames.mjs';
import { appFolder, chooseFile, closeWork, framesOf, makeWork, reportLines, shownOutsideReport, updateBlock, updateReport, waitForDone, withoutDurations } from './page_helpers.mjs';
import { buildDir, consoleImageLine, repoRoot, startJack, waitUntil } from './processes.mjs';
import { launchRigBrowser, openRigPage, rigPort, rigUnavailable, startRigDevice } from './usb_rig.mjs';
import { lastWritten, portSessions } from './rig/port_trace.mjs';

const site = process.env.OTAFLASH_WEB_SITE ?? path.join(repoRoot, 'build-web/site');
const siteWithSupport = path.join(repoRoot, 'build-web-cu/site');
const supportImage = path.join(repoRoot, 'build-web-cu/support-image.bin');

const unavailable = rigUnavailable();
if (unavailable)
  console.error(`\n*** real_serial.test.mjs: SKIPPED, the page is NOT tested on Chromium's own Web Serial: ${unavailable} ***\n`);

// ---- a run --------------------------------------------------------------------------

// Runs a mode with `dir`/app.bin chosen, and returns the report once the page is done.
// `device` (a rig device) is told of when the run does not end.
// A file that failed the image check is sent anyway, as the user's tick allows.
async function run(page, dir, mode, { timeoutMs = 90_000, device } = {}) {
  await chooseFile(page, path.join(dir, 'app.bin'));
  if (await page.isVisible('#send-anyway')) await page.check('#send-anyway');
  await page.waitForFunction(() => !document.querySelector('#run-u').disabled, null, { timeout: 60_000 });
  if (mode !== 'u') await page.$eval('details.advanced', (details) => (details.open = true));
  await page.click(`#run-${mode}`);
  try {
    await waitForDone(page, timeoutMs);
  } catch (error) {
    const shown = await page.evaluate(() => `${document.querySelector('#report').textContent}\n${document.querySelector('#message').textContent}`);
    const ports = await page.evaluate(async () => (await navigator.serial.getPorts()).length);
    const log = device?.log.filter((line) => !/ ms data file /.test(line)) ?? [];
    const told = device ? `\nthe device (data frames left out):\n${log.join('\n')}\nits port: ${JSON.stringify(device.plugs)}` : '';
    throw new Error(`${mode} did not end within ${timeoutMs} ms; the page shows (${ports} granted ports):\n${shown}${told}`, { cause: error });
  }
  return reportLines(page);
}

// ---- the device's side --------------------------------------------------------------

const backInNormalMode = (device, count) =>
  waitUntil(() => device.log.filter((line) => line.includes('back in normal mode')).length >= count, 10_000);

// Milliseconds from the device's port appearing to the page's first frame on it, the
// probe; both from the device's own log ("<ms> ms ...").
function probeDelayMs(device) {
  const at = (pattern) => {
    const line = device.log.find((entry) => pattern.test(entry));
    return line ? Number(line.split(' ')[0]) : NaN;
  };
  return at(/ ms set file /) - at(/ ms serial port \S+ appeared/);
}

const statusAndAdvice = (page) =>
  page.evaluate(() => `${document.querySelector('#status').textContent} ${document.querySelector('#advice').textContent}`);

describe('the page on Chromium\'s own Web Serial', { skip: unavailable ?? false }, () => {
  let work;
  let jack;
  let browser;
  let trace;

  before(async () => {
    assert.ok(existsSync(path.join(site, 'index.html')), `no page in ${site}: run scripts/web.sh first`);
    work = makeWork('real-serial');
    trace = path.join(work, 'chromium-serial.trace');
    jack = await startJack();
    browser = await launchRigBrowser({ traceFile: trace });
  });
  after(async () => {
    await closeWork(browser, work);
    await jack?.stop();
  });

  // The whole device on the test's JACK server (`whole` false: a device in its update
  // mode, its port present from the start), its port a ttyACM of vendor 303a, and a page
  // of `pageSite` with the stand-ins' `settings`, served by a bridge of its own (the
  // bridge's MIDI side reaches one device for its life).
  async function setUp(name, { args = [], whole = true, pageSite = site, settings = {} } = {}) {
    const saveDir = path.join(work, `${name}-saved`);
    mkdirSync(saveDir, { recursive: true });
    const device = await startRigDevice({
      portFile: path.join(work, `${name}-ports`),
      saveDir,
      args: whole ? ['--jack', jack.name, ...args] : args,
    });
    if (!whole) assert.ok(await device.plugged(), 'the device\'s port was not plugged');
    const bridge = await startBridge({ site: pageSite, jackServer: jack.name, buildDir, listenPort: rigPort });
    const page = await openRigPage(browser, bridge, settings);
    return {
      device,
      saveDir,
      bridge,
      page,
      async tearDown() {
        await page.context().close();
        await bridge.close();
        await device.stop();
      },
    };
  }

  // The sessions on the device's port that Chromium opened since `since` (ms).
  const sessionsSince = (since) => portSessions(readFileSync(trace, 'utf8')).filter((session) => session.openedAt >= since);

  // Every successful update puts its activate frame on the wire whole: the device got it
  // with its CRC, and Chromium did not discard it on the way. After the last write (the
  // frame), nothing may flush the port's output or close it while the line is up unless
  // the port was drained first: a flush of output (which a writer's abort and a port's
  // close do) drops what the kernel has not yet passed on. A flush of input alone (a
  // cancelled reader) takes nothing written; once the line has hung up (the device
  // reboots as soon as it has the frame; the port's calls fail with EIO) there is
  // nothing left to drop.
  async function assertActivatedAfterDrain(device, since, activations = 1) {
    assert.ok(
      await waitUntil(() => framesOf(device).filter((frame) => frame.startsWith('activate file 0')).length >= activations, 5000),
      `the page reported the activation, but the device never got the whole activate frame; its last frames:\n${framesOf(device).slice(-3).join('\n')}`,
    );
    assert.deepEqual(framesOf(device).filter((frame) => frame.includes('INVALID')), []);
    const activate = Buffer.from(controlFrame(0x05, [0])).toString('hex');
    // The frame may have gone out in pieces (a pty takes what fits): its last 24 bytes.
    const activating = () => sessionsSince(since).filter((session) => lastWritten(session, 24) === activate);
    const afterLastWrite = (session) => session.calls.slice(session.calls.indexOf(session.writes.at(-1)) + 1);
    const settled = (session) => afterLastWrite(session).some((call) => ['drain', 'flush', 'close'].includes(call.kind));
    // The port's flush or close may come a moment after the page said Done.
    await waitUntil(() => activating().length >= activations && activating().every(settled), 5000);
    const sessions = activating();
    assert.equal(sessions.length, activations, `Chromium's writes do not end with the activate frame:\n${readFileSync(trace, 'utf8').slice(-3000)}`);
    for (const session of sessions) {
      const last = session.writes.at(-1);
      let safe = false;
      for (const call of afterLastWrite(session)) {
        if (call.kind === 'drain' || call.hungUp) safe = true;
        if (safe) break;
        assert.ok(
          call.kind !== 'flush' && call.kind !== 'close',
          `the port's output was dropped after the activate frame without a drain, the line still up:\n${[last, ...afterLastWrite(session)].map((entry) => entry.line).join('\n')}`,
        );
      }
    }
  }

  test('u: the report is the console\'s, the device gets app.bin whole, and the activate frame left after a drain', async () => {
    const dir = appFolder(work, 'u', 100_000);
    const image = readFileSync(path.join(dir, 'app.bin'));
    const { device, saveDir, page, tearDown } = await setUp('u', { args: ['--write-latency', '5'] });
    try {
      const since = Date.now();
      const lines = await run(page, dir, 'u', { device });
      assert.deepEqual(withoutDurations(lines), updateReport(image), device.log.join('\n'));
      assert.deepEqual(
        await page.$eval('#progress', (element) => ({ value: element.value, max: element.max })),
        { value: image.length, max: image.length },
      );
      await assertActivatedAfterDrain(device, since);
      assert.ok(await backInNormalMode(device, 1), device.log.join('\n'));
      assert.deepEqual(readFileSync(path.join(saveDir, 'image-0.bin')), image, 'the device did not get app.bin whole');
      // Probed as soon as its port appeared, not 7 s after the message; and seen back.
      assert.ok(probeDelayMs(device) <= 1500, `probed ${probeDelayMs(device)} ms after its port appeared:\n${device.log.join('\n')}`);
      // Its MIDI input left at the switch, so the second message found no output: the
      // device doing what it should. One plain sentence, and no word of MIDI but in the
      // report for support.
      const outcome = await statusAndAdvice(page);
      assert.equal(outcome.trim(), 'Done: the device has restarted with the new firmware. You can unplug it.');
      const shown = await shownOutsideReport(page);
      assert.doesNotMatch(shown, /MIDI|otaflash-fakedev|Downloading/, shown);
      // The device went with its reboot, and with it the page's port.
      const ports = () => page.evaluate(async () => (await navigator.serial.getPorts()).length);
      assert.ok(await waitUntil(async () => (await ports()) === 0, 5000), `the port stayed: ${JSON.stringify(device.plugs)}`);
    } finally {
      await tearDown();
    }
  });

  test('u on a device that does not restart: its line stays up, and after 10 s the page says so', async () => {
    const dir = appFolder(work, 'stays', 70_000);
    // Its port stays when it reboots, and nothing on it hangs up; its MIDI input stays
    // too, so its return cannot be seen either.
    const { device, page, tearDown } = await setUp('stays', { args: ['--always-present', '--keep-midi'] });
    try {
      const since = Date.now();
      await run(page, dir, 'u', { device });
      assert.ok(await waitUntil(() => framesOf(device).includes('activate file 0'), 5000), framesOf(device).slice(-3).join('\n'));
      // Chromium's close flushes what the system still holds when the line is up: the page
      // gave the frame as long as a write may take to leave first.
      const activate = Buffer.from(controlFrame(0x05, [0])).toString('hex');
      const session = sessionsSince(since).find((candidate) => lastWritten(candidate, 24) === activate);
      assert.ok(session, 'Chromium\'s writes do not end with the activate frame');
      const last = session.writes.at(-1);
      const after = session.calls.slice(session.calls.indexOf(last) + 1);
      const dropped = after.find((call) => call.kind === 'flush' || call.kind === 'close');
      assert.ok(dropped && dropped.at - last.at >= 9_500, `the port was let go ${dropped && dropped.at - last.at} ms after the activate frame`);
      assert.equal(await page.textContent('#status'), 'The firmware was sent, but the device did not restart.');
      assert.match(await page.textContent('#advice'), /^It may still be in its update mode\. Unplug it and plug it back in/);
    } finally {
      await tearDown();
    }
  });

  // A device that keeps its MIDI port while its serial port is added (a composite
  // device): its return cannot be seen, and the outcome claims nothing of it. One that
  // never restarts: after 30 s the outcome says so, with what to do.
  test('u: a composite device\'s return is not claimed; a device that does not come back is said so after 30 s', async () => {
    const dir = appFolder(work, 'return', 70_000);
    const composite = await setUp('composite', { args: ['--keep-midi'] });
    try {
      await run(composite.page, dir, 'u', { device: composite.device });
      const outcome = await statusAndAdvice(composite.page);
      assert.match(outcome, /^Done: /, outcome);
      assert.doesNotMatch(outcome, /back as an instrument|not come back/, outcome);
      assert.match(outcome, /Once it works as an instrument again, you can unplug it/, outcome);
    } finally {
      await composite.tearDown();
    }
    const stuck = await setUp('stuck', { args: ['--reboot-time', '120000'] });
    try {
      const started = Date.now();
      await run(stuck.page, dir, 'u', { device: stuck.device, timeoutMs: 120_000 });
      assert.ok(Date.now() - started >= 30_000, 'the page waited for the device\'s return');
      const outcome = await statusAndAdvice(stuck.page);
      assert.match(outcome, /has not come back as an instrument within 30 s\. Unplug it and plug it back in/, outcome);
      assert.equal(await stuck.page.$eval('#status', (element) => element.className), 'warning');
    } finally {
      await stuck.tearDown();
    }
  });

  test('u twice in the same page: the second run sends the same frames as the first, on a new port object', async () => {
    const dir = appFolder(work, 'twice', 70_000);
    const image = readFileSync(path.join(dir, 'app.bin'));
    const { device, page, tearDown } = await setUp('twice');
    try {
      await page.evaluate(async () => {
        window.connected = [];
        navigator.serial.addEventListener('connect', (event) => window.connected.push(event.target));
        await navigator.serial.getPorts(); // the page hears of ports from its first call on
      });
      const since = Date.now();
      assert.deepEqual(withoutDurations(await run(page, dir, 'u', { device })), updateReport(image));
      // The device reboots after the activation (its checks come last, below).
      await backInNormalMode(device, 1);
      const first = framesOf(device);
      assert.deepEqual(withoutDurations(await run(page, dir, 'u', { device })), updateReport(image));
      await backInNormalMode(device, 2);
      const second = framesOf(device).slice(first.length);
      // Frame by frame: the probe announces the empty image's CRC in both.
      assert.equal(first[0], `set file 0 length ${image.length} crc FFFF chunk 1024`);
      assert.deepEqual(second, first);
      await assertActivatedAfterDrain(device, since, 2);
      assert.equal(await page.evaluate(() => window.connected.length), 2);
      assert.ok(await page.evaluate(() => window.connected[0] !== window.connected[1]), 'the device came back as the same port object');
    } finally {
      await tearDown();
    }
  });

  test('cu with a support image: both images reach the device whole, the support image first', { skip: !existsSync(path.join(siteWithSupport, 'index.html')) && `no page in ${siteWithSupport}: run scripts/test-browser.sh` }, async () => {
    const dir = appFolder(work, 'cu', 70_000);
    const app = readFileSync(path.join(dir, 'app.bin'));
    const support = readFileSync(supportImage);
    const { device, saveDir, page, tearDown } = await setUp('cu', { pageSite: siteWithSupport });
    try {
      const since = Date.now();
      const lines = await run(page, dir, 'cu', { timeoutMs: 120_000, device });
      assert.deepEqual(withoutDurations(lines), [
        'Ver 1.8',
        `Found app firmware, length ${app.length}`,
        'Device res correct',
        'Slib update',
        ...updateBlock(support, 2),
        'Fw update',
        ...updateBlock(app, 0),
        'End',
      ]);
      await assertActivatedAfterDrain(device, since);
      const frames = framesOf(device);
      assert.ok(frames.indexOf('activate file 2') < frames.indexOf('activate file 0'), frames.join('\n'));
      assert.ok(await backInNormalMode(device, 1), device.log.join('\n'));
      assert.deepEqual(readFileSync(path.join(saveDir, 'image-2.bin')), support, 'the support image did not arrive whole');
      assert.deepEqual(readFileSync(path.join(saveDir, 'image-0.bin')), app, 'app.bin did not arrive whole');
    } finally {
      await tearDown();
    }
  });

  test('bl switches the device and finds its port; t then probes it there, and sends nothing else', async () => {
    const dir = appFolder(work, 'bl', 70_000);
    const { device, page, tearDown } = await setUp('bl');
    try {
      const bl = await run(page, dir, 'bl', { device });
      assert.deepEqual(bl, ['Ver 1.8', 'Found app firmware, length 70000', '切换到测试模式', 'Device res correct', '切换到测试模式成功', 'End']);
      assert.deepEqual(framesOf(device), ['set file 0 length 70000 crc FFFF chunk 1024']);
      // The device stays in its update mode, its port present: t finds it at once.
      const t = await run(page, dir, 't', { device });
      assert.deepEqual(t, ['Ver 1.8', 'Found app firmware, length 70000', 'Device res correct', 'End']);
      assert.deepEqual(framesOf(device), Array(2).fill('set file 0 length 70000 crc FFFF chunk 1024'));
      // Its MIDI input went with the switch (it re-enumerated): t's message reached it no more.
      assert.ok(device.log.some((line) => line.includes('MIDI input otaflash-fakedev:midi_in gone')), device.log.join('\n'));
      assert.ok(!device.log.some((line) => line.includes('update-mode message ignored')), device.log.join('\n'));
    } finally {
      await tearDown();
    }
  });

  test('t with MIDI refused: the refusal is said while the run looks for the device, which answers in its update mode; nothing else is sent', async () => {
    const dir = appFolder(work, 't', 70_000);
    const { device, page, tearDown } = await setUp('t', { whole: false, settings: { midi: 'refuse' } });
    try {
      // Every text the message line shows during the run.
      await page.evaluate(() => {
        const line = document.querySelector('#message');
        window.messages = [];
        new MutationObserver(() => window.messages.push(line.textContent)).observe(line, {
          childList: true,
          subtree: true,
          characterData: true,
        });
      });
      const lines = await run(page, dir, 't', { device });
      assert.deepEqual(lines, ['Ver 1.8', 'Found app firmware, length 70000', 'Device res correct', 'End']);
      const messages = await page.evaluate(() => window.messages);
      assert.ok(messages.some((text) => /MIDI is blocked for this page/.test(text)), messages.join('\n'));
      // The device answered: the run's outcome stands alone.
      const after = await page.textContent('#message');
      assert.doesNotMatch(after, /MIDI/);
      assert.match(after, /The device answered/);
      assert.deepEqual(framesOf(device), ['set file 0 length 70000 crc FFFF chunk 1024']);
    } finally {
      await tearDown();
    }
  });

  test('a wrong file: its line shows before anything is sent; sent anyway, it goes whole', async () => {
    const dir = appFolder(work, 'wrong', 70_000);
    const whole = readFileSync(path.join(dir, 'app.bin'));
    writeFileSync(path.join(dir, 'app.bin'), whole.subarray(0, 50_000)); // a partial download
    const partial = readFileSync(path.join(dir, 'app.bin'));
    const expectedLine = await consoleImageLine({ dir, portFile: path.join(work, 'no-ports') });
    assert.match(expectedLine, /^\.\/app\.bin: not an ESP32-S3 application image: /);
    const { device, saveDir, bridge, page, tearDown } = await setUp('wrong');
    try {
      assert.equal(await chooseFile(page, path.join(dir, 'app.bin')), expectedLine);
      assert.ok(await page.isDisabled('#run-u'), 'a file that failed the check can be sent without the user\'s word');
      assert.deepEqual(bridge.events.filter((event) => event.kind.startsWith('midi')), [], 'MIDI was used before the run');
      assert.deepEqual(device.frames(), []);

      const since = Date.now();
      const lines = await run(page, dir, 'u', { device });
      assert.deepEqual(lines.slice(-3), ['App active', lines.at(-2), 'End']);
      await assertActivatedAfterDrain(device, since);
      assert.ok(await waitUntil(() => existsSync(path.join(saveDir, 'image-0.bin')), 5000));
      assert.deepEqual(readFileSync(path.join(saveDir, 'image-0.bin')), partial);
    } finally {
      await tearDown();
    }
  });

  test('a device that goes silent at data frame 2: the update stops after 10 s, nothing is activated', async () => {
    const dir = appFolder(work, 'silent', 70_000);
    const image = readFileSync(path.join(dir, 'app.bin'));
    const { device, page, tearDown } = await setUp('silent', { args: ['--silent-from', '2'] });
    try {
      const ended = run(page, dir, 'u', { device });
      // While the update runs, closing the page asks first.
      assert.ok(await device.waitForLog(/ ms data file 0 offset 2048 /, 30_000), device.log.join('\n'));
      const dialog = page.waitForEvent('dialog', { timeout: 5000 });
      await page.close({ runBeforeUnload: true });
      const warning = await dialog;
      assert.equal(warning.type(), 'beforeunload');
      await warning.dismiss();
      const lines = await ended;
      assert.deepEqual(withoutDurations(lines), [
        ...updateReport(image).slice(0, 9),
        'Update stopped: the device sent nothing for 10s during the transfer; the image was not activated',
        'End',
      ]);
      assert.ok(!framesOf(device).some((frame) => frame.startsWith('activate')), 'the image was activated');
    } finally {
      await tearDown();
    }
  });

  test('a port unplugged mid-transfer: the update stops with the "port failed" line, not the silence one', async () => {
    const dir = appFolder(work, 'unplug', 70_000);
    const image = readFileSync(path.join(dir, 'app.bin'));
    const { device, page, tearDown } = await setUp('unplug', { args: ['--vanish-at', '4'] });
    try {
      const started = Date.now();
      const lines = await run(page, dir, 'u', { device });
      assert.deepEqual(withoutDurations(lines.slice(0, 9)), updateReport(image).slice(0, 9));
      assert.match(lines[9], /^Update stopped: the port failed \(.+\) during the transfer; the image was not activated$/);
      assert.deepEqual(lines.slice(10), ['End']);
      // Told by the hang-up, long before a silence would have been.
      assert.ok(Date.now() - started < 30_000);
      assert.ok(await waitUntil(() => device.plugs.some((entry) => entry.action === 'unplug'), 5000), 'the port was never unplugged');
    } finally {
      await tearDown();
    }
  });

  // The list of the visit's units, the words beside it, and whether the next unit is offered.
  const unitsShown = (page) =>
    page.evaluate(() => ({
      rows: [...document.querySelectorAll('#units li > span')].map((row) => row.textContent),
      more: document.querySelector('#units-more').textContent.split('. ')[0],
      next: !document.querySelector('#run-next').hidden,
    }));

  // Clicks `selector` (Update the next unit, a row's button) and returns the run's report.
  async function runAgain(page, selector, device) {
    await page.click(selector);
    try {
      await waitForDone(page, 90_000);
    } catch (error) {
      throw new Error(`the run from ${selector} did not end:\n${await page.textContent('#report')}\n${device.log.filter((line) => !/ ms data file /.test(line)).join('\n')}`, { cause: error });
    }
    return reportLines(page);
  }

  const midiSends = (bridge) => bridge.events.filter((event) => event.kind === 'midi-send').length;

  test('two units: the first is updated with the message, the second through Update the next unit with none', async () => {
    const dir = appFolder(work, 'units', 70_000);
    const image = readFileSync(path.join(dir, 'app.bin'));
    const { device, saveDir, bridge, page, tearDown } = await setUp('units', { args: ['--units', '2'] });
    try {
      const since = Date.now();
      assert.deepEqual(withoutDurations(await run(page, dir, 'u', { device })), updateReport(image));
      assert.deepEqual(await unitsShown(page), {
        rows: ['Unit 1 · USB 303a:1001 · updated · back as an instrument'],
        more: '1 more unit is in its update mode',
        next: true,
      });
      const sent = midiSends(bridge);
      assert.deepEqual(withoutDurations(await runAgain(page, '#run-next', device)), updateReport(image));
      assert.equal(midiSends(bridge), sent, 'Update the next unit sent a MIDI message');
      assert.deepEqual(await unitsShown(page), {
        rows: ['Unit 1 · USB 303a:1001 · updated · back as an instrument', 'Unit 2 · USB 303a:1001 · updated · back as an instrument'],
        more: '',
        next: false,
      });
      for (const unit of [1, 2])
        assert.deepEqual(readFileSync(path.join(saveDir, `unit-${unit}`, 'image-0.bin')), image, `unit ${unit} did not get app.bin whole`);
      await assertActivatedAfterDrain(device, since, 2);
    } finally {
      await tearDown();
    }
  });

  test('a unit whose update stopped is tried again from its row, with no message, and updated', async () => {
    const dir = appFolder(work, 'unit-again', 70_000);
    const image = readFileSync(path.join(dir, 'app.bin'));
    // It loses its third data frame once: the first update stops, the next goes through.
    const { device, saveDir, bridge, page, tearDown } = await setUp('unit-again', { args: ['--silent-at', '2'] });
    try {
      const first = await run(page, dir, 'u', { device });
      assert.equal(first.at(-2), 'Update stopped: the device sent nothing for 10s during the transfer; the image was not activated');
      assert.deepEqual((await unitsShown(page)).rows, ['Unit 1 · USB 303a:1001 · update stopped']);
      const sent = midiSends(bridge);
      const since = Date.now();
      assert.deepEqual(withoutDurations(await runAgain(page, 'button.retry', device)), updateReport(image));
      assert.equal(midiSends(bridge), sent, 'the retry sent a MIDI message');
      assert.deepEqual((await unitsShown(page)).rows, ['Unit 1 · USB 303a:1001 · updated · back as an instrument']);
      assert.deepEqual(readFileSync(path.join(saveDir, 'image-0.bin')), image);
      await assertActivatedAfterDrain(device, since);
    } finally {
      await tearDown();
    }
  });

  test('a second, silent port of the same vendor beside the device: the device is found and updated', async () => {
    const dir = appFolder(work, 'two-ports', 70_000);
    const image = readFileSync(path.join(dir, 'app.bin'));
    const silent = await startRigDevice({ portFile: path.join(work, 'two-ports-silent'), serial: 'rig0002', args: ['--silent'] });
    const { device, saveDir, page, tearDown } = await setUp('two-ports');
    try {
      assert.ok(await silent.plugged(), 'the silent port was not plugged');
      const since = Date.now();
      const lines = await run(page, dir, 'u', { timeoutMs: 120_000, device });
      // getPorts() lists the two in either order: the silent one may be probed first.
      const errors = lines.filter((line) => line === 'Device res error');
      assert.ok(errors.length <= 1, lines.join('\n'));
      assert.deepEqual(withoutDurations(lines.filter((line) => line !== 'Device res error')), updateReport(image));
      assert.equal(framesOf(silent).length, errors.length, 'the silent port was probed, but its error is not in the report');
      await assertActivatedAfterDrain(device, since);
      assert.ok(await backInNormalMode(device, 1), device.log.join('\n'));
      assert.deepEqual(readFileSync(path.join(saveDir, 'image-0.bin')), image);
    } finally {
      await tearDown();
      await silent.stop();
    }
  });
});
