// Which language the page speaks: the one a ?lang= in the address names (a maker may
// link to one), else the one chosen in the page's menu (remembered in this browser), else
// the first of the browser's languages that the page has, else English. The menu changes
// it at once, during a run too: only the words change.
import {findLanguage, languageName, languages, setLanguage} from './words.js';

const storageKey = 'otaflash.language';
const menu = document.getElementById('language');

let source = '';  // how the language was found, for support

function remembered() {
  try {
    return localStorage.getItem(storageKey);
  } catch (error) {
    return null;  // storage refused (a page opened from disk, say): nothing remembered
  }
}

function remember(code) {
  try {
    localStorage.setItem(storageKey, code);
  } catch (error) {}
}

// The language to start in, and how it was found.
function startLanguage() {
  const asked = new URLSearchParams(location.search).get('lang');
  if (asked && findLanguage(asked)) return [findLanguage(asked), 'from the address'];
  const chosen = remembered();
  if (chosen && findLanguage(chosen)) return [findLanguage(chosen), 'chosen on the page'];
  for (const tag of navigator.languages || [navigator.language]) {
    const found = findLanguage(tag);
    if (found) return [found, 'from the browser'];
  }
  return ['en', 'none of the browser\'s languages is on the page'];
}

// The report's line about it: "Language: de (from the browser)".
export const languageLine = code => `Language: ${code} (${source})`;

export async function startLanguageChoice() {
  const [code, how] = startLanguage();
  source = how;
  for (const offered of languages) {
    const option = document.createElement('option');
    option.value = offered;
    option.lang = offered;
    option.textContent = languageName(offered);
    menu.append(option);
  }
  menu.value = code;
  menu.hidden = languages.length < 2;
  await setLanguage(code);
}

menu.addEventListener('change', async () => {
  const code = menu.value;
  source = 'chosen on the page';
  remember(code);
  // A ?lang= in the address would win again at the next visit: it follows the menu.
  const address = new URL(location.href);
  if (address.searchParams.has('lang')) {
    address.searchParams.set('lang', code);
    history.replaceState(history.state, '', address);
  }
  await setLanguage(code);
});
