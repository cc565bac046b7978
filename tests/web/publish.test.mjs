// The page as it is published, in headless Chromium against a simulated device in its
// update mode (port present, granted): the makers' zip unzipped into a folder below the
// site's root, otaflash.html and a single file that carries a firmware, both opened from
// disk, and the firmware that firmware.json lists: taken when the list and the download
// are good, refused before anything reaches the device when either is not.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { startBridge } from './bridge.mjs';
import { launchBrowser, openPage, standInsPath } from './browser.mjs';
import { appFolder, closeWork, makeWork, reportLines, restartArgs, updateReport, waitForDone, withoutDurations } from './page_helpers.mjs';
import { buildDir, consoleImageLine, repoRoot, startDevice, waitUntil } from './processes.mjs';

const webBuild = path.join(repoRoot, 'build-web');
const site = path.join(webBuild, 'site');
// The build with a firmware for a single file (scripts/test-browser.sh).
const firmwareBuild = path.join(repoRoot, 'build-web-cu');
const offeredImage = path.join(firmwareBuild, 'offered-app.bin');

const version = readFileSync(path.join(webBuild, 'CMakeCache.txt'), 'utf8').match(/^CMAKE_PROJECT_VERSION:STATIC=(.+)$/m)[1];
const zipFile = path.join(webBuild, `otaflash-${version}-web.zip`);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// What may go to the device; none of it must happen when a list or a download is bad.
const toDevice = ['open', 'write', 'midi-outputs', 'midi-send'];

let work;
let browser;
before(async () => {
  for (const file of [path.join(site, 'otaflash.html'), zipFile])
    assert.ok(existsSync(file), `no ${file}: run scripts/web.sh first`);
  work = makeWork('publish');
  browser = await launchBrowser();
});
after(() => closeWork(browser, work));

// A sample application image of `size` bytes, in a folder of its own as app.bin.
function sampleImage(name, size) {
  const dir = appFolder(work, name, size);
  const file = path.join(dir, 'app.bin');
  return { dir, file, bytes: readFileSync(file) };
}

async function runUpdate(page) {
  await page.click('#run-u');
  await waitForDone(page, 90_000);
}

const textOf = async (page, selector) => (await page.textContent(selector)).trim();

// The core's line about the image, which the page keeps for support.
async function imageLine(page) {
  await page.waitForFunction(() => document.querySelector('#image-line').textContent.trim() !== '', null, { timeout: 30_000 });
  return page.$eval('#image-line', (line) => line.dataset.detail);
}

// A simulated device whose port the page was granted, and a bridge that serves `siteDir`
// and `files` (URL path: file).
async function startRig(name, siteDir, files = {}) {
  const portFile = path.join(work, `${name}-ports`);
  const saveDir = path.join(work, `${name}-saved`);
  mkdirSync(saveDir, { recursive: true });
  const device = await startDevice({ portFile, saveDir, args: restartArgs });
  const bridge = await startBridge({ site: siteDir, files, portFile, buildDir });
  return {
    device,
    bridge,
    portFile,
    // The image the device saved last, once it is there.
    async saved() {
      const file = path.join(saveDir, 'image-0.bin');
      assert.ok(await waitUntil(() => existsSync(file), 5000), 'the device saved no image');
      const bytes = readFileSync(file);
      rmSync(file);
      return bytes;
    },
    async stop() {
      await bridge.close();
      await device.stop();
    },
  };
}

// Records every request of the page's context, and lets none leave this machine.
async function watchRequests(context) {
  const requests = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    requests.push(url);
    return /^(https?:\/\/127\.0\.0\.1[:/]|file:|data:)/.test(url) ? route.continue() : route.abort();
  });
  return requests;
}

// A page opened from disk, with the stand-ins (their bridge named: a file has no host).
async function openFromDisk(file, bridge) {
  const context = await browser.newContext({ viewport: { width: 900, height: 820 } });
  const requests = await watchRequests(context);
  const page = await context.newPage();
  const standIns = readFileSync(standInsPath, 'utf8');
  const settings = { bridge: bridge.webSocket, granted: ['device'] };
  await page.addInitScript(`globalThis.otaflashStandIns = ${JSON.stringify(settings)};\n${standIns}`);
  await page.goto(pathToFileURL(file).href);
  return { page, requests };
}

// The report for support, as the page copies it.
async function supportReport(page) {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.evaluate(() => (document.querySelector('#copy-result').textContent = ''));
  await page.click('#copy-report');
  await page.waitForFunction(() => document.querySelector('#copy-result').textContent !== '');
  return page.evaluate(() => navigator.clipboard.readText());
}

// web/publish.py check-manifest on `folder`.
const checkManifest = (folder) =>
  spawnSync('python3', [path.join(repoRoot, 'web/publish.py'), 'check-manifest', folder], { encoding: 'utf8' });

