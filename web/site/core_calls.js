// What the core calls during a run (Module.page, see web/glue.js): its report and notes,
// its progress, the questions for the person (which port, the browser's question about
// MIDI) and what became of the update-mode message.
import {onLinux} from './browser.js';
import {followDeviceNote, followReport} from './device_return.js';
import {dropNotes, note, say, sentence} from './message.js';
import {followPhase, showTransfer} from './progress.js';
import {logLine, logPageNote, portWords, recordMidi, recordPortChosen, recordPortOpened,
        runImage} from './record.js';
import {followUnit, otherUnitsSeen, portQuestion, probes, unitPortOpened} from './units.js';
import {files} from './updater.js';
import {show, t} from './words.js';

const report = document.getElementById('report');
const reportScroll = report.parentElement;
const portRequest = document.getElementById('port-request');
const portRequestText = document.getElementById('port-request-text');
const choosePortButton = document.getElementById('choose-port');
const cancelPortButton = document.getElementById('cancel-port');

let pendingOut = '';
export let reportLines = [];   // this run's report, line by line
let portChosen = null;  // settles the core's wait for the user's choice of port
export let noPortChosen = false;
export let midiTrouble = null; // why no message of the run reached a MIDI output: {headline, advice, more}
let midiReached = false;  // a message of this run reached an output: MIDI did its part
let midiCancel = null;  // ends the wait for the browser's question about MIDI
let midiAskShown = null;  // the timer that shows that question's Cancel
export let portHungUp = false; // the run's last port hung up before it was closed
export let ownPortClosing = false;  // a port was not opened: this page still closes it
let runCount = 0;         // the runs of this visit; page.run is the one now on

// What the core learns of a run starts afresh with each run.
export function startCalls() {
  report.replaceChildren();
  reportLines = [];
  pendingOut = '';
  noPortChosen = false;
  midiTrouble = null;
  midiReached = false;
  portHungUp = false;
  page.run = ++runCount;
  page.cancelled = false;
  page.awaitsRestart = false;
  ownPortClosing = false;
}

export const page = {
  files,

  print(stream, text) {
    if (stream === 1) {
      pendingOut += text;
      const lines = pendingOut.split('\n');
      pendingOut = lines.pop();
      for (const line of lines) {
        reportLine(line);
        followReport(line);
      }
    } else {
      // Standard error: notes for people. The core's line about the image is in the
      // report to support already; what it says of the device's return, the outcome says.
      for (const line of text.split('\n')) {
        if (!line || (runImage && line === runImage.line)) continue;
        if (followDeviceNote(line)) logPageNote(line);
        else noteOfCore(line);
      }
    }
  },

  progress(sent, total, elapsedMs) {
    showTransfer(sent, total, elapsedMs);
  },

  choosePort() {
    const question = midiTrouble ? 'question.portNotSwitched' : 'question.port';
    show(portRequestText, portQuestion() ?? (() => t(question)));
    say(sentence('status.choosePort'));
    showRequest('port');
    choosePortButton.focus();
    return new Promise(resolve => { portChosen = resolve; });
  },

  portStillClosing() {
    ownPortClosing = true;
    logPageNote('A port could not be opened: this page is still closing it after an earlier run.');
  },

  midiAsking(cancel) {
    clearTimeout(midiAskShown);
    midiCancel = cancel;
    if (!cancel) {
      if (portRequest.dataset.for === 'midi') hideRequest();
      return;
    }
    // A browser that knows the answer already gives it at once: no Cancel flashes by.
    midiAskShown = setTimeout(() => {
      show(portRequestText, () => t('question.midi'));
      say(sentence('status.waitingForMidiAnswer'));
      showRequest('midi');
      cancelPortButton.focus();
    }, 500);
  },

  midiProblem(kind, text) {
    recordMidi(kind === 'missing' ? text : `${kind} (${text})`);
    midiFailed(kind);
  },

  // MIDI is judged by the whole run: the device leaves the MIDI outputs as it switches,
  // so the second message of a run fails where the first one switched it.
  midiSent(results) {
    recordMidi(results.length === 0 ? 'no MIDI outputs'
        : 'sent to ' + results.map(({name, error}) =>
            `"${name}" (${error || 'taken by the browser'})`).join(', '));
    if (results.some(result => !result.error)) {
      midiReached = true;
      midiTrouble = null;
      dropNotes('midi');
      return;
    }
    midiFailed(results.length === 0 ? 'none' : 'unsent');
  },

  probes,

  portOpened(info, port) {
    recordPortOpened(info);
    unitPortOpened(port);
  },

  // A close that outlasted its bound may end during a later run: it tells of its own.
  portClosed(hungUp, run) {
    if (run === page.run) portHungUp = hungUp;
  },

  run: 0,
  cancelled: false,
  awaitsRestart: false,
};

