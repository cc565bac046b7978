// The page in every language it has: its catalogues (web/site/words/) against English,
// publish.py check-words, the choice of language (the address, the menu, the browser),
// each language on the stand-ins for the ways a run ends most often, the report for
// support (English whatever the page shows), axe-core, the layout at 320 px, and the
// screenshots of docs/ (screenshots.mjs).

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { gzipSync } from 'node:zlib';
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './browser.mjs';
import { appFolder, closeWork, makeWork, setUpPage, waitForDone } from './page_helpers.mjs';
import { consoleImageLine, repoRoot } from './processes.mjs';
import { shootDocs } from './screenshots.mjs';

const site = process.env.OTAFLASH_WEB_SITE ?? path.join(repoRoot, 'build-web/site');
const wordsDir = path.join(repoRoot, 'web/site/words');
const screenshots = process.env.OTAFLASH_SCREENSHOTS ?? path.join(repoRoot, 'build-web/screenshots');
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const catalogues = Object.fromEntries(
  readdirSync(wordsDir)
    .filter((name) => name.endsWith('.json'))
    .map((name) => [name.slice(0, -'.json'.length), JSON.parse(readFileSync(path.join(wordsDir, name), 'utf8'))]),
);
const english = catalogues.en;
const languages = Object.keys(catalogues).sort();

// ---- the catalogues -----------------------------------------------------------------