// A firmware list for `image` served as `file`, with `change` applied.
function listing(image, file, change = {}) {
  return { name: 'Test Synth', version: '2.4.1', file, size: image.length, sha256: sha256(image), ...change };
}

describe('the makers\' zip, unzipped into a folder below the site\'s root', () => {
  test('its assets carry content hashes, its index names only them, and it updates the device through firmware.json or a chosen file', async () => {
    const root = path.join(work, 'www');
    const sub = path.join(root, 'tools');
    mkdirSync(sub, { recursive: true });
    execFileSync('python3', ['-m', 'zipfile', '-e', zipFile, sub]);
    const folder = path.join(sub, `otaflash-${version}-web`);
    const names = readdirSync(folder).sort();
    const assets = names.filter((name) => !['index.html', 'otaflash.html', 'README.txt', 'tools', 'words'].includes(name));
    assert.deepEqual(names.filter((name) => !assets.includes(name)), ['README.txt', 'index.html', 'otaflash.html', 'tools', 'words']);
    // The maker's check of a firmware list, and the image checker it uses.
    assert.deepEqual(readdirSync(path.join(folder, 'tools')).sort(), ['check_app_image.py', 'publish.py']);
    const site = path.join(repoRoot, 'web/site');
    const modules = readdirSync(site).filter((name) => name.endsWith('.js'));
    assert.deepEqual(assets.map((name) => name.replace(/\.[0-9a-f]{8}\./, '.*.')).sort(), [
      ...modules.map((name) => name.replace(/\.js$/, '.*.js')),
      'otaflash.*.js',
      'otaflash.*.wasm',
      'style.*.css',
    ].sort());
    const catalogues = readdirSync(path.join(folder, 'words')).map((name) => `words/${name}`);
    assert.deepEqual(catalogues.map((name) => name.replace(/\.[0-9a-f]{8}\./, '.')).sort(),
      readdirSync(path.join(site, 'words')).map((name) => `words/${name}`).sort());
    for (const name of [...assets, ...catalogues])
      assert.equal(path.basename(name).split('.')[1], sha256(readFileSync(path.join(folder, name))).slice(0, 8), `${name} is not named by its content`);
    // The index loads the classic scripts, the entry module and the style sheet by their
    // hashed names; its import map names the other modules, its list the catalogues.
    const index = readFileSync(path.join(folder, 'index.html'), 'utf8');
    const referenced = [...index.matchAll(/\b(?:src|href)="(?!data:|https:|#)([^"]*)"/g)].map((match) => match[1]);
    const entry = assets.find((name) => /^app\./.test(name));
    assert.deepEqual(referenced.sort(), assets.filter((name) => /^(otaflash\..*\.js|firmware_source\.|style\.)/.test(name) || name === entry));
    const imports = JSON.parse(index.match(/<script type="importmap">(.*?)<\/script>/s)[1]).imports;
    assert.deepEqual(Object.values(imports).sort(), assets.filter((name) => name.endsWith('.js') && !referenced.includes(name)).map((name) => `./${name}`));
    const words = JSON.parse(index.match(/<script type="application\/json" id="words">(.*?)<\/script>/s)[1]);
    assert.deepEqual(Object.values(words).sort(), catalogues.sort());
    const core = assets.find((name) => /^otaflash\..*\.js$/.test(name));
    assert.ok(readFileSync(path.join(folder, core), 'utf8').includes(`"${assets.find((name) => name.endsWith('.wasm'))}"`), `${core} does not load the hashed WebAssembly`);

    const listed = sampleImage('zip-listed', 90_000);
    // Told apart from the listed one by its line: bytes follow its image.
    const chosen = sampleImage('zip-chosen', 70_000);
    chosen.bytes = Buffer.concat([chosen.bytes, Buffer.alloc(4096, 0xe7)]);
    writeFileSync(chosen.file, chosen.bytes);
    copyFileSync(listed.file, path.join(folder, 'app-2.4.1.bin'));
    writeFileSync(path.join(folder, 'firmware.json'), JSON.stringify(listing(listed.bytes, 'app-2.4.1.bin', { name: 'Demo Synth', version: '1.0.0' })));
    const listedLine = await consoleImageLine({ dir: listed.dir, portFile: path.join(work, 'no-ports') });
    const chosenLine = await consoleImageLine({ dir: chosen.dir, portFile: path.join(work, 'no-ports') });
    assert.notEqual(listedLine, chosenLine);

    const rig = await startRig('zip', root);
    const pagePath = `/tools/otaflash-${version}-web/`;
    const page = await openPage(browser, rig.bridge, { granted: ['device'] }, pagePath);
    try {
      // The listed firmware, with no file chosen.
      await page.locator('#offered').waitFor({ state: 'visible', timeout: 30_000 });
      // The list's name is the maker's title; what the image is, its own line says.
      assert.equal(await textOf(page, '#offered-name'), 'Demo Synth');
      assert.equal(await textOf(page, 'h1'), 'Update Demo Synth');
      assert.match(await textOf(page, 'header .lead'), /sends Demo Synth to it\./);
      assert.doesNotMatch(await textOf(page, 'header .lead'), /choose the firmware file/);
      assert.equal(await page.$eval('#app-file', (input) => input.files.length), 0);
      // What the page's maker checks before publishing, with the zip's own check run in
      // the folder as its README.txt says, says the same.
      const checked = spawnSync('python3', ['tools/publish.py', 'check-manifest', '.'], { cwd: folder, encoding: 'utf8' });
      assert.equal(checked.status, 0, checked.stderr);
      assert.match(checked.stdout, /^firmware\.json: the page offers Demo Synth 1\.0\.0: app-2\.4\.1\.bin, 90,000 bytes; its size, SHA-256 and image check pass\n/);
      assert.deepEqual(readdirSync(path.join(folder, 'tools')).sort(), ['check_app_image.py', 'publish.py'], 'the check left files behind');
      assert.equal(checked.stderr, '');
      await runUpdate(page);
      assert.deepEqual(withoutDurations(await reportLines(page)), updateReport(listed.bytes));
      assert.equal(await imageLine(page), listedLine);
      assert.deepEqual(await rig.saved(), listed.bytes);
      // The download's line went with the download.
      assert.ok(await page.isHidden('#download-row'));
      assert.equal(await textOf(page, '#image-line'), 'The offered firmware: demo-synth 1.0.0');

      // A file from this computer instead; the listed one can be taken back.
      await page.setInputFiles('#app-file', chosen.file);
      assert.ok(await waitUntil(async () => (await imageLine(page)) === chosenLine, 30_000));
      assert.doesNotMatch(await textOf(page, 'h1'), /Demo Synth/);
      await runUpdate(page);
      assert.deepEqual(withoutDurations(await reportLines(page)), updateReport(chosen.bytes));
      assert.deepEqual(await rig.saved(), chosen.bytes);
      await page.click('#use-offered');
      assert.equal(await imageLine(page), listedLine);
      assert.equal(await textOf(page, 'h1'), 'Update Demo Synth');

      // Every file the page asked for was there, and all of them in its folder.
      const asked = rig.bridge.events.filter((event) => event.kind === 'http');
      assert.deepEqual(asked.filter((event) => event.status !== 200), []);
      assert.deepEqual(asked.filter((event) => !event.path.startsWith(pagePath)), []);
    } finally {
      await page.context().close();
      await rig.stop();
    }
  });
});