// A line of the report: shown, kept for support, and followed by the progress.
function reportLine(line) {
  reportLines.push(line);
  logLine(line, false);
  const span = document.createElement('span');
  span.textContent = line;
  if (/\p{Script=Han}/u.test(line)) span.lang = 'zh';  // run mode bl's lines
  report.append(span, '\n');
  reportScroll.scrollTop = reportScroll.scrollHeight;
  followPhase(line);
  followUnit(line);
  if (line === 'App active') page.awaitsRestart = true;  // the port's close waits for the device to restart
}

// No message of the run reached a MIDI output (yet): why, in a musician's words, and
// what to do. The browser's own words are in the record (recordMidi).
function midiFailed(kind) {
  if (midiReached) return;
  midiTrouble = midiWords(kind);
  note([midiTrouble.headline, midiTrouble.advice], 'warning', true, 'midi');
}

function midiWords(kind) {
  const words = {headline: sentence(`status.midi.${kind}`), advice: sentence(`advice.midi.${kind}`),
                 more: []};
  if (kind === 'failed' && onLinux) words.more.push(sentence('more.midiSystemOnLinux'));
  if (kind === 'none') words.more.push(sentence('more.midiPortHeld'));
  return words;
}

// A note of the core on standard error. Its word that other units switched too is the
// console's (with its advice for the console): the list of units says it in the page's.
function noteOfCore(line) {
  const more = line.match(/^(\d+) more devices? switched to (?:its|their) update mode: /);
  if (!more) return note(line);
  logPageNote(line);
  otherUnitsSeen(Number(more[1]));
}

function showRequest(purpose) {
  portRequest.dataset.for = purpose;
  portRequest.hidden = false;
  choosePortButton.hidden = purpose !== 'port';
  cancelPortButton.hidden = false;
}

export function hideRequest() {
  delete portRequest.dataset.for;
  portRequest.hidden = true;
  choosePortButton.hidden = true;
  cancelPortButton.hidden = true;
}

// Ends the core's wait for the user's choice of port; without a port, discovery ends
// and the report says what it found.
function portChoiceMade(port) {
  logPageNote(port ? `A port was chosen: ${portWords(port.getInfo())}.` : 'No port was chosen.');
  noPortChosen = !port;
  if (port) recordPortChosen(port.getInfo());
  hideRequest();
  if (portChosen) portChosen(port);
  portChosen = null;
}

choosePortButton.addEventListener('click', async () => {
  let port = null;
  try {
    port = await navigator.serial.requestPort({filters: [{usbVendorId: 0x303a}]});
  } catch (error) {
    // The user closed the browser's chooser.
  }
  portChoiceMade(port);
});
cancelPortButton.addEventListener('click', () => {
  if (!midiCancel) return portChoiceMade(null);
  // The run ends without the browser's answer: nothing goes to the device.
  page.cancelled = true;
  logPageNote('Cancelled while the browser asked about MIDI.');
  midiCancel();
});