const forms = (text) => (typeof text === 'object' ? Object.values(text) : [text]);
const placeholders = (text) => [...new Set(forms(text).flatMap((form) => [...form.matchAll(/\{(\w+)\}/g)].map((match) => match[1])))].sort();
// What may stay as in English: names, and the words every language writes the same.
const sameInEveryLanguage = /\bkB\b|\bmin\b|\bs\b|otaflash|ESP32-S3|SHA-256|Web Serial|Web MIDI|MIDI|USB|Chrome|Edge|Opera|Windows|macOS|Linux|ChromeOS|http:\/\/localhost|https:\/\/|\.bin|dialout|sudo usermod -aG dialout \$USER|udev|ALSA|snd-seq|\{\w+\}|<\/?b>|[\d\s.,:;!?()"'«»“”·…\-–—/%+]/g;

describe('the catalogues', () => {
  test('the nine languages are there, and each has the keys of English and nothing else', () => {
    assert.deepEqual(languages, ['de', 'en', 'es', 'fr', 'it', 'ja', 'ko', 'pt-BR', 'zh-Hans']);
    for (const language of languages) assert.deepEqual(Object.keys(catalogues[language]).sort(), Object.keys(english).sort(), language);
  });

  test('per key: the placeholders of English, the same kind of entry, no empty text, and not English where words are expected', () => {
    const problems = [];
    for (const language of languages) {
      for (const [key, source] of Object.entries(english)) {
        const text = catalogues[language][key];
        if (text === undefined) continue;  // the test above names it
        if (typeof text !== typeof source) problems.push(`${language} ${key}: ${typeof source === 'object' ? 'plural forms' : 'one text'} as in English`);
        if (typeof text === 'object' && !('other' in text)) problems.push(`${language} ${key}: no "other" form`);
        if (forms(text).some((form) => typeof form !== 'string' || !form.trim())) problems.push(`${language} ${key}: empty`);
        if (placeholders(text).join() !== placeholders(source).join()) problems.push(`${language} ${key}: {${placeholders(text)}}, not {${placeholders(source)}}`);
        if (language !== 'en' && JSON.stringify(text) === JSON.stringify(source) && forms(source).some((form) => form.replace(sameInEveryLanguage, '') !== ''))
          problems.push(`${language} ${key}: the English text "${forms(source)[0]}"`);
      }
    }
    assert.deepEqual(problems, []);
  });

  test('the hosted page, with English and its largest other catalogue, stays within 300 KB with gzip', () => {
    const files = readdirSync(site).filter((name) => statSync(path.join(site, name)).isFile() && !/^otaflash.*\.html$/.test(name));
    const others = readdirSync(path.join(site, 'words')).filter((name) => name !== 'en.json');
    const largest = others.sort((a, b) => statSync(path.join(site, 'words', b)).size - statSync(path.join(site, 'words', a)).size)[0];
    files.push('words/en.json', `words/${largest}`);
    const total = files.reduce((sum, name) => sum + gzipSync(readFileSync(path.join(site, name)), { level: 9 }).length, 0);
    console.log(`the hosted page's download: ${total} bytes with gzip -9 (${files.length} files)`);
    assert.ok(total <= 300_000, `${total} bytes`);
  });

  test('every plural entry has the forms its language uses for the counts a page shows (0 to 1,000)', () => {
    for (const language of languages) {
      const rules = new Intl.PluralRules(language);
      const needed = new Set(Array.from({ length: 1001 }, (_, count) => rules.select(count)));
      for (const [key, text] of Object.entries(catalogues[language])) {
        if (typeof text !== 'object') continue;
        for (const form of needed) assert.ok(form in text || form === 'other', `${language} ${key}: no "${form}" form`);
      }
    }
  });
});

// ---- publish.py check-words ---------------------------------------------------------

describe('publish.py check-words', () => {
  let work;
  before(() => (work = makeWork('check-words')));
  after(() => closeWork(null, work));

  const checkWords = (folder) => spawnSync('python3', [path.join(repoRoot, 'web/publish.py'), 'check-words', folder], { encoding: 'utf8' });

  // A copy of the page's catalogues, with `change` applied to German.
  function folderWith(name, change) {
    const folder = path.join(work, name, 'words');
    mkdirSync(path.dirname(folder), { recursive: true });
    cpSync(wordsDir, folder, { recursive: true });
    const german = JSON.parse(readFileSync(path.join(folder, 'de.json'), 'utf8'));
    change(german);
    writeFileSync(path.join(folder, 'de.json'), JSON.stringify(german, null, 2));
    return folder;
  }

  // A key of English with a placeholder, and one without.
  const withPlaceholder = Object.keys(english).find((key) => typeof english[key] === 'string' && /\{\w+\}/.test(english[key]));
  const plain = Object.keys(english).find((key) => typeof english[key] === 'string' && !/\{\w+\}/.test(english[key]));

  const cases = [
    { name: 'the page\'s own catalogues', change: () => {}, status: 0, out: /^9 catalogues \(de, en, es, fr, it, ja, ko, pt-BR, zh-Hans\): the same keys and placeholders as en\.json, no empty text$/m },
    { name: 'a missing key', change: (german) => delete german[plain], status: 1, err: new RegExp(`^de\\.json: missing ${plain.replace(/\./g, '\\.')}$`, 'm') },
    {
      name: 'a wrong placeholder',
      change: (german) => (german[withPlaceholder] = german[withPlaceholder].replace(/\{(\w+)\}/, '{$1s}')),
      status: 1,
      err: new RegExp(`^de\\.json: ${withPlaceholder.replace(/\./g, '\\.')}: placeholders .*, not .* as in en\\.json$`, 'm'),
    },
    { name: 'an empty text', change: (german) => (german[plain] = ' '), status: 1, err: new RegExp(`^de\\.json: ${plain.replace(/\./g, '\\.')}: empty text$`, 'm') },
    { name: 'a key English lacks', change: (german) => (german['status.unknown'] = 'Unbekannt'), status: 1, err: /^de\.json: status\.unknown is not in en\.json$/m },
  ];
  for (const { name, change, status, out, err } of cases) {
    test(name, () => {
      const folder = folderWith(name.replace(/\W+/g, '-'), change);
      // The folder of the catalogues, or the page's folder that holds them.
      for (const argument of [folder, path.dirname(folder)]) {
        const result = checkWords(argument);
        assert.equal(result.status, status, result.stderr);
        if (out) assert.match(result.stdout, out);
        if (err) assert.match(result.stderr, err);
        if (status !== 0) assert.equal(result.stderr.trim().split('\n').length, 1, `only the one problem: ${result.stderr}`);
      }
    });
  }
});

// ---- the page in each language ------------------------------------------------------

let work;
let browser;
let goodDir;
const anOutput = { name: 'USB MIDI Interface', state: 'connected' };

// A catalogue's text for `key` in `language` with `params`, as words.js fills it.
function text(language, key, params = {}) {
  let entry = catalogues[language][key];
  if (typeof entry === 'object') entry = entry[new Intl.PluralRules(language).select(params.count)] ?? entry.other;
  return entry.replace(/\{(\w+)\}/g, (placeholder, name) =>
    name in params ? (typeof params[name] === 'number' ? new Intl.NumberFormat(language).format(params[name]) : params[name]) : placeholder);
}

// The page in `language` (the browser's own, unless `address` adds a ?lang=), at `width`
// px in the `scheme` colour scheme.
async function setUp(name, { language = 'en', locale, width = 1280, scheme = 'light', deviceArgs = [], settings = { granted: ['device'] }, otherPorts = [], query = '', beforeLoad } = {}) {
  const setup = await setUpPage(browser, work, name, {
    deviceArgs,
    settings: { midiOutputs: [anOutput], ...settings },
    otherPorts,
    site,
    query,
    contextOptions: { locale: locale ?? language },
    beforeLoad: async (page) => {
      await page.setViewportSize({ width, height: 900 });
      await page.emulateMedia({ colorScheme: scheme });
      await beforeLoad?.(page);
    },
  });
  await ready(setup.page);
  return setup;
}

// The page has its words: it leaves 'loading' once its language is chosen and shown.
const ready = (page) => page.waitForFunction(() => document.body.dataset.state !== 'loading', null, { timeout: 30_000 });

async function chooseFile(page) {
  await page.setInputFiles('#app-file', path.join(goodDir, 'app.bin'));
  await page.waitForFunction(() => /\bgood\b/.test(document.querySelector('#image-line').className), null, { timeout: 60_000 });
}

async function run(page, fn, { choosePort = false } = {}) {
  if (fn !== 'u') await page.$eval('details.advanced', (details) => (details.open = true));
  await page.click(`#run-${fn}`);
  if (choosePort) {
    await page.locator('#choose-port').waitFor({ state: 'visible', timeout: 30_000 });
    await page.click('#choose-port');
  }
  await waitForDone(page, 60_000);
}

// What sticks out of the window, or is cut in its box, at the page's width: one line each.
const cutOrOverflowing = (page) =>
  page.evaluate(() => {
    const problems = [];
    for (const element of document.querySelectorAll('body *')) {
      if (!element.checkVisibility() || element.closest('.visually-hidden, script, style')) continue;
      const box = element.getBoundingClientRect();
      const style = getComputedStyle(element);
      const scrolls = ['auto', 'scroll'].includes(style.overflowX);
      const describe = `${element.localName}${element.id ? `#${element.id}` : ''}${element.className ? `.${element.className}` : ''}`;
      if (box.right > document.documentElement.clientWidth + 0.5 || box.left < -0.5) problems.push(`${describe} sticks out (${box.left}..${box.right})`);
      else if (!scrolls && element.clientWidth > 0 && element.scrollWidth > element.clientWidth + 1)
        problems.push(`${describe}: its text is ${element.scrollWidth} px wide in ${element.clientWidth} px`);
    }
    if (document.documentElement.scrollWidth > document.documentElement.clientWidth) problems.push('the page scrolls sideways');
    return problems;
  });

async function axeViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(() => window.axe.run(document));
  return result.violations.map((violation) => `${violation.id} (${violation.impact}): ${violation.help} at ${violation.nodes.map((node) => node.target.join(' ')).join(', ')}`);
}