test('a firmware that is not a whole application is refused for a single file, with the tool\'s line for it', async () => {
  const image = sampleImage('not-whole', 70_000);
  writeFileSync(image.file, image.bytes.subarray(0, 50_000));
  const expected = await consoleImageLine({ dir: image.dir, portFile: path.join(work, 'no-ports') });
  // What the build runs at configure time, before it makes anything.
  const run = spawnSync('python3', [path.join(repoRoot, 'web/publish.py'), 'firmware-name', './app.bin'], { cwd: image.dir, encoding: 'utf8' });
  assert.equal(run.status, 1);
  assert.equal(run.stdout, '');
  assert.equal(run.stderr, `${expected}\n`);
});

describe('single files opened from disk', { concurrency: true }, () => {
  test('otaflash.html alone in a folder: it loads nothing else and updates the device with a chosen file', async () => {
    const dir = path.join(work, 'disk');
    mkdirSync(dir);
    copyFileSync(path.join(site, 'otaflash.html'), path.join(dir, 'otaflash.html'));
    const image = sampleImage('disk-app', 80_000);
    // A page opened from disk reads no list beside it (README.txt says so).
    copyFileSync(image.file, path.join(dir, 'app.bin'));
    writeFileSync(path.join(dir, 'firmware.json'), JSON.stringify(listing(image.bytes, 'app.bin')));
    const rig = await startRig('disk', path.join(work, 'empty-site'));
    const { page, requests } = await openFromDisk(path.join(dir, 'otaflash.html'), rig.bridge);
    try {
      await page.waitForFunction(() => typeof createOtaflash === 'function');
      assert.ok(await page.isHidden('#offered'));
      assert.ok(await page.isHidden('#offered-problem'));
      await page.setInputFiles('#app-file', image.file);
      await imageLine(page);
      await runUpdate(page);
      assert.deepEqual(withoutDurations(await reportLines(page)), updateReport(image.bytes));
      assert.deepEqual(await rig.saved(), image.bytes);
      assert.deepEqual(requests.filter((url) => !url.startsWith('data:')), [pathToFileURL(path.join(dir, 'otaflash.html')).href]);
      assert.deepEqual(rig.bridge.events.filter((event) => event.kind === 'http'), []);
    } finally {
      await page.context().close();
      await rig.stop();
    }
  });

  test('a single file built with a firmware offers it by its descriptor\'s name and sends it with no file chosen', async () => {
    const built = path.join(firmwareBuild, 'site', 'otaflash-demo-synth-1.0.0.html');
    assert.ok(existsSync(built), `no ${built}: run scripts/test-browser.sh`);
    const dir = path.join(work, 'mailed');
    mkdirSync(dir);
    const file = path.join(dir, path.basename(built));
    copyFileSync(built, file);
    const offered = readFileSync(offeredImage);
    const appDir = path.join(work, 'mailed-app');
    mkdirSync(appDir);
    copyFileSync(offeredImage, path.join(appDir, 'app.bin'));
    const expectedLine = await consoleImageLine({ dir: appDir, portFile: path.join(work, 'no-ports') });

    const rig = await startRig('mailed', path.join(work, 'empty-site'));
    const { page, requests } = await openFromDisk(file, rig.bridge);
    try {
      await page.locator('#offered').waitFor({ state: 'visible', timeout: 30_000 });
      assert.equal(await textOf(page, '#offered-name'), 'demo-synth 1.0.0');
      assert.equal(await textOf(page, 'h1'), 'Update demo-synth to 1.0.0');
      assert.equal(await imageLine(page), expectedLine);
      await runUpdate(page);
      assert.deepEqual(withoutDurations(await reportLines(page)), updateReport(offered));
      assert.deepEqual(await rig.saved(), offered);
      assert.deepEqual(requests.filter((url) => !url.startsWith('data:')), [pathToFileURL(file).href]);
    } finally {
      await page.context().close();
      await rig.stop();
    }
  });

  test('index.html opened from disk points to otaflash.html, and nothing can run', async () => {
    const rig = await startRig('index-disk', path.join(work, 'empty-site'));
    const { page } = await openFromDisk(path.join(site, 'index.html'), rig.bridge);
    try {
      await page.waitForFunction(() => document.querySelector('#message').textContent !== '', null, { timeout: 30_000 });
      assert.match(await textOf(page, '#message'), /open otaflash\.html/);
      assert.ok(await page.isDisabled('#run-u'));
    } finally {
      await page.context().close();
      await rig.stop();
    }
  });
});

