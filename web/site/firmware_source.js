// The firmware this page offers itself, so that nobody has to find and choose the right
// file: the one a single-file page carries (<script id="offered-firmware">, written by
// web/publish.py), or the one that firmware.json beside the page lists:
//   {"name": "...", "version": "...", "file": "app-2.4.1.bin", "size": N, "sha256": "hex"}
// Fields besides these five are left alone: a list written for a later page still serves.
// A listed file is downloaded when a run starts, as part of the run, and nothing goes to
// the device unless its size and SHA-256 are the list's. Only a file in the page's own
// folder is taken, and nothing but firmware.json names it: no address, parameter or
// redirect can make this page send someone else's firmware. A file chosen on this
// computer replaces the offer until the offer is taken again. What is wrong with a list
// is the maker's to read (the report for support, web/publish.py check-manifest): the
// person using the page is only told to choose the file.
//
// app.js calls:
//   firmwareSource.find(use, t)  at start; use(bytes or null) puts the offered firmware in
//                              place of a chosen file, or clears it; t: the page's words
//   firmwareSource.prepare()   before a run: when the offer is in use, its bytes,
//                              downloaded and checked, go to use(); throws an Error whose
//                              message says why nothing can be sent
//   firmwareSource.fileChosen()  a file of this computer replaces the offer
//   firmwareSource.problem()     why the offer cannot be used, for support ('' if it can)
//   firmwareSource.wordsChanged()  shows its words again, in the page's new language
'use strict';