const shown = async (page, selector) => (await page.textContent(selector)).trim();

before(async () => {
  assert.ok(existsSync(path.join(site, 'index.html')), `no page in ${site}: run scripts/web.sh first`);
  work = makeWork('words');
  mkdirSync(screenshots, { recursive: true });
  browser = await launchBrowser();
  goodDir = appFolder(work, 'good', 70_000);
  await consoleImageLine({ dir: goodDir, portFile: path.join(work, 'no-ports') });
});
after(() => closeWork(browser, work));

// The ways a run ends most often, each with its outcome's keys: the status (the
// headline), the advice (one next step) and what the rest under it holds.
const outcomes = [
  {
    name: 'a successful update',
    fn: 'u',
    status: 'status.doneRestarting',
    advice: 'advice.unplugOnceBack',
    more: [],
  },
  {
    name: 'MIDI refused',
    fn: 'u',
    deviceArgs: null,
    settings: { granted: [], midi: 'refuse', chooser: 'cancel' },
    choosePort: true,
    status: 'status.midi.refused',
    advice: 'advice.midi.refused',
    more: ['status.noPortChosen', 'more.notReplaced'],
  },
  {
    name: 'a port held by another program',
    fn: 't',
    deviceArgs: null,
    otherPorts: [{ path: '/nonexistent/ttyACM0', usbVendorId: 0x303a, usbProductId: 0x1001, device: 'held' }],
    settings: { granted: ['held'] },
    choosePort: true,
    status: 'status.portNotOpened',
    advice: 'advice.closeOtherProgram',
    more: ['more.linuxPermission', 'more.notReplaced', 'more.staysUntilRestart'],
  },
  {
    name: 'no device',
    fn: 't',
    deviceArgs: null,
    settings: { granted: [], chooser: 'cancel' },
    choosePort: true,
    status: 'status.noPortChosen',
    advice: 'advice.connectThenChoose',
    more: ['more.notReplaced', 'more.staysForNextRun'],
  },
];

