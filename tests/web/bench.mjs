// Figures of the web page (scripts/bench.sh web): its whole download compressed, its own
// CPU time per data frame against a device inside the page that answers at once, and a
// 4 MiB update on Chromium's own Web Serial beside the console tool over the same
// simulated device. It prints figures and asserts nothing.
//
//   tests/web/rig/enter.sh node tests/web/bench.mjs [SITE]   (as root, for the last one)

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';
import { startBridge } from './bridge.mjs';
import { launchBrowser, openPage } from './browser.mjs';
import { buildDir, repoRoot, runConsole } from './processes.mjs';
import { launchRigBrowser, openRigPage, rigPort, rigUnavailable, startRigDevice } from './usb_rig.mjs';

const site = process.argv[2] ?? path.join(repoRoot, 'build-web/site');
const pairs = Number(process.env.OTAFLASH_BENCH_PAIRS ?? 3);
const work = mkdtempSync(path.join(tmpdir(), 'otaflash-web-bench-'));
const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// A duration as the report prints it (1m5.25s, 850ms, 12.5µs), in seconds.
function seconds(text) {
  let total = 0;
  for (const [, number, unit] of text.matchAll(/([\d.]+)(h|m(?!s)|s|ms|µs|ns)/g))
    total += Number(number) * { h: 3600, m: 60, s: 1, ms: 1e-3, 'µs': 1e-6, ns: 1e-9 }[unit];
  return total;
}

function downloadSize() {
  console.log(`\nThe page's whole download (${site}), each file compressed on its own:`);
  console.log('  file                      raw      gzip -9    brotli');
  const totals = { raw: 0, gzip: 0, brotli: 0 };
  // The page downloads English (the report's words) and the catalogue of the language it
  // shows: counted here, the largest of them.
  const catalogues = readdirSync(path.join(site, 'words')).filter((name) => name !== 'en.json');
  const largest = catalogues.sort((a, b) => statSync(path.join(site, 'words', b)).size - statSync(path.join(site, 'words', a)).size)[0];
  const names = [...readdirSync(site), 'words/en.json', ...(largest ? [`words/${largest}`] : [])];
  for (const name of names.sort()) {
    const file = path.join(site, name);
    // The single files (otaflash*.html) are not part of the hosted page's download.
    if (!statSync(file).isFile() || /^otaflash.*\.html$/.test(name)) continue;
    const body = readFileSync(file);
    const gzip = gzipSync(body, { level: 9 }).length;
    const brotli = brotliCompressSync(body, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    totals.raw += body.length;
    totals.gzip += gzip;
    totals.brotli += brotli;
    console.log(`  ${name.padEnd(20)} ${kib(body.length).padStart(11)} ${kib(gzip).padStart(10)} ${kib(brotli).padStart(10)}`);
  }
  console.log(`  ${'total'.padEnd(20)} ${kib(totals.raw).padStart(11)} ${kib(totals.gzip).padStart(10)} ${kib(totals.brotli).padStart(10)}   (target: at most 300 KB compressed)`);
}

async function appFolder(name, size) {
  const dir = path.join(work, name);
  execFileSync('mkdir', ['-p', dir]);
  execFileSync(path.join(repoRoot, 'scripts/make-sample-image.py'), [String(size), path.join(dir, 'app.bin')]);
  return dir;
}

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(list.map(({ name, value }) => [name, value]));
}

// Runs u on `page` and returns the page's report once it is done.
async function runUpdate(page, dir, onTransferStart) {
  // The run buttons are enabled once the core has loaded; a file chosen before is not read.
  await page.waitForFunction(() => !document.querySelector('#run-u').disabled, null, { timeout: 60_000 });
  await page.setInputFiles('#app-file', path.join(dir, 'app.bin'));
  await page.waitForFunction(() => document.querySelector('#image-line').textContent.trim() !== '');
  await page.click('#run-u');
  await page.waitForFunction(() => document.querySelector('#progress').value > 0, null, { polling: 20, timeout: 60_000 });
  const atStart = await onTransferStart?.();
  await page.waitForFunction(() => document.body.dataset.state === 'done', null, { polling: 250, timeout: 300_000 });
  const report = (await page.$eval('#report', (element) => element.textContent)).split('\n');
  return { report, atStart };
}

// Sums a CPU profile's samples by whose code ran: the page's (its WebAssembly, the
// Emscripten glue otaflash.js, its modules), the stand-ins', or the browser's (its own work
// between scripts, garbage collection); idle time left out. A builtin (a stream's read,
// a copy) counts for the script that called it.
function profileShares(profile) {
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  const parent = new Map();
  for (const node of profile.nodes) for (const child of node.children ?? []) parent.set(child, node.id);
  const owner = new Map();
  const ownerOf = (id) => {
    if (owner.has(id)) return owner.get(id);
    const { functionName, url } = byId.get(id).callFrame;
    let who;
    if (url.endsWith('standins.js')) who = 'standIns';
    else if (url.startsWith('wasm://') || /\.js$/.test(url)) who = 'page';
    else if (functionName.startsWith('(') || !parent.has(id)) who = functionName === '(idle)' ? 'idle' : 'browser';
    else who = ownerOf(parent.get(id));
    owner.set(id, who);
    return who;
  };
  const shares = { page: 0, standIns: 0, browser: 0, idle: 0 };
  profile.samples.forEach((id, index) => (shares[ownerOf(id)] += profile.timeDeltas[index] ?? 0));
  return shares;
}

