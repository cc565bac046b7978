// The stand-ins against the simulated device, in Chromium: what the page may rely on
// (tests/web/standins.js follows the Web Serial and Web MIDI specifications).

import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startBridge } from './bridge.mjs';
import { launchBrowser, openPage } from './browser.mjs';
import { controlFrame } from './frames.mjs';
import { buildDir, startDevice, startJack, waitUntil } from './processes.mjs';

// The 24-byte set frame that announces a 1,024-byte app image.
function setFrame() {
  return controlFrame(0x03, [0x01, 0x00, 0x01, 0x00, 0, 0, 4, 0, 0x12, 0x34, 0, 0, 4, 0]);
}

let work;
let browser;
before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'otaflash-standins-'));
    // Its script asks for a port while it loads, when no user gesture is being handled
  // (scripts that the tests evaluate count as one).
  writeFileSync(
    path.join(work, 'blank.html'),
    `<!doctype html><title>blank</title><button id=go>go</button><script>
       window.requestAtLoad = navigator.serial
         ? navigator.serial.requestPort({ filters: [{ usbVendorId: 0x303a }] }).then(() => 'resolved', (error) => error.name)
         : null;
     </script>`,
  );
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

describe('Web Serial stand-in on the simulated device', () => {
  let device;
  let bridge;
  const portFile = () => path.join(work, 'ports');
  before(async () => {
    device = await startDevice({ portFile: portFile(), args: ['--vanish-at', '0'] });
    bridge = await startBridge({
      site: work,
      portFile: portFile(),
      buildDir,
      otherPorts: [{ path: '/dev/null', usbVendorId: 0x0403, usbProductId: 0x6001, device: 'adapter' }],
    });
  });
  after(async () => {
    await bridge?.close();
    await device?.stop();
  });

  test('a granted port opens as specified, carries a set frame and its answer, and closes', async () => {
    const page = await openPage(browser, bridge, { granted: ['device'] }, '/blank.html');
    const result = await page.evaluate(async (frame) => {
      const outcome = async (promise) => promise.then(() => 'resolved', (error) => error.name);
      const ports = await navigator.serial.getPorts();
      const port = ports[0];
      const steps = { count: ports.length, info: port.getInfo(), readableBeforeOpen: port.readable };
      steps.noRate = await outcome(port.open({}));
      steps.zeroRate = await outcome(port.open({ baudRate: 0 }));
      steps.open = await outcome(port.open({ baudRate: 115200 }));
      steps.openAgain = await outcome(port.open({ baudRate: 115200 }));
      steps.noSignals = await outcome(port.setSignals({}));
      steps.signals = await outcome(port.setSignals({ dataTerminalReady: true, requestToSend: false }));
      const reader = port.readable.getReader();
      const writer = port.writable.getWriter();
      steps.write = await outcome(writer.write(new Uint8Array(frame)));
      let answer = 0;
      while (answer < 24) {
        const { value, done } = await reader.read();
        if (done) break;
        answer += value.length;
      }
      steps.answer = answer;
      steps.closeLocked = await outcome(port.close());
      await reader.cancel();
      reader.releaseLock();
      await writer.close();
      writer.releaseLock();
      steps.close = await outcome(port.close());
      steps.readableAfterClose = port.readable;
      steps.reopen = await outcome(port.open({ baudRate: 115200 }));
      steps.closeAgain = await outcome(port.close());
      return steps;
    }, setFrame());
    assert.deepEqual(result, {
      count: 1,
      info: { usbVendorId: 0x303a, usbProductId: 0x1001 },
      readableBeforeOpen: null,
      noRate: 'TypeError',
      zeroRate: 'TypeError',
      open: 'resolved',
      openAgain: 'InvalidStateError',
      noSignals: 'TypeError',
      signals: 'resolved',
      write: 'resolved',
      answer: 24,
      closeLocked: 'TypeError',
      close: 'resolved',
      readableAfterClose: null,
      reopen: 'resolved',
      closeAgain: 'resolved',
    });
    assert.ok(bridge.events.some((event) => event.kind === 'signals' && event.dataTerminalReady === true));
    await page.context().close();
  });

  test('a write resolves while the browser still holds it: abort drops it, the writable\'s close drains it', async () => {
    // The browser holds written bytes for 300 ms before the system gets them.
    const page = await openPage(browser, bridge, { granted: ['device'], handOverMs: 300 }, '/blank.html');
    const writes = () => bridge.events.filter((event) => event.kind === 'write').length;
    const writesBefore = writes();
    const result = await page.evaluate(async (frame) => {
      const [port] = await navigator.serial.getPorts();
      const steps = {};
      const written = async (writer) => {
        const start = performance.now();
        await writer.write(new Uint8Array(frame));
        return performance.now() - start < 100;
      };
      await port.open({ baudRate: 115200 });
      let writer = port.writable.getWriter();
      steps.abortedWriteResolvedAtOnce = await written(writer);
      await writer.abort();
      writer.releaseLock();
      // Nothing reached the device: it answers nothing.
      const reader = port.readable.getReader();
      const silence = new Promise((resolve) => setTimeout(() => resolve('silent'), 1000));
      steps.afterAbort = await Promise.race([reader.read().then(({ value }) => value.length), silence]);
      await port.close().catch((error) => error.name);
      reader.releaseLock();
      await port.close();

      await port.open({ baudRate: 115200 });
      writer = port.writable.getWriter();
      steps.drainedWriteResolvedAtOnce = await written(writer);
      const start = performance.now();
      await writer.close();
      steps.drainTookTheHandOver = performance.now() - start >= 250;
      const answer = port.readable.getReader();
      let count = 0;
      while (count < 24) count += (await answer.read()).value.length;
      steps.answer = count;
      await answer.cancel();
      answer.releaseLock();
      await port.close();
      return steps;
    }, setFrame());
    assert.deepEqual(result, {
      abortedWriteResolvedAtOnce: true,
      afterAbort: 'silent',
      drainedWriteResolvedAtOnce: true,
      drainTookTheHandOver: true,
      answer: 24,
    });
    assert.equal(writes() - writesBefore, 1, 'the aborted frame reached the system');
    await page.context().close();
  });

  test('requestPort needs a user gesture, lists only ports that match a filter, and grants the choice', async () => {
    const page = await openPage(browser, bridge, {}, '/blank.html');
    const before = await page.evaluate(async () => ({
      granted: (await navigator.serial.getPorts()).length,
      noGesture: await window.requestAtLoad,
    }));
    assert.deepEqual(before, { granted: 0, noGesture: 'SecurityError' });
    await page.evaluate(() => {
      document.getElementById('go').onclick = async () => {
        const outcome = async (promise) => promise.then((port) => port.getInfo(), (error) => error.name);
        window.chosen = {
          emptyFilter: await outcome(navigator.serial.requestPort({ filters: [{}] })),
          device: await outcome(navigator.serial.requestPort({ filters: [{ usbVendorId: 0x303a }] })),
          granted: (await navigator.serial.getPorts()).map((port) => port.getInfo().usbVendorId),
        };
      };
    });
    await page.click('#go');
    await waitUntil(() => page.evaluate(() => window.chosen !== undefined), 5000);
    assert.deepEqual(await page.evaluate(() => window.chosen), {
      emptyFilter: 'TypeError',
      device: { usbVendorId: 0x303a, usbProductId: 0x1001 },
      granted: [0x303a],
    });
    await page.context().close();
  });

  test('a port whose device goes errors its readable with NetworkError and fires disconnect', async () => {
    const page = await openPage(browser, bridge, { granted: ['device'] }, '/blank.html');
    const result = await page.evaluate(async () => {
      const [port] = await navigator.serial.getPorts();
      const disconnected = new Promise((resolve) =>
        navigator.serial.addEventListener('disconnect', (event) => resolve(event.target === port)),
      );
      await port.open({ baudRate: 115200 });
      const reader = port.readable.getReader();
      const writer = port.writable.getWriter();
      const pendingRead = reader.read().then(() => 'resolved', (error) => error.name);
      // Data frame 0: the device closes its port when it comes (--vanish-at 0).
      const frame = new Uint8Array(1042);
      frame.set([0x5a, 0x5a, 0x01, 0x02, 0, 0, 4, 8]);
      await writer.write(frame).catch(() => {});
      return {
        read: await pendingRead,
        disconnectTargetIsPort: await disconnected,
        readableAfter: port.readable,
        portsAfter: (await navigator.serial.getPorts()).length,
      };
    });
    assert.deepEqual(result, { read: 'NetworkError', disconnectTargetIsPort: true, readableAfter: null, portsAfter: 0 });
    await page.context().close();
  });
});