describe('the page in each language, on the stand-ins at 320 px', () => {
  for (const language of languages) {
    test(language, async () => {
      for (const outcome of outcomes) {
        const setup = await setUp(`${language}-${outcome.name.replace(/\W+/g, '-')}`, { language, width: 320, ...outcome });
        try {
          const { page } = setup;
          assert.equal(await page.getAttribute('html', 'lang'), language);
          assert.equal(await page.title(), text(language, 'title'));
          await chooseFile(page);
          await run(page, outcome.fn, outcome);
          const status = await shown(page, '#status');
          const advice = await shown(page, '#advice');
          const more = await shown(page, '#advice-more');
          const where = `${language}, ${outcome.name}: ${status} | ${advice} | ${more}`;
          assert.equal(status, text(language, outcome.status), where);
          assert.equal(advice, text(language, outcome.advice), where);
          for (const key of outcome.more) assert.ok(more.includes(text(language, key)), `${where}: no ${key}`);
          if (language !== 'en') {
            assert.notEqual(status, text('en', outcome.status), `${where}: English`);
            assert.notEqual(advice, text('en', outcome.advice), `${where}: English`);
          }
          assert.deepEqual(await cutOrOverflowing(page), [], where);
        } finally {
          await setup.tearDown();
        }
      }
    });
  }
});

describe('which language', () => {
  test('?lang= wins over the browser\'s languages; the menu switches at once, also the title, and is remembered after a reload', async () => {
    const setup = await setUp('choice', { locale: 'de-AT', query: '?lang=ja' });
    try {
      const { page } = setup;
      assert.equal(await page.getAttribute('html', 'lang'), 'ja');
      assert.equal(await page.title(), text('ja', 'title'));
      assert.equal(await page.inputValue('#language'), 'ja');
      await page.selectOption('#language', 'fr');
      await page.waitForFunction(() => document.documentElement.lang === 'fr', null, { timeout: 5000 });
      assert.equal(await page.getAttribute('html', 'lang'), 'fr');
      assert.equal(await page.title(), text('fr', 'title'));
      assert.equal(await page.getAttribute('#language', 'aria-label'), text('fr', 'aria.language'));
      // The address follows the menu, so that a reload keeps the choice.
      assert.match(page.url(), /[?&]lang=fr\b/);
      await page.goto(page.url().replace(/\?.*$/, ''));
      await ready(page);
      assert.equal(await page.getAttribute('html', 'lang'), 'fr');
      assert.equal(await page.inputValue('#language'), 'fr');
    } finally {
      await setup.tearDown();
    }
  });

  test('the browser\'s first language that the page has: de-AT finds German, pt-PT Portuguese (Brazil), zh-SG Chinese (Simplified), zh-TW none', async () => {
    for (const [locale, expected] of [['de-AT', 'de'], ['pt-PT', 'pt-BR'], ['zh-SG', 'zh-Hans'], ['zh-CN', 'zh-Hans'], ['zh-TW', 'en'], ['sv-SE', 'en']]) {
      const setup = await setUp(`locale-${locale}`, { locale });
      try {
        assert.equal(await setup.page.getAttribute('html', 'lang'), expected, locale);
      } finally {
        await setup.tearDown();
      }
    }
  });

  test('switching during a run changes the words, not the run', async () => {
    const setup = await setUp('switch-during-run', { language: 'en', deviceArgs: ['--erase-per-mib', '3000'] });
    try {
      const { page } = setup;
      await chooseFile(page);
      await page.click('#run-u');
      await page.waitForFunction(() => document.querySelector('#progress-label').textContent !== '' && !document.querySelector('#progress-box').hidden, null, { timeout: 30_000 });
      await page.selectOption('#language', 'de');
      await page.waitForFunction(() => document.documentElement.lang === 'de', null, { timeout: 5000 });
      await waitForDone(page, 60_000);
      assert.equal(await shown(page, '#status'), text('de', 'status.doneRestarting'));
    } finally {
      await setup.tearDown();
    }
  });
});