describe('a firmware list whose download is not the listed file: nothing is sent', { concurrency: true }, () => {
  const cases = [
    {
      name: 'a wrong digest',
      make: (listed) => listing(listed.bytes, 'app-2.4.1.bin', { sha256: sha256(Buffer.from('another firmware')) }),
      served: true,
      message: /^The downloaded app-2\.4\.1\.bin is not the listed firmware: its SHA-256 is not the list's\. Nothing was sent to the device\.$/,
    },
    {
      name: 'a missing file',
      make: (listed) => listing(listed.bytes, 'app-2.4.1.bin'),
      served: false,
      message: /^App-2\.4\.1\.bin could not be downloaded \(HTTP 404\)\. Nothing was sent to the device\.$/,
    },
    {
      name: 'a file shorter than listed (a partial upload)',
      make: (listed) => listing(listed.bytes, 'app-2.4.1.bin', { size: listed.bytes.length + 4096 }),
      served: true,
      message: /^The downloaded app-2\.4\.1\.bin has 100,000 bytes, not the 104,096 of the firmware list\. Nothing was sent to the device\.$/,
    },
    {
      name: 'a file longer than listed',
      make: (listed) => listing(listed.bytes, 'app-2.4.1.bin', { size: 4096 }),
      served: true,
      message: /^The downloaded app-2\.4\.1\.bin is longer than the 4,096 bytes of the firmware list\. Nothing was sent to the device\.$/,
    },
  ];
  for (const [index, testCase] of cases.entries()) {
    test(testCase.name, async () => {
      const listed = sampleImage(`listed-${index}`, 100_000);
      const list = path.join(work, `bad-download-${index}.json`);
      writeFileSync(list, JSON.stringify(testCase.make(listed)));
      const files = { '/firmware.json': list };
      if (testCase.served) files['/app-2.4.1.bin'] = listed.file;
      const rig = await startRig(`bad-download-${index}`, site, files);
      const page = await openPage(browser, rig.bridge, { granted: ['device'] });
      try {
        await page.locator('#offered').waitFor({ state: 'visible', timeout: 30_000 });
        await page.waitForFunction(() => !document.querySelector('#run-u').disabled, null, { timeout: 30_000 });
        await runUpdate(page);
        assert.match(await textOf(page, '#message'), testCase.message);
        assert.ok(rig.bridge.events.some((event) => event.kind === 'http' && event.path === '/app-2.4.1.bin'), 'the file was not asked for');
        assert.deepEqual(rig.bridge.events.filter((event) => toDevice.includes(event.kind)), []);
        assert.deepEqual(rig.device.frames(), []);
        assert.deepEqual(await reportLines(page), []);
        assert.equal(await textOf(page, '#image-line'), '');
      } finally {
        await page.context().close();
        await rig.stop();
      }
    });
  }
});