describe('Web MIDI stand-in on a JACK server', () => {
  let jack;
  let device;
  let bridge;
  before(async () => {
    jack = await startJack();
    const portFile = path.join(work, 'midi-ports');
    // It keeps its MIDI input when it switches (a composite device), so that every test
    // here finds it among the outputs.
    device = await startDevice({ portFile, args: ['--jack', jack.name, '--keep-midi'] });
    bridge = await startBridge({ site: work, portFile, jackServer: jack.name, buildDir });
  });
  after(async () => {
    await bridge?.close();
    await device?.stop();
    await jack?.stop();
  });

  test('the update-mode message sent to every output switches the device', async () => {
    const page = await openPage(browser, bridge, {}, '/blank.html');
    const result = await page.evaluate(async () => {
      const withoutSysex = await navigator.requestMIDIAccess();
      const access = await navigator.requestMIDIAccess({ sysex: true });
      const message = [0xf0, ...new TextEncoder().encode('otaUpdateApp'), 0xf7];
      const names = [...access.outputs.values()].map((output) => output.name);
      const outcome = (send) => {
        try {
          send();
          return 'sent';
        } catch (error) {
          return error.name;
        }
      };
      const output = [...access.outputs.values()][0];
      return {
        names,
        sysexRefused: outcome(() => [...withoutSysex.outputs.values()][0].send(message)),
        runningStatus: outcome(() => output.send([0x40, 0x7f])),
        unfinished: outcome(() => output.send([0xf0, 0x01])),
        sent: outcome(() => output.send(message)),
      };
    });
    assert.deepEqual(result, {
      names: ['otaflash-fakedev:midi_in'],
      sysexRefused: 'InvalidAccessError',
      runningStatus: 'TypeError',
      unfinished: 'TypeError',
      sent: 'sent',
    });
    assert.ok(await device.waitForLog(/switching to update mode/, 5000), device.log.join('\n'));
    await page.context().close();
  });

  test('a refused request rejects with NotAllowedError, a failing system with InvalidStateError and its words; an unanswered one stays pending', async () => {
    const answers = {};
    for (const midi of ['refuse', 'fail', 'unanswered']) {
      const page = await openPage(browser, bridge, { midi }, '/blank.html');
      answers[midi] = await page.evaluate(() =>
        Promise.race([
          navigator.requestMIDIAccess({ sysex: true }).then(() => 'resolved', (error) => `${error.name}: ${error.message}`),
          new Promise((resolve) => setTimeout(resolve, 1000, 'pending')),
        ]),
      );
      await page.context().close();
    }
    assert.deepEqual(answers, {
      refuse: 'NotAllowedError: Permission denied.',
      fail: 'InvalidStateError: Platform dependent initialization failed.',
      unanswered: 'pending',
    });
  });

  test('outputs of this computer come first; a disconnected one throws InvalidStateError at every send', async () => {
    const midiOutputs = [{ name: 'Synth', state: 'connected' }, { name: 'Cable', state: 'disconnected' }];
    const page = await openPage(browser, bridge, { midiOutputs }, '/blank.html');
    const result = await page.evaluate(async () => {
      const access = await navigator.requestMIDIAccess({ sysex: true });
      return [...access.outputs.values()].map((output) => {
        try {
          output.send([0xf0, 0x01, 0xf7]);
          return [output.name, output.state, 'sent'];
        } catch (error) {
          return [output.name, output.state, error.name];
        }
      });
    });
    assert.deepEqual(result, [
      ['Synth', 'connected', 'sent'],
      ['Cable', 'disconnected', 'InvalidStateError'],
      ['otaflash-fakedev:midi_in', 'connected', 'sent'],
    ]);
    await page.context().close();
  });
});