describe('the report for support after a German run', () => {
  test('is in English, with the language it was shown in', async () => {
    const setup = await setUp('german-report', { language: 'de', settings: { granted: ['device'], midi: 'refuse' } });
    try {
      const { page } = setup;
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await chooseFile(page);
      await run(page, 't');
      assert.equal(await shown(page, '#status'), text('de', 'status.tAnswered'));
      await page.click('#copy-report');
      await page.waitForFunction(() => document.querySelector('#copy-result').textContent !== '');
      assert.equal(await shown(page, '#copy-result'), text('de', 'note.copied'));
      const copied = (await page.evaluate(() => navigator.clipboard.readText())).split('\n');
      assert.equal(copied[3], 'Language: de (from the browser)');
      const notes = copied.filter((line) => line.includes('[page] '));
      assert.ok(notes.some((line) => line.endsWith(`[page] ${text('en', 'status.tAnswered')} ${text('en', 'advice.nothingSent')}`)), notes.join('\n'));
      assert.ok(notes.some((line) => line.includes('MIDI: refused')), notes.join('\n'));
      const germanOnly = Object.keys(english).map((key) => typeof catalogues.de[key] === 'string' && catalogues.de[key] !== english[key] ? catalogues.de[key] : null).filter((value) => value && value.length > 12 && !/\{/.test(value));
      for (const line of copied) for (const german of germanOnly) assert.ok(!line.includes(german), `German in the report: ${line}`);
    } finally {
      await setup.tearDown();
    }
  });
});

describe('accessibility and layout in German and Japanese', () => {
  for (const language of ['de', 'ja']) {
    test(`axe-core finds nothing in ${language}, light and dark, before and after a run; at 320 px nothing is cut`, async () => {
      for (const scheme of ['light', 'dark']) {
        for (const width of [320, 1280]) {
          const name = `${language}-${width}-${scheme}`;
          const setup = await setUp(name, { language, width, scheme, settings: { granted: ['device'], midi: 'refuse' } });
          try {
            const { page } = setup;
            await page.$eval('details.advanced', (details) => (details.open = true));
            assert.deepEqual(await axeViolations(page), [], `${name} before a run`);
            assert.deepEqual(await cutOrOverflowing(page), [], `${name} before a run`);
            await chooseFile(page);
            await run(page, 't');
            await page.$eval('details.report-box', (details) => (details.open = true));
            assert.deepEqual(await axeViolations(page), [], `${name} after a run`);
            assert.deepEqual(await cutOrOverflowing(page), [], `${name} after a run`);
            await page.screenshot({ path: path.join(screenshots, `page-${name}.png`), fullPage: true });
          } finally {
            await setup.tearDown();
          }
        }
      }
    });
  }
});

describe('the screenshots of docs/', () => {
  test('are made from the page after an update, in English and in Japanese', async () => {
    const made = await shootDocs({ browser, work, site, goodDir, docs: path.join(repoRoot, 'docs') });
    for (const file of made) assert.ok(readFileSync(file).length > 10_000, `${file} is too small to show the page`);
  });
});
