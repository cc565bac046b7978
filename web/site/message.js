// The status, the advice and the notes of a run. Each is given as a text, or as a
// function that renders it in the page's language (rendered again when the language
// changes); the run's record gets the English.
import {logPageNote} from './record.js';
import {inEnglish, show} from './words.js';

const status = document.getElementById('status');
const advice = document.getElementById('advice');
const notes = document.getElementById('notes');

const renderOf = words => typeof words === 'function' ? words : () => words;

// The status says what happens now, and at the end of a run how it ended; it is the
// page's one live region. The advice below it says what to do next. The notes of a run
// (MIDI refused, say) stay beside them until the next run.
export function say(words, kind = '') {
  show(status, renderOf(words));
  status.className = kind;
}

export function advise(words) {
  show(advice, renderOf(words));
}

// A note goes into the run's record at once, unless `later`: then only if it is still
// shown when the run ends (it may have become the outcome itself).
export function note(words, kind = '', later = false) {
  const render = renderOf(words);
  const english = inEnglish(render);
  if (!later) logPageNote(english);
  if ([...notes.children].some(paragraph => paragraph.dataset.english === english)) return;
  const paragraph = document.createElement('p');
  paragraph.dataset.english = english;
  show(paragraph, render);
  if (kind) paragraph.className = kind;
  if (later) paragraph.dataset.later = '';
  notes.append(paragraph);
}

export function clearMessage() {
  notes.replaceChildren();
  advise('');
}
