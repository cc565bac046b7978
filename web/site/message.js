// The status, the advice and the notes of a run.
import {logPageNote} from './record.js';
import {onLanguageChange, sentences, t, tEnglish} from './words.js';

const status = document.getElementById('status');
const advice = document.getElementById('advice');
const adviceMore = document.getElementById('advice-more');
const notes = document.getElementById('notes');

// What the page says is one or more sentences, each a key of the catalogues with its
// parameters (sentence()), or a text that is the same in every language: a line of the
// core, say. Kept as such, it is shown in the person's language and recorded in English.
export const sentence = (key, params = {}) => ({key, params});

const parts = words => (Array.isArray(words) ? words : [words]).filter(part => part !== '');
const render = (words, translate) =>
  sentences(...parts(words).map(part => (typeof part === 'string' ? part : translate(part.key, part.params))));
export const shown = words => render(words, t);
export const inEnglish = words => render(words, tEnglish);

function show(element, words) {
  element.words = words;
  element.textContent = shown(words);
}

// The status says what happens now, and at the end of a run how it ended (a headline);
// it is the page's one live region. The advice below it says what to do next, in one
// step, and the rest comes under it. The notes of a run (MIDI refused, say) stay beside
// them until the next run.
export function say(words, kind = '') {
  show(status, words);
  status.className = kind;
}

export function advise(next, rest = '') {
  show(advice, next);
  show(adviceMore, rest);
}

// A note goes into the run's record at once, unless `later`: then only if it is still
// shown when the run ends (it may have become the outcome itself). `about` tells what it
// is about ('midi'), for dropping it when that no longer matters.
export function note(words, kind = '', later = false, about = '') {
  const record = inEnglish(words);
  if (!later) logPageNote(record);
  if ([...notes.children].some(paragraph => paragraph.dataset.record === record)) return;
  const paragraph = document.createElement('p');
  show(paragraph, words);
  paragraph.dataset.record = record;
  if (kind) paragraph.className = kind;
  if (later) paragraph.dataset.later = '';
  if (about) paragraph.dataset.about = about;
  notes.append(paragraph);
}

// Drops the notes about `about` without recording them.
export function dropNotes(about) {
  for (const paragraph of notes.querySelectorAll(`[data-about="${about}"]`)) paragraph.remove();
}

// The notes still shown that wait for the run's end go into the record now.
export function recordLaterNotes() {
  for (const paragraph of notes.querySelectorAll('[data-later]')) logPageNote(paragraph.dataset.record);
}

export function clearMessage() {
  notes.replaceChildren();
  advise('');
}

onLanguageChange(() => {
  for (const element of [status, advice, adviceMore, ...notes.children])
    if (element.words !== undefined) element.textContent = shown(element.words);
});
