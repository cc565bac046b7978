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

const catalogues = {};   // code -> catalogue, once loaded
let language = 'en';
const listeners = [];

// Where the page is hosted, only the catalogues it shows are downloaded. The makers' zip
// names them by their content, and a single file carries them all: web/publish.py writes
// either into <script type="application/json" id="words">, {code: file name or catalogue}.
const published = JSON.parse(document.getElementById('words')?.textContent || '{}');

async function loadCatalogue(code) {
  const known = published[code];
  if (typeof known === 'object') return known;
  const response = await fetch(new URL(known ?? `words/${code}.json`, document.baseURI));
  if (!response.ok) throw new Error(`words/${code}.json: ${response.status}`);
  return response.json();
}

try {
  catalogues.en = await loadCatalogue('en');
} catch (error) {
  catalogues.en = {};  // the keys stand in for the words: the page still works
}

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
  if (typeof text === 'string') return fill(code, text, params);
  const english = entry('en', key, params);
  return typeof english === 'string' ? fill('en', english, params) : key;
}

export const t = (key, params = {}) => textIn(language, key, params);
export const tEnglish = (key, params = {}) => textIn('en', key, params);
export const currentLanguage = () => language;

export async function setLanguage(code) {
  if (!catalogues[code]) catalogues[code] = await loadCatalogue(code);
  language = code;
  document.documentElement.lang = code;
  for (const listener of listeners) listener(code);
}

export function onLanguageChange(listener) {
  listeners.push(listener);
}