async function cpuPerFrame(browser, dir, imageLength) {
  const bridge = await startBridge({ site, buildDir });
  const rows = [];
  try {
    for (let run = 0; run < pairs; ++run) {
      const page = await openPage(browser, bridge, { inPageDevice: true, granted: ['device'] });
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
      const { report, atStart } = await runUpdate(page, dir, async () => {
        await cdp.send('Profiler.start');
        return {
          metrics: await metrics(cdp),
          sent: await page.$eval('#progress', (element) => element.value),
          wall: performance.now(),
        };
      });
      const wall = performance.now() - atStart.wall;
      const end = await metrics(cdp);
      const { profile } = await cdp.send('Profiler.stop');
      const frames = (imageLength - atStart.sent) / 1024;
      const thread = ((end.ThreadTime - atStart.metrics.ThreadTime) * 1e6) / frames;
      const shares = profileShares(profile);
      const busy = shares.page + shares.standIns + shares.browser;
      rows.push({
        thread,
        page: (thread * shares.page) / busy,
        standIns: (thread * shares.standIns) / busy,
        browser: (thread * shares.browser) / busy,
        wall: (wall * 1e3) / frames,
        update: report.find((line) => line.startsWith('Update time')),
      });
      await page.context().close();
    }
  } finally {
    await bridge.close();
  }
  console.log('\nThe page\'s own CPU time per data frame, 4 MiB against a device inside the page that answers');
  console.log('at once (the renderer main thread\'s CPU time, the Chrome DevTools Protocol\'s ThreadTime, shared');
  console.log('out by a CPU profile\'s samples; target: at most 100 µs for the page\'s WebAssembly and glue):');
  for (const row of rows)
    console.log(
      `  main thread ${row.thread.toFixed(1)} µs: page ${row.page.toFixed(1)} µs, stand-in ${row.standIns.toFixed(1)} µs, ` +
        `the browser's own ${row.browser.toFixed(1)} µs; wall ${row.wall.toFixed(1)} µs; ${row.update}`,
    );
  console.log(`  median, the page's own: ${median(rows.map((row) => row.page)).toFixed(1)} µs per frame`);
}

// The page on Chromium's own Web Serial (the rig of usb_rig.mjs: the device's pty as a
// USB serial port) beside the console test bed on the same simulated device's pty.
async function besideTheConsole(dir) {
  const unavailable = rigUnavailable();
  if (unavailable) {
    console.log(`\n*** A 4 MiB update on Chromium's own Web Serial: NOT MEASURED, ${unavailable} ***`);
    return;
  }
  const portFile = path.join(work, 'ports');
  const device = await startRigDevice({ portFile, args: [], frameLog: false });
  const browser = await launchRigBrowser();
  const bridge = await startBridge({ site, buildDir, listenPort: rigPort });
  const web = [];
  const tool = [];
  try {
    if (!(await device.plugged())) throw new Error('the device\'s port was not plugged');
    for (let pair = 0; pair < pairs; ++pair) {
      // Alternate which goes first, so that neither always meets a warmer machine.
      const order = pair % 2 === 0 ? ['web', 'console'] : ['console', 'web'];
      for (const which of order) {
        if (which === 'console') {
          const { stdout } = await runConsole({ dir, portFile, mode: 'u' });
          tool.push(seconds(stdout.find((line) => line.startsWith('Update time'))));
        } else {
          const page = await openRigPage(browser, bridge);
          const { report } = await runUpdate(page, dir);
          web.push(seconds(report.find((line) => line.startsWith('Update time'))));
          await page.context().close();
        }
      }
    }
  } finally {
    await bridge.close();
    await browser.close();
    await device.stop();
  }
  const ratio = median(web) / median(tool);
  console.log('\nA 4 MiB update over the same simulated device\'s pty (its "Update time" line, seconds):');
  console.log(`  page on Chromium's own Web Serial (the pty as a USB serial port): ${web.map((value) => value.toFixed(3)).join(', ')}`);
  console.log(`  console tool (otaflash-testbed) on the pty:                        ${tool.map((value) => value.toFixed(3)).join(', ')}`);
  console.log(`  medians: page ${median(web).toFixed(3)} s, console ${median(tool).toFixed(3)} s, ratio ${ratio.toFixed(2)} (target: at most 1.5)`);
  const frames = (4 * 1024 * 1024) / 1024;
  console.log(`  per data frame: page ${((median(web) * 1e6) / frames).toFixed(0)} µs, console ${((median(tool) * 1e6) / frames).toFixed(0)} µs`);
}

const browser = await launchBrowser();
try {
  downloadSize();
  const dir = await appFolder('4mib', 4 * 1024 * 1024);
  const imageLength = statSync(path.join(dir, 'app.bin')).size;
  await cpuPerFrame(browser, dir, imageLength);
  await besideTheConsole(dir);
} finally {
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