describe('a firmware list that names anything but a file in the page\'s folder, or is malformed, is refused', () => {
  let bridge;
  const list = () => path.join(work, 'refused.json');
  before(async () => {
    // The file every case could point at, were it taken.
    writeFileSync(path.join(work, 'x.bin'), 'x');
    bridge = await startBridge({ site, files: { '/firmware.json': list(), '/x.bin': path.join(work, 'x.bin') }, buildDir });
  });
  after(() => bridge?.close());

  const good = { name: 'Test Synth', version: '2.4.1', file: 'x.bin', size: 1, sha256: sha256(Buffer.from('x')) };
  const fileProblem = /"file" must name a file in the page's own folder/;
  const cases = [
    ['another host', { file: 'https://elsewhere/app.bin' }, fileProblem],
    ['another host without a scheme', { file: '//elsewhere/app.bin' }, fileProblem],
    ['the folder above', { file: '../x.bin' }, fileProblem],
    ['a way up inside the path', { file: 'firmware/../../x.bin' }, fileProblem],
    ['the site\'s root', { file: '/x.bin' }, fileProblem],
    ['an escaped way up', { file: '%2e%2e/x.bin' }, fileProblem],
    ['a backslash', { file: '..\\x.bin' }, fileProblem],
    ['a query', { file: 'x.bin?v=2' }, fileProblem],
    ['a script address', { file: 'javascript:alert(1)' }, fileProblem],
    ['an empty path', { file: '' }, fileProblem],
    ['a digest of 63 digits', { sha256: 'a'.repeat(63) }, /"sha256" must be the file's SHA-256 as 64 hexadecimal digits/],
    ['a size of 0', { size: 0 }, /"size" must be the file's length in bytes/],
    ['a size as text', { size: '1' }, /"size" must be the file's length in bytes/],
    ['no version', { version: undefined }, /"version" must be a text of 1 to 100 characters/],
    // Blank is one set in both: Unicode's White_Space and the byte-order mark.
    ['a name of a byte-order mark', { name: '\ufeff' }, /"name" must be a text of 1 to 100 characters/],
    ['a name of a next-line character', { name: '\u0085' }, /"name" must be a text of 1 to 100 characters/],
    ['a version of ideographic and no-break spaces', { version: '\u3000\u00a0\u202f' }, /"version" must be a text of 1 to 100 characters/],
  ].map(([name, change, problem]) => [name, JSON.stringify({ ...good, ...change }), problem]);
  cases.push(['not JSON', '{"name": "Test Synth",', /it is not valid JSON/]);
  cases.push(['a list of firmware', JSON.stringify([good]), /it is not a JSON object/]);

  for (const [name, text, problem] of cases) {
    test(name, async () => {
      writeFileSync(list(), text);
      let seen;
      const page = await openPage(browser, bridge, {}, '/index.html', async (page) => {
        seen = await watchRequests(page.context());
      });
      try {
        await page.locator('#offered-problem').waitFor({ state: 'visible', timeout: 30_000 });
        // The person is told what to do; the maker's detail is in the report for support.
        assert.equal(await textOf(page, '#offered-problem'), 'This page\'s firmware list cannot be used; choose the firmware file instead.');
        const detail = (await supportReport(page)).split('\n').find((line) => line.startsWith('Firmware list: '));
        assert.match(detail ?? '', /^Firmware list: firmware\.json cannot be used: /);
        assert.match(detail, problem);
        assert.ok(await page.isHidden('#offered'));
        assert.equal(await textOf(page, 'h1'), 'otaflash');
        assert.deepEqual(seen.filter((url) => /elsewhere|x\.bin/.test(url)), []);
        assert.deepEqual(bridge.events.filter((event) => event.kind === 'http' && event.path === '/x.bin'), []);
      } finally {
        await page.context().close();
      }
      // The maker's check names the same problem before the page is published.
      const folder = path.join(work, `check-${name.replace(/\W+/g, '-')}`);
      mkdirSync(folder, { recursive: true });
      writeFileSync(path.join(folder, 'firmware.json'), text);
      writeFileSync(path.join(folder, 'x.bin'), 'x');
      const checked = checkManifest(folder);
      assert.equal(checked.status, 1, checked.stdout);
      assert.equal(checked.stdout, '');
      assert.match(checked.stderr, /^firmware\.json cannot be used: /);
      assert.match(checked.stderr, problem);
    });
  }

  test('a list with fields this page does not know is used, and nothing they name is fetched', async () => {
    writeFileSync(list(), JSON.stringify({ ...good, url: 'https://elsewhere/app.bin', channel: 'beta', signature: { key: 1 } }));
    let seen;
    const page = await openPage(browser, bridge, {}, '/index.html', async (page) => {
      seen = await watchRequests(page.context());
    });
    try {
      await page.locator('#offered').waitFor({ state: 'visible', timeout: 30_000 });
      assert.equal(await textOf(page, '#offered-name'), 'Test Synth');
      assert.ok(await page.isHidden('#offered-problem'));
      assert.deepEqual(seen.filter((url) => /elsewhere/.test(url)), []);
    } finally {
      await page.context().close();
    }
  });

  test('no address or parameter of the page can name another list or file', async () => {
    writeFileSync(list(), JSON.stringify(good));
    let seen;
    const page = await openPage(
      browser,
      bridge,
      {},
      '/index.html?firmware=https://elsewhere/firmware.json&file=../x.bin#firmware=evil.json',
      async (page) => {
        seen = await watchRequests(page.context());
      },
    );
    try {
      await page.locator('#offered').waitFor({ state: 'visible', timeout: 30_000 });
      assert.equal(await textOf(page, '#offered-name'), 'Test Synth');
      const asked = seen.map((url) => new URL(url)).filter((url) => url.protocol !== 'data:');
      assert.deepEqual(asked.filter((url) => url.host !== new URL(bridge.url).host), []);
      // Besides the page's own words (English in this browser), only the list.
      assert.deepEqual(asked.map((url) => url.pathname).filter((name) => /json|bin/.test(name)), ['/words/en.json', '/firmware.json']);
    } finally {
      await page.context().close();
    }
  });
});

test('a list that promises another firmware than its file: the page shows what the image says, the list\'s name only as its title', async () => {
  const image = sampleImage('promised', 70_000);
  const list = path.join(work, 'promised.json');
  writeFileSync(list, JSON.stringify(listing(image.bytes, 'app.bin', { name: 'My Synth', version: '2.4.1' })));
  const rig = await startRig('promised', site, { '/firmware.json': list, '/app.bin': image.file });
  const page = await openPage(browser, rig.bridge, { granted: ['device'] });
  try {
    await page.locator('#offered').waitFor({ state: 'visible', timeout: 30_000 });
    assert.equal(await textOf(page, 'h1'), 'Update My Synth');
    const shown = () => page.evaluate(() => `${document.title}\n${document.querySelector('main').innerText}`);
    assert.doesNotMatch(await shown(), /2\.4\.1/);
    await runUpdate(page);
    assert.equal(await textOf(page, '#image-line'), 'The offered firmware: demo-synth 1.0.0');
    assert.doesNotMatch(await shown(), /2\.4\.1/);
    assert.deepEqual(await rig.saved(), image.bytes);
  } finally {
    await page.context().close();
    await rig.stop();
  }
});

describe('web/publish.py check-manifest: whether the page will take a folder\'s list and file', () => {
  // The sample image is demo-synth 1.0.0; a list names it for people.
  const named = { name: 'Demo Synth', version: '1.0.0' };
  const notTheImage = (listed) => new RegExp(`^firmware\\.json names ${listed}, but app-2\\.4\\.1\\.bin is demo-synth 1\\.0\\.0 \\(its application descriptor\\): the page shows the image's name and version; correct the list or the file\n$`);
  const cases = [
    { name: 'a good folder', change: {}, status: 0, said: /^firmware\.json: the page offers Demo Synth 1\.0\.0: app-2\.4\.1\.bin, 70,000 bytes; its size, SHA-256 and image check pass\napp-2\.4\.1\.bin: ESP32-S3 application demo-synth 1\.0\.0, built .*\n$/ },
    { name: 'the project name in other letters and separators', change: { name: 'DEMO_synth' }, status: 0, said: /^firmware\.json: the page offers DEMO_synth 1\.0\.0: / },
    { name: 'a name that is not the image\'s project', change: { name: 'My Synth' }, status: 1, said: notTheImage('My Synth 1\\.0\\.0') },
    { name: 'a version that is not the image\'s', change: { version: '2.4.1' }, status: 1, said: notTheImage('Demo Synth 2\\.4\\.1') },
    { name: 'neither', change: { name: 'My Synth', version: '2.4.1' }, status: 1, said: notTheImage('My Synth 2\\.4\\.1') },
    { name: 'a field the page does not know', change: { notes: 'beta' }, status: 0, said: /\nfirmware\.json: the page ignores notes\n$/ },
    { name: 'a file below the folder', change: { file: 'firmware/app.bin' }, at: 'firmware/app.bin', status: 0, said: /^firmware\.json: the page offers Demo Synth 1\.0\.0: firmware\/app\.bin, 70,000 bytes/ },
    { name: 'the listed file missing', change: { file: 'app-2.4.2.bin' }, status: 1, said: /^firmware\.json cannot be used: app-2\.4\.2\.bin cannot be read \(No such file or directory\): the page could not download it\n$/ },
    { name: 'a wrong size', change: { size: 70_016 }, status: 1, said: /^firmware\.json cannot be used: app-2\.4\.1\.bin has 70,000 bytes, not the 70,016 of the firmware list\n$/ },
    { name: 'a wrong digest', change: { sha256: 'ab'.repeat(32) }, status: 1, said: /^firmware\.json cannot be used: app-2\.4\.1\.bin is not the listed firmware: its SHA-256 is not the list's\n$/ },
    { name: 'a file that is not an application', bytes: (image) => image.subarray(0, 50_000), status: 1, said: /^firmware\.json cannot be used: app-2\.4\.1\.bin: not an ESP32-S3 application image: it ends inside segment \d+ \(a partial download\?\): the page sends it only when the person ticks "Send this file anyway"\n$/ },
    { name: 'no list at all', list: false, status: 1, said: /firmware\.json cannot be read: No such file or directory: the page offers no firmware and asks for a file\n$/ },
  ];
  for (const [index, testCase] of cases.entries()) {
    test(testCase.name, () => {
      const folder = path.join(work, `manifest-${index}`);
      mkdirSync(path.join(folder, 'firmware'), { recursive: true });
      writeFileSync(path.join(folder, 'index.html'), '<!doctype html>');
      const image = sampleImage(`manifest-app-${index}`, 70_000);
      const bytes = testCase.bytes ? testCase.bytes(image.bytes) : image.bytes;
      writeFileSync(path.join(folder, testCase.at ?? 'app-2.4.1.bin'), bytes);
      if (testCase.list !== false)
        writeFileSync(path.join(folder, 'firmware.json'), JSON.stringify(listing(bytes, 'app-2.4.1.bin', { ...named, ...testCase.change })));
      const checked = checkManifest(folder);
      assert.equal(checked.status, testCase.status, checked.stdout + checked.stderr);
      assert.match(testCase.status === 0 ? checked.stdout : checked.stderr, testCase.said);
      assert.equal(testCase.status === 0 ? checked.stderr : checked.stdout, '');
    });
  }
});

test('the zip\'s README.txt says what the page shows at a plain http address of the network, and that the page in one file reads no firmware.json', () => {
  const readme = execFileSync('python3', ['-c', 'import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())', zipFile, `otaflash-${version}-web/README.txt`], { encoding: 'utf8' });
  const text = readme.replace(/\s+/g, ' ');
  // The notice the page shows there (page_ux.test.mjs opens it so).
  const notice = readFileSync(path.join(site, 'index.html'), 'utf8').match(/<section id="insecure"[^>]*>\s*<h2[^>]*>([^<]*)<\/h2>/)[1];
  assert.ok(text.includes(`"${notice}"`), `README.txt does not quote "${notice}"`);
  assert.doesNotMatch(text, /no Web Serial/);
  assert.match(text, /otaflash\.html opened from disk does not read firmware\.json/);
  assert.match(text, /-DOTAFLASH_WEB_FIRMWARE=/);
  assert.match(text, /python3 tools\/publish\.py check-manifest \./);
});

// The listed file's download is part of the run: a file chosen meanwhile waits for the
// run's end, however it ends, and the page names no file but the one it sends.
describe('a file dropped on the page while the listed firmware downloads', { concurrency: true }, () => {
  // `served`: the file the server sends, from a good image; the list names `listed`.
  const cases = [
    { name: 'the run ends', served: (bytes) => bytes, listed: 'served', sent: true },
    {
      name: 'the download fails its check',
      served: (bytes) => Buffer.concat([bytes.subarray(0, -1), Buffer.from([bytes.at(-1) ^ 1])]),
      listed: 'good',
      status: /^The downloaded app-2\.4\.1\.bin is not the listed firmware/,
    },
    // Its line asks for the user's word: the run does not start.
    { name: 'the file fails the image check', served: (bytes) => bytes.subarray(0, 60_000), listed: 'served' },
  ];
  // The file dropped, and the tool's line for it.
  let dropped;
  let droppedLine;
  before(async () => {
    dropped = sampleImage('held-dropped', 70_000);
    droppedLine = await consoleImageLine({ dir: dropped.dir, portFile: path.join(work, 'no-ports') });
  });
  for (const [index, testCase] of cases.entries()) {
    test(`waits until ${testCase.name}, then is the image`, async () => {
      const base = sampleImage(`held-listed-${index}`, 90_000);
      const servedBytes = testCase.served(base.bytes);
      const listedBytes = testCase.listed === 'served' ? servedBytes : base.bytes;
      writeFileSync(base.file, servedBytes);
      const list = path.join(work, `held-${index}.json`);
      writeFileSync(list, JSON.stringify(listing(listedBytes, 'app-2.4.1.bin')));
      let release;
      const until = new Promise((resolve) => (release = resolve));
      const rig = await startRig(`held-${index}`, site, { '/firmware.json': list, '/app-2.4.1.bin': { file: base.file, until } });
      const page = await openPage(browser, rig.bridge, { granted: ['device'] });
      try {
        await page.locator('#offered').waitFor({ state: 'visible', timeout: 30_000 });
        await page.waitForFunction(() => !document.querySelector('#run-u').disabled, null, { timeout: 30_000 });
        await page.click('#run-u');
        assert.ok(await waitUntil(() => rig.bridge.events.some((event) => event.kind === 'http-held'), 10_000), 'the page did not ask for the file');
        // Dropped as a person drops it, from this computer.
        await page.evaluate(async (bytes) => {
          const transfer = new DataTransfer();
          transfer.items.add(new File([new Uint8Array(bytes)], 'mysynth-v2.0.bin'));
          document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
        }, [...dropped.bytes]);
        await new Promise((resolve) => setTimeout(resolve, 500));
        const duringDownload = await page.evaluate(() => document.querySelector('main').innerText);
        assert.doesNotMatch(duringDownload, /from this computer is used instead|mysynth|demo-synth 1\.0\.0, built/);
        release();
        if (testCase.sent || testCase.status) await waitForDone(page, 90_000);
        if (testCase.status) assert.match(await textOf(page, '#status'), testCase.status);
        if (testCase.sent) {
          assert.deepEqual(withoutDurations(await reportLines(page)), updateReport(listedBytes));
          assert.deepEqual(await rig.saved(), listedBytes);
        } else {
          assert.deepEqual(rig.device.frames(), []);
        }
        // Then the dropped file is the image, and the list's offer is set aside.
        const droppedDetail = () => page.$eval('#image-line', (line) => line.dataset.detail);
        assert.ok(await waitUntil(async () => (await droppedDetail()) === droppedLine, 30_000), await droppedDetail());
        assert.match(await textOf(page, '#image-line'), /^mysynth-v2\.0\.bin: /);
        assert.equal(await textOf(page, '#offered-hint'), 'A file from this computer is used instead.');
        assert.equal(await page.$eval('#app-file', (input) => input.files[0]?.name), 'mysynth-v2.0.bin');
        await runUpdate(page);
        assert.deepEqual(withoutDurations(await reportLines(page)), updateReport(dropped.bytes));
        assert.deepEqual(await rig.saved(), dropped.bytes);
      } finally {
        release();
        await page.context().close();
        await rig.stop();
      }
    });
  }
});

describe('a firmware list or file served as a redirect is not followed', { concurrency: true }, () => {
  // The page is at /tools/; the redirects lead to the site's root, out of its folder.
  const cases = [
    { name: 'firmware.json', redirects: ['/tools/firmware.json'], shown: 'This page\'s firmware list cannot be used; choose the firmware file instead.' },
    { name: 'the listed file', redirects: ['/tools/app-2.4.1.bin'], status: /^App-2\.4\.1\.bin could not be downloaded \(the server answered with a redirect, which this page does not follow\)\. Nothing was sent to the device\.$/ },
  ];
  for (const [index, testCase] of cases.entries()) {
    test(testCase.name, async () => {
      const image = sampleImage(`redirect-${index}`, 70_000);
      const list = path.join(work, `redirect-${index}.json`);
      writeFileSync(list, JSON.stringify(listing(image.bytes, 'app-2.4.1.bin')));
      const files = {
        '/tools/firmware.json': list,
        '/tools/app-2.4.1.bin': image.file,
        '/firmware.json': list,
        '/app-2.4.1.bin': image.file,
      };
      for (const from of testCase.redirects) files[from] = { redirect: from.replace('/tools', '') };
      const root = path.join(work, `redirect-site-${index}`);
      mkdirSync(root);
      symlinkSync(site, path.join(root, 'tools'));
      const rig = await startRig(`redirect-${index}`, root, files);
      const page = await openPage(browser, rig.bridge, { granted: ['device'] }, '/tools/');
      try {
        if (testCase.shown) {
          await page.locator('#offered-problem').waitFor({ state: 'visible', timeout: 30_000 });
          assert.equal(await textOf(page, '#offered-problem'), testCase.shown);
          const detail = (await supportReport(page)).split('\n').find((line) => line.startsWith('Firmware list: '));
          assert.match(detail ?? '', /redirect/);
          assert.ok(await page.isHidden('#offered'));
        } else {
          await page.locator('#offered').waitFor({ state: 'visible', timeout: 30_000 });
          await page.waitForFunction(() => !document.querySelector('#run-u').disabled, null, { timeout: 30_000 });
          await runUpdate(page);
          assert.match(await textOf(page, '#status'), testCase.status);
          assert.deepEqual(rig.bridge.events.filter((event) => toDevice.includes(event.kind)), []);
        }
        const asked = rig.bridge.events.filter((event) => event.kind === 'http').map((event) => event.path);
        assert.deepEqual(asked.filter((asked) => /^\/(firmware\.json|app-2\.4\.1\.bin)$/.test(asked)), [], 'a redirect was followed');
      } finally {
        await page.context().close();
        await rig.stop();
      }
    });
  }
});
