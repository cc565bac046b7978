// scripts/web.sh demo: the page with the simulated device behind the stand-ins, for
// trying it without hardware. A private JACK server is the computer's MIDI system, the
// whole simulated device runs on it, and the bridge serves a demo page (not the shipped
// one: it loads the stand-ins first) on 127.0.0.1. Everything stops on Ctrl-C.
//
//   node tests/web/demo.mjs SITE DEMO_DIR [PORT]

import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startBridge } from './bridge.mjs';
import { standInsPath } from './browser.mjs';
import { buildDir, repoRoot, startDevice, startJack } from './processes.mjs';

const [site, demoDir, listenPort = '8000'] = process.argv.slice(2);
if (!site || !demoDir) {
  console.error('usage: node tests/web/demo.mjs SITE DEMO_DIR [PORT]');
  process.exit(2);
}

const started = Date.now();
const say = (source, text) => {
  const seconds = ((Date.now() - started) / 1000).toFixed(1).padStart(5);
  console.log(`${seconds}s ${source.padEnd(7)} | ${text}`);
};

// The demo page: the shipped index.html, with the stand-ins loaded before the app and a
// notice that this is a demo.
mkdirSync(demoDir, { recursive: true });
const shipped = readFileSync(path.join(site, 'index.html'), 'utf8');
const notice = `<div style="background:#fff3c4;color:#3d3200;padding:.6em 1em;font:15px/1.4 system-ui,sans-serif;border-bottom:1px solid #e0c860">
  <strong>Demo without hardware.</strong> This page's serial port and MIDI are stand-ins that reach a
  simulated device on this computer. Try it with a <a href="/demo/app.bin" download>sample app.bin</a>.</div>`;
const demoPage = shipped
  .replace(/<head>/i, '<head>\n<base href="/">\n<script src="/demo/standins.js"></script>')
  .replace(/<body([^>]*)>/i, `<body$1>\n${notice}`);
writeFileSync(path.join(demoDir, 'index.html'), demoPage);
execFileSync(path.join(repoRoot, 'scripts/make-sample-image.py'), [String(1024 * 1024), path.join(demoDir, 'app.bin')]);

const work = mkdtempSync(path.join(tmpdir(), 'otaflash-web-demo-'));
const portFile = path.join(work, 'ports');
writeFileSync(portFile, '');
let jack;
let device;
let bridge;
async function stop(code) {
  await bridge?.close();
  await device?.stop();
  await jack?.stop();
  rmSync(work, { recursive: true, force: true });
  process.exit(code);
}
process.on('SIGINT', () => stop(130));
process.on('SIGTERM', () => stop(143));

try {
  // The test suites' JACK servers take a machine-wide lock; the demo waits its turn.
  const waiting = setTimeout(() => say('demo', 'waiting for a test\'s JACK server to finish...'), 3000);
  jack = await startJack({ lockWaitS: 300 });
  clearTimeout(waiting);
  device = await startDevice({
    portFile,
    args: ['--jack', jack.name, '--erase-per-mib', '3000', '--write-latency', '2'],
    frameLog: false,
    onLog: (line) => say('device', line),
  });
  const shown = new Set(['open', 'open-failed', 'closed', 'lost', 'midi-send', 'midi-sent']);
  bridge = await startBridge({
    site,
    files: {
      '/demo/': path.join(demoDir, 'index.html'),
      '/demo/index.html': path.join(demoDir, 'index.html'),
      '/demo/standins.js': standInsPath,
      '/demo/app.bin': path.join(demoDir, 'app.bin'),
    },
    portFile,
    jackServer: jack.name,
    buildDir,
    listenPort: Number(listenPort),
    onEvent: (event) => {
      if (event.kind === 'ports') say('ports', event.paths.length ? event.paths.join(' ') : '(none)');
      else if (shown.has(event.kind)) {
        const { at, kind, ...detail } = event;
        say('page', `${kind} ${JSON.stringify(detail)}`);
      }
    },
  });
} catch (error) {
  console.error(`demo: ${error.message}`);
  await stop(1);
}

console.log(`
The simulated device is a MIDI instrument on the private JACK server ${jack.name}; its
serial port appears 1.5 s after the page's MIDI message. Open

    ${bridge.url}/demo/

in any browser, choose app.bin (the sample one on the page will do), click Update and,
when the page asks, choose the device's port. Lines below: "device" is the simulated
device, "page" what the page did through the stand-ins, "ports" the serial ports.
Ctrl-C stops the demo.
`);
