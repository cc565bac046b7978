// What the core calls during a run (Module.page, see web/glue.js): its report and notes,
// its progress, the questions for the person (which port, the browser's question about
// MIDI) and what became of the update-mode message.
import {onLinux} from './browser.js';
import {followDeviceNote, followReport} from './device_return.js';
import {note, say} from './message.js';
import {followPhase, showTransfer} from './progress.js';
import {logLine, logPageNote, portWords, recordMidi, recordPortChosen, recordPortOpened,
        runImage} from './record.js';
import {files} from './updater.js';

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
export let midiTrouble = null; // why the update-mode message reached no device: {headline, advice}
let midiCancel = null;  // ends the wait for the browser's question about MIDI
let midiAskShown = null;  // the timer that shows that question's Cancel
export let portHungUp = false; // the run's last port hung up before it was closed
export let ownPortClosing = false;  // a port was not opened: this page still closes it

// What the core learns of a run starts afresh with each run.
export function startCalls() {
  report.replaceChildren();
  reportLines = [];
  pendingOut = '';
  noPortChosen = false;
  midiTrouble = null;
  portHungUp = false;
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
      // report to support already.
      for (const line of text.split('\n')) {
        if (!line) continue;
        followDeviceNote(line);
        if (!(runImage && line === runImage.line)) note(line);
      }
    }
  },

  progress(sent, total, elapsedMs) {
    showTransfer(sent, total, elapsedMs);
  },

  choosePort() {
    portRequestText.textContent = midiTrouble
      ? 'This page could not switch the device to its update mode. If the device is in its ' +
        'update mode already, choose its port to go on.'
      : 'The device should now be in its update mode. Choose its port to go on: this page ' +
        'may only use a port you chose.';
    say('Choose the device\'s port to go on.');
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
      portRequestText.textContent = 'The browser asks whether this page may use MIDI ' +
        'devices. Answer Allow: the page uses MIDI to switch the device to its update mode.';
      say('Waiting for your answer to the browser\'s question about MIDI.');
      showRequest('midi');
      cancelPortButton.focus();
    }, 500);
  },

  midiProblem(kind, text) {
    recordMidi(kind === 'missing' ? text : `${kind} (${text})`);
    midiTrouble = midiWords(kind, text);
    note(`${midiTrouble.headline} ${midiTrouble.advice}`, 'warning', true);
  },

  midiSent(results) {
    recordMidi(results.length === 0 ? 'no MIDI outputs'
        : 'sent to ' + results.map(({name, error}) =>
            `"${name}" (${error || 'taken by the browser'})`).join(', '));
    if (results.some(result => !result.error)) return;
    midiTrouble = midiWords(results.length === 0 ? 'none' : 'unsent', results[0] && results[0].error);
    note(`${midiTrouble.headline} ${midiTrouble.advice}`, 'warning', true);
  },

  portOpened(info) {
    recordPortOpened(info);
  },

  portClosed(hungUp) {
    portHungUp = hungUp;
  },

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
  if (line === 'App active') page.awaitsRestart = true;  // the port's close waits for the device to restart
}

// What kept the update-mode message from the device, in a musician's words, and what to do.
function midiWords(kind, text) {
  const notSwitched = 'so the page could not switch the device to its update mode.';
  const again = 'then reload the page and click Update again.';
  switch (kind) {
    case 'refused':
      return {headline: `This page was not allowed to use MIDI, ${notSwitched}`,
              advice: 'To allow MIDI, open the site settings beside the address, set MIDI ' +
                      `devices to Allow, ${again}`};
    case 'missing':
      return {headline: `This browser has no Web MIDI, ${notSwitched}`,
              advice: 'Open this page in Chrome, Edge or Opera.'};
    case 'failed':
      return {headline: `MIDI failed on this computer ("${text}"), ${notSwitched}`,
              advice: `Close other music software, ${again}` + (onLinux
                ? ' On Linux, check also that a MIDI system runs (ALSA\'s sequencer, the ' +
                  'snd-seq module).'
                : '')};
    default:  // 'none' (no MIDI output at all) or 'unsent' (every send failed)
      return {headline: (kind === 'none' ? 'No MIDI instrument was found'
                          : `No MIDI output took the message ("${text}")`) + `, ${notSwitched}`,
              advice: 'Connect the device by USB and close the programs that may hold its ' +
                      'MIDI port: most often another music program holds it. Then click ' +
                      'Update again.'};
  }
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
