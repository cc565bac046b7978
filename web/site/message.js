// The status, the advice and the notes of a run.
import {logPageNote} from './record.js';

const status = document.getElementById('status');
const notes = document.getElementById('notes');

// The status says what happens now, and at the end of a run how it ended; it is the
// page's one live region. The advice below it says what to do next. The notes of a run
// (MIDI refused, say) stay beside them until the next run.
export function say(text, kind = '') {
  status.textContent = text;
  status.className = kind;
}

// A note goes into the run's record at once, unless `later`: then only if it is still
// shown when the run ends (it may have become the outcome itself).
export function note(text, kind = '', later = false) {
  if (!later) logPageNote(text);
  if ([...notes.children].some(paragraph => paragraph.textContent === text)) return;
  const paragraph = document.createElement('p');
  paragraph.textContent = text;
  if (kind) paragraph.className = kind;
  if (later) paragraph.dataset.later = '';
  notes.append(paragraph);
}