const firmwareSource = (() => {
  const listName = 'firmware.json';
  const maxTextLength = 100;
  const maxSize = 0xffffffff;  // the protocol's length field
  // A blank "name" or "version": nothing but Unicode's White_Space and the byte-order
  // mark, written out as web/publish.py has it (trim() is another set than Python's).
  const blank = /^[\t-\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]*$/;

  const element = id => document.getElementById(id);
  const block = element('offered');
  const nameLine = element('offered-name');
  const hint = element('offered-hint');
  const downloadRow = element('download-row');
  const downloadBar = element('download-progress');
  const downloadText = element('download-text');
  const useButton = element('use-offered');
  const problemLine = element('offered-problem');

  let offer = null;    // the listing, once found and valid
  let bytes = null;    // its bytes, once they are known to be the listed ones
  let inUse = false;   // the offer is what a run sends
  let carried = false; // the offer is part of this file
  let use = () => {};
  let words = key => key;  // the page's words (words.js t()), handed in by find()

  // ---- the list ----

  // Why a listing cannot be taken, or '' when it can.
  function listingProblem(listing) {
    if (typeof listing !== 'object' || listing === null || Array.isArray(listing))
      return 'it is not a JSON object';
    for (const key of ['name', 'version']) {
      const text = listing[key];
      if (typeof text !== 'string' || blank.test(text) || text.length > maxTextLength ||
          /[\u0000-\u001f\u007f]/.test(text))
        return `"${key}" must be a text of 1 to ${maxTextLength} characters`;
    }
    if (!isFolderPath(listing.file))
      return '"file" must name a file in the page\'s own folder or below it, such as ' +
             '"app-2.4.1.bin" or "firmware/app.bin" (letters, digits, . _ + - and /; no ' +
             'address, no leading /, no ..)';
    if (!Number.isSafeInteger(listing.size) || listing.size < 1 || listing.size > maxSize)
      return `"size" must be the file's length in bytes, a whole number from 1 to ${maxSize}`;
    if (typeof listing.sha256 !== 'string' || !/^[0-9a-fA-F]{64}$/.test(listing.sha256))
      return '"sha256" must be the file\'s SHA-256 as 64 hexadecimal digits';
    return '';
  }

  // A plain relative path: segments of a few safe characters, none of them . or ..,
  // so no scheme, host, query, fragment, escape, backslash or way out of the folder.
  function isFolderPath(path) {
    return typeof path === 'string' && path.length <= 255 &&
        path.split('/').every(segment => /^[A-Za-z0-9._+-]+$/.test(segment) &&
                                         segment !== '.' && segment !== '..');
  }

  // The listed file's address, beside the page; checked once more as an address.
  function fileUrl(path) {
    const folder = new URL('.', document.baseURI);
    const url = new URL(path, folder);
    if (url.origin !== folder.origin || !url.pathname.startsWith(folder.pathname) ||
        url.search || url.hash)
      throw new Error(`"file" leads out of the page's folder: ${path}`);
    return url;
  }

  // A redirect is not followed: it could lead anywhere on the site, out of the page's
  // folder, and only the address before it was checked.
  const fetchOptions = {mode: 'same-origin', cache: 'no-cache', credentials: 'same-origin',
                        redirect: 'manual'};
  const redirected = response => response.type === 'opaqueredirect';

  async function readList() {
    // A page opened from disk cannot read the files beside it.
    if (location.protocol === 'file:') return null;
    let response;
    try {
      response = await fetch(new URL(listName, document.baseURI), fetchOptions);
    } catch (error) {
      return null;  // no list to be had: the page works as one without
    }
    if (redirected(response))
      throw new Error('the server answered with a redirect, which this page does not follow: ' +
                      `publish ${listName} itself in the page's folder`);
    if (response.status === 404) return null;
    if (!response.ok) throw new Error(`it could not be read (HTTP ${response.status})`);
    let listing;
    try {
      listing = JSON.parse(await response.text());
    } catch (error) {
      throw new Error('it is not valid JSON');
    }
    const problem = listingProblem(listing);
    if (problem) throw new Error(problem);
    fileUrl(listing.file);
    return listing;
  }

  // ---- the offer's bytes ----

  function hex(buffer) {
    return [...new Uint8Array(buffer)].map(byte => byte.toString(16).padStart(2, '0')).join('');
  }

  // Throws unless `data` is the listed file: its length, then its SHA-256.
  async function check(data, listing, what) {
    if (data.length !== listing.size)
      throw new Error(`${what} has ${data.length.toLocaleString('en-US')} bytes, not the ` +
                      `${listing.size.toLocaleString('en-US')} of the firmware list`);
    if (!crypto.subtle)
      throw new Error('this page cannot compute SHA-256 digests here: open it over https');
    const digest = hex(await crypto.subtle.digest('SHA-256', data));
    if (digest !== listing.sha256.toLowerCase())
      throw new Error(`${what} is not the listed firmware: its SHA-256 is not the list's`);
  }

  const kilobytes = count => Math.round(count / 1000);

  let downloaded = null;  // [received, total] of the download shown, for its words
  function showDownload(received, total) {
    downloadRow.hidden = false;
    downloadBar.max = total;
    downloadBar.value = received;
    downloaded = [received, total];
    showDownloadText();
  }

  function showDownloadText() {
    if (!downloaded) return;
    const [received, total] = downloaded;
    downloadText.textContent = words('offer.downloading',
        {file: offer.file, received: kilobytes(received), total: kilobytes(total)});
  }

  // The listed file, read to its listed length and no further.
  async function download() {
    let response;
    try {
      response = await fetch(fileUrl(offer.file), fetchOptions);
    } catch (error) {
      throw new Error(`${offer.file} could not be downloaded (${error.message})`);
    }
    if (redirected(response))
      throw new Error(`${offer.file} could not be downloaded (the server answered with a ` +
                      'redirect, which this page does not follow)');
    if (!response.ok)
      throw new Error(`${offer.file} could not be downloaded (HTTP ${response.status})`);
    const data = new Uint8Array(offer.size);
    let received = 0;
    showDownload(0, offer.size);
    const reader = response.body.getReader();
    for (;;) {
      let chunk;
      try {
        chunk = await reader.read();
      } catch (error) {
        throw new Error(`the download of ${offer.file} broke off (${error.message})`);
      }
      if (chunk.done) break;
      if (received + chunk.value.length > offer.size) {
        reader.cancel().catch(() => {});
        throw new Error(`the downloaded ${offer.file} is longer than the ` +
                        `${offer.size.toLocaleString('en-US')} bytes of the firmware list`);
      }
      data.set(chunk.value, received);
      received += chunk.value.length;
      showDownload(received, offer.size);
    }
    await check(data.subarray(0, received), offer, `the downloaded ${offer.file}`);
    return data;
  }

  function decodeBase64(text) {
    const binary = atob(text);
    const data = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) data[i] = binary.charCodeAt(i);
    return data;
  }

  // ---- what the page shows ----

  const capitalized = text => text[0].toUpperCase() + text.slice(1);

  // The page's heading and lead name the firmware it sends, while that is the offer.
  const heading = document.querySelector('h1');
  const lead = document.querySelector('header .lead');
  const plainHeading = heading.textContent;

  function showHeading() {
    if (!offer || !inUse) {
      heading.textContent = plainHeading;
      lead.replaceChildren(...withBold(words('header.lead')));
      document.title = words('title');
      return;
    }
    // A single file's name and version are its image's own. A list's are the maker's
    // words, which the image may not bear out: its name is only the page's title, and
    // what the firmware is, the image's line says once it is downloaded.
    heading.textContent = carried ? words('offer.headingVersion', {name: offer.name, version: offer.version})
                                  : words('offer.heading', {name: offer.name});
    const [before, after = ''] = words('offer.lead', {firmware: offered()}).split('{update}');
    lead.replaceChildren(before, Object.assign(document.createElement('b'),
                                               {textContent: words('offer.leadUpdate')}), after);
    document.title = heading.textContent;
  }

  const offered = () => (carried ? `${offer.name} ${offer.version}` : offer.name);

  function show() {
    block.hidden = false;
    nameLine.textContent = offered();
    useButton.textContent = words('offer.use', {firmware: offered()});
    useButton.hidden = inUse;
    hint.textContent = words(!inUse ? 'offer.hint.fileInstead'
        : carried ? 'offer.hint.carried'
        : bytes ? 'offer.hint.downloaded'
        : 'offer.hint.willDownload');
    const fileButton = document.querySelector('label[for="app-file"]');
    if (fileButton) fileButton.textContent = words('offer.useFile');
    showHeading();
  }

  // A text of the catalogue with <b>…</b> as nodes: bold words, nothing else as markup.
  const withBold = text => text.split(/<b>(.*?)<\/b>/).map((part, index) =>
    index % 2 ? Object.assign(document.createElement('b'), {textContent: part}) : part);

  // The words shown again in the page's language, once it has changed.
  function wordsChanged() {
    if (offer) show();
    if (problemWords) problemLine.textContent = words(...problemWords);
    showDownloadText();
  }

  // Why the offer cannot be used, in the maker's terms: for the report for support.
  let problemText = '';
  let problemWords = null;  // [key, params] of what the person is told

  // The person using the page is told what to do; the maker's detail goes to support.
  function refuse(shown, detail) {
    problemText = detail;
    problemWords = shown;
    problemLine.hidden = false;
    problemLine.textContent = words(...shown);
  }

  // Settles when the offer is known: a run started before waits for it.
  let found = Promise.resolve();

  function find(useBytes, translate) {
    use = useBytes;
    words = translate;
    found = look();
    return found;
  }

  async function look() {
    const inPage = element('offered-firmware');
    carried = inPage !== null;
    try {
      if (carried) {
        const listing = JSON.parse(inPage.textContent);
        const data = decodeBase64(listing.base64);
        delete listing.base64;
        await check(data, listing, 'the firmware in this page');
        offer = listing;
        bytes = data;
      } else {
        offer = await readList();
      }
    } catch (error) {
      if (carried)
        refuse(['offer.damaged', {detail: error.message}],
               `The firmware this file carries is damaged: ${error.message}`);
      else
        refuse(['offer.listUnusable', {}], `${listName} cannot be used: ${error.message}`);
      offer = null;
      return;
    }
    if (!offer) return;
    inUse = true;
    show();
    if (bytes) use(bytes);
  }

  async function prepare() {
    await found;
    if (!offer || !inUse) return;
    if (!bytes) {
      try {
        bytes = await download();
      } catch (error) {
        throw Object.assign(new Error(`${capitalized(error.message)}. Nothing was sent to the device.`),
                            {words: ['offer.notSent', {detail: capitalized(error.message)}]});
      } finally {
        downloadRow.hidden = true;  // the hint says what became of it
        downloaded = null;
      }
      show();
    }
    use(bytes);
  }

  function fileChosen() {
    if (!offer || !inUse) return;
    inUse = false;
    show();
  }

  const problem = () => problemText;

  useButton.addEventListener('click', () => {
    if (!offer || document.body.dataset.state === 'running') return;
    inUse = true;
    show();
    use(bytes);
  });

  return {find, prepare, fileChosen, problem, wordsChanged};
})();
