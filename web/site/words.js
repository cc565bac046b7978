// The words of the page in the person's language. Each language has a catalogue,
// words/<code>.json: one flat object of "key": "text with {named} placeholders", where a
// text that depends on a number is an object of plural categories ({"one": ..., "other":
// ...}) chosen by its `count`. English (words/en.json) is the source, and the text of any
// key a language lacks.
//
//   t(key, params)          the text in the page's language, placeholders filled
//   tEnglish(key, params)   the English text, for the report to support
//   setLanguage(code)       shows the page in that language (a promise)
//   currentLanguage()       the code of the page's language
//   onLanguageChange(fn)    fn(code) after each change of language
//   show(element, render)   element's text is render(), rendered again in each new language
//   sentences(...texts)     whole sentences joined as the language writes them
//   formatNumber(n, opts)   a number as the language writes it (Intl.NumberFormat)
//   languages, languageName(code), findLanguage(tag)   for the choice (language.js)
//
// In index.html, data-words="key" gives an element its text (<b> in the text is kept as
// bold), and data-words-aria-label="key" its aria-label.

// Where the page is hosted, only the catalogues it shows are downloaded. web/publish.py
// writes which there are into <script type="application/json" id="words">: {code: file}
// (named by its content in the makers' zip), or {code: catalogue} in a single file,
// which carries them all.
const published = JSON.parse(document.getElementById('words')?.textContent || '{}');

// The languages of this page, English first.
export const languages = ['en', ...Object.keys(published).filter(code => code !== 'en').sort()];

const catalogues = {};   // code -> catalogue, once loaded
let language = 'en';
const listeners = [];
const shown = new Map(); // element -> render, for the texts the page has shown

async function loadCatalogue(code) {
  const known = published[code];
  if (typeof known === 'object') return known;
  const response = await fetch(new URL(known ?? `words/${code}.json`, document.baseURI));
  if (!response.ok) throw new Error(`words/${code}.json: ${response.status}`);
  return response.json();
}

// English loads at once, but nothing waits for it here: the page's modules take files
// chosen or dropped meanwhile, and what they show is rendered again once the words are in
// (setLanguage). Until then a text is its key; where English fails to load, for good.
const englishLoaded = loadCatalogue('en').then(
  catalogue => { catalogues.en = catalogue; },
  () => { catalogues.en = {}; });

// The text of `key` in `code`'s catalogue, its plural form picked by `params.count`;
// undefined when the catalogue lacks it.
function entry(code, key, params) {
  const text = catalogues[code]?.[key];
  if (typeof text !== 'object' || text === null) return text;
  const form = typeof params.count === 'number' ? new Intl.PluralRules(code).select(params.count)
                                                : 'other';
  return text[form] ?? text.other;
}

function fill(code, text, params) {
  return text.replace(/\{(\w+)\}/g, (placeholder, name) => {
    const value = params[name];
    if (value === undefined) return placeholder;
    return typeof value === 'number' ? new Intl.NumberFormat(code).format(value) : String(value);
  });
}

function textIn(code, key, params) {
  const text = entry(code, key, params);
  if (typeof text === 'string' && text) return fill(code, text, params);
  const english = entry('en', key, params);
  return typeof english === 'string' ? fill('en', english, params) : key;
}

export const t = (key, params = {}) => textIn(language, key, params);
export const tEnglish = (key, params = {}) => textIn('en', key, params);
export const currentLanguage = () => language;

// Whole sentences, one after the other: a space between them, except after the full
// stops of Chinese and Japanese, which need none.
export function sentences(...texts) {
  return texts.filter(Boolean).reduce((all, text) => all && !/[。！？]$/.test(all) ? `${all} ${text}` : all + text, '');
}

// A number in the page's language, such as a size: Intl.NumberFormat's options.
export const formatNumber = (value, options = {}) =>
  new Intl.NumberFormat(language, options).format(value);

// The language's own name for itself, as its speakers write it at the start of a menu item.
export function languageName(code) {
  const name = new Intl.DisplayNames([code], {type: 'language'}).of(code) || code;
  return name.charAt(0).toLocaleUpperCase(code) + name.slice(1);
}

// The language of the page that a person's language tag finds: the same tag, else the
// same language in the same script (de-AT finds de, pt-PT pt-BR, zh-CN and zh-SG
// zh-Hans; zh-TW finds none of these), else null.
export function findLanguage(tag) {
  let wanted;
  try {
    wanted = new Intl.Locale(tag);
  } catch (error) {
    return null;
  }
  const exact = languages.find(code => code.toLowerCase() === wanted.toString().toLowerCase());
  if (exact) return exact;
  const full = wanted.maximize();
  return languages.find(code => {
    const offered = new Intl.Locale(code).maximize();
    return offered.language === full.language && offered.script === full.script;
  }) ?? null;
}

// Texts with <b>…</b> keep that as bold; nothing else in them is markup.
function setText(element, text) {
  if (!text.includes('<b>')) {
    element.textContent = text;
    return;
  }
  element.replaceChildren(...text.split(/<b>(.*?)<\/b>/).map((part, index) => {
    if (index % 2 === 0) return part;
    const bold = document.createElement('b');
    bold.textContent = part;
    return bold;
  }));
}

export function show(element, render) {
  shown.set(element, render);
  setText(element, render());
}

function showPage() {
  for (const element of document.querySelectorAll('[data-words]'))
    setText(element, t(element.dataset.words));
  for (const element of document.querySelectorAll('[data-words-aria-label]'))
    element.setAttribute('aria-label', t(element.dataset.wordsAriaLabel));
  for (const [element, render] of shown) {
    if (element.isConnected) setText(element, render());
    else shown.delete(element);  // a note of an earlier run
  }
}

export async function setLanguage(code) {
  await englishLoaded;
  if (!catalogues[code]) {
    try {
      catalogues[code] = await loadCatalogue(code);
    } catch (error) {
      catalogues[code] = {};  // English stands in
    }
  }
  language = code;
  document.documentElement.lang = code;
  showPage();
  for (const listener of listeners) listener(code);
}

export function onLanguageChange(listener) {
  listeners.push(listener);
}
