// The rig on Chromium's own Web Serial: run inside tests/web/rig/enter.sh (private
// namespaces), the simulated device's pseudo-terminal becomes a USB CDC-ACM port,
// /dev/ttyACM<n> of vendor 303a, that Chromium enumerates through udev and sees come and
// go through udev's messages (tests/web/rig/usb_port.py). Chromium is granted the
// vendor's ports by policy, so that no chooser is needed; only requestMIDIAccess is
// replaced in the page (standins.js with webSerial "browser").
//
// A rig device is a started otaflash-fakedev whose port is plugged each time it appears
// and unplugged when it goes: the whole device's port 1.5 s after the update-mode
// message, and away at its reboot after the activation.

import { execFile } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { standInsPath } from './browser.mjs';
import { repoRoot, startDevice, waitUntil } from './processes.mjs';

const run = promisify(execFile);
const usbPort = path.join(repoRoot, 'tests/web/rig/usb_port.py');
const standIns = readFileSync(standInsPath, 'utf8');

// Why the rig cannot run here, or null when it can (inside enter.sh as root).
export function rigUnavailable() {
  const rig = process.env.OTAFLASH_RIG ?? '';
  if (rig === 'inside') return null;
  if (rig.startsWith('unavailable:')) return rig.slice('unavailable:'.length);
  return 'not started through tests/web/rig/enter.sh (scripts/test-browser.sh does, as root)';
}

// The device's USB identity; a vendor-only policy grants every port of the vendor.
export const deviceUsb = { vendor: '303a', product: '1001' };
// The page is served on this port of 127.0.0.1, the origin the policy grants the
// vendor's ports to (the rig's network is its own).
export const rigPort = 8101;

// The ttyACM numbers in use, and the plugs and unplugs, done one at a time in order.
const plugged = new Set();
let queue = Promise.resolve();
const inTurn = (work) => (queue = queue.then(work, work));

// Starts the simulated device (startDevice's options) with its port as a ttyACM of
// `usb`. Its stop() unplugs what is still plugged. `plugs` lists what happened, for
// checks and failure messages: {at, action ("plug", "unplug", "failed"), tty, path}.
// Several units (--units) are told apart by their serial numbers: `serial` and the ttyACM
// number.
export async function startRigDevice({ usb = deviceUsb, serial = 'rig0001', ...options }) {
  const units = (options.args ?? []).includes('--units');
  const ttys = new Map(); // pty path -> ttyACM number
  const plugs = [];
  const usbPortCommand = async (action, n, pty, args) => {
    const tty = `/dev/ttyACM${n}`;
    try {
      await run('python3', [usbPort, action, String(n), ...args]);
      plugs.push({ at: Date.now(), action, tty, path: pty });
    } catch (error) {
      plugs.push({ at: Date.now(), action: 'failed', tty, path: pty, error: `${action}: ${error.stderr || error.message}` });
    }
  };
  const plug = (pty) =>
    inTurn(async () => {
      let n = 0;
      while (plugged.has(n)) ++n;
      plugged.add(n);
      ttys.set(pty, n);
      await usbPortCommand('plug', n, pty, [pty, usb.vendor, usb.product, units ? `${serial}-${n}` : serial]);
    });
  const unplug = (pty) =>
    inTurn(async () => {
      const n = ttys.get(pty);
      if (n === undefined) return;
      ttys.delete(pty);
      await usbPortCommand('unplug', n, pty, []);
      plugged.delete(n);
    });
  const device = await startDevice({
    ...options,
    onPort: plug,
    onLog: (line) => {
      const gone = / serial port (\S+) gone$/.exec(line);
      if (gone) unplug(gone[1]);
      options.onLog?.(line);
    },
  });
  const stop = device.stop;
  return {
    ...device,
    plugs,
    // Waits until the port was plugged `count` times; false after 15 s.
    async plugged(count = 1) {
      const done = await waitUntil(() => plugs.filter((entry) => entry.action === 'plug').length >= count, 15_000);
      await queue;
      return done;
    },
    async stop() {
      await stop();
      for (const pty of [...ttys.keys()]) await unplug(pty);
      await queue;
    },
  };
}

// Debian's Chromium, granted the device's vendor's ports on the rig's origins. With
// `traceFile`, under strace: every system call of its processes on a ttyACM (open,
// write, ioctl, close) goes there, with the time.
export async function launchRigBrowser({ traceFile } = {}) {
  const policies = '/etc/chromium/policies/managed';
  mkdirSync(policies, { recursive: true });
  writeFileSync(
    path.join(policies, 'otaflash-rig.json'),
    JSON.stringify({
      SerialAllowUsbDevicesForUrls: [
        { devices: [{ vendor_id: parseInt(deviceUsb.vendor, 16) }], urls: [`http://127.0.0.1:${rigPort}`] },
      ],
    }),
  );
  const chromiumPath = process.env.OTAFLASH_CHROMIUM ?? '/usr/bin/chromium';
  const env = { ...process.env };
  if (traceFile) {
    rmSync(traceFile, { force: true });
    env.OTAFLASH_RIG_TRACE = traceFile;
    env.OTAFLASH_RIG_CHROMIUM = chromiumPath;
  }
  return chromium.launch({
    executablePath: traceFile ? path.join(repoRoot, 'tests/web/rig/traced-chromium.sh') : chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic'],
    env,
  });
}

// A page on `bridge` (served on rigPort) with the browser's own Web Serial and
// MIDI through the bridge; `settings` are the MIDI stand-in's (standins.js).
export async function openRigPage(browser, bridge, settings = {}, pagePath = '/index.html') {
  const context = await browser.newContext({ viewport: { width: 900, height: 820 } });
  const page = await context.newPage();
  const all = { ...settings, bridge: bridge.webSocket, webSerial: 'browser' };
  await page.addInitScript(`globalThis.otaflashStandIns = ${JSON.stringify(all)};\n${standIns}\n//# sourceURL=standins.js`);
  await page.goto(bridge.url + pagePath);
  return page;
}
