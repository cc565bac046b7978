// The screenshots in docs/: the page after an update on the simulated device, in English
// (docs/web-page.png, the README's) and in Japanese (docs/web-page-ja.png). The browser
// tests make them (words.test.mjs), so that they show the page as it is.

import { copyFileSync } from 'node:fs';
import path from 'node:path';
import { setUpPage, waitForDone } from './page_helpers.mjs';

const anOutput = { name: 'USB MIDI Interface', state: 'connected' };

// Makes the screenshots in `docs` with `browser`, the page of `site` and the firmware
// `goodDir`/app.bin; their files go to `work`. Returns their paths.
export async function shootDocs({ browser, work, site, goodDir, docs }) {
  const made = [];
  // The file under a name a musician's would have.
  const file = path.join(work, 'mysynth-2.4.1.bin');
  copyFileSync(path.join(goodDir, 'app.bin'), file);
  for (const [language, name] of [['en', 'web-page.png'], ['ja', 'web-page-ja.png']]) {
    const setup = await setUpPage(browser, work, `docs-${language}`, {
      settings: { granted: ['device'], midiOutputs: [anOutput] },
      site,
      contextOptions: { locale: language, viewport: { width: 760, height: 900 } },
    });
    try {
      const { page } = setup;
      await page.setInputFiles('#app-file', file);
      await page.waitForFunction(() => /\bgood\b/.test(document.querySelector('#image-line').className), null, { timeout: 60_000 });
      await page.click('#run-u');
      await waitForDone(page, 60_000);
      await page.evaluate(() => document.activeElement?.blur());
      const target = path.join(docs, name);
      await page.screenshot({ path: target, fullPage: true, animations: 'disabled' });
      made.push(target);
    } finally {
      await setup.tearDown();
    }
  }
  return made;
}
