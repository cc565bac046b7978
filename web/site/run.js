// A run: the firmware is fixed, the core runs the chosen mode, and the page says how it
// ended.
import {idField, runButtons, checkId, sendsImage, setState, updateControls} from './controls.js';
import {hideRequest, reportLines, startCalls} from './core_calls.js';
import {afterActivation, deviceReturn, startDeviceReturn} from './device_return.js';
import {image, prepareFirmware, takeWaiting} from './firmware.js';
import {advise, clearMessage, dropNotes, inEnglish, recordLaterNotes, say, sentence} from './message.js';
import {activatedAll, outcome, outcomeOf} from './outcome.js';
import {startProgress, stopWipeClock} from './progress.js';
import {logPageNote, startRecord} from './record.js';
import {endUnitRun, onRetry, runNextButton, startUnitRun} from './units.js';
import {core} from './updater.js';
import {show, t} from './words.js';

const keepConnected = document.getElementById('keep-connected');
const message = document.getElementById('message');

const runNames = {
  u: 'Update',
  cu: 'Update the support image, then the firmware',
  bl: 'Switch to update mode',
  t: 'Look for the device',
};

// A run without the update-mode message, on a unit that switched with an earlier one.
const targetName = target =>
  target.unit ? `Update Unit ${target.unit.number} again` : 'Update the next unit';

// What the status says as a run starts.
const startWords = {
  u: 'status.start.update',
  cu: 'status.start.update',
  bl: 'status.start.switch',
  t: 'status.start.look',
};

let wakeLock = null;

function warnBeforeLeaving(event) {
  event.preventDefault();
  event.returnValue = '';
}

async function holdDevice(updating) {
  if (updating) {
    window.addEventListener('beforeunload', warnBeforeLeaving);
    try { wakeLock = await navigator.wakeLock.request('screen'); } catch (error) {}
  } else {
    window.removeEventListener('beforeunload', warnBeforeLeaving);
    if (wakeLock) wakeLock.release().catch(() => {});
    wakeLock = null;
  }
}

// Runs mode `fn`; with a `target` ({next: true}, or {unit}: one of the visit's units),
// mode u without the message, on the ports that unit may be on.
async function run(fn, target = null) {
  if (runButtons[fn].disabled || !checkId()) return;
  try {
    await prepareFirmware();
  } catch (error) {
    say(error.words ? sentence(...error.words) : error.message, 'error');  // nothing went to the device
    setState('done');
    message.focus();
    takeWaiting();
    return;
  }
  updateControls();
  if (runButtons[fn].disabled) {  // it failed the image check: the user decides
    takeWaiting();
    return;
  }
  const checked = image !== null && image.checked;  // the image is fixed from here on
  startRecord(target ? `${targetName(target)} (-fn u -id ${idField.value}, no update-mode message)`
                     : `${runNames[fn]} (-fn ${fn} -id ${idField.value})`, image);
  setState('running');
  startCalls();
  startUnitRun(target);
  clearMessage();
  startDeviceReturn(fn, checked);
  startProgress(checked);
  const keep = sendsImage(fn) ? 'note.keepConnectedUpdate' : 'note.keepConnectedCheck';
  show(keepConnected, () => t(keep));
  keepConnected.hidden = false;
  say(!target ? sentence(startWords[fn])
      : target.unit ? sentence('status.start.unit', {number: target.unit.number})
      : sentence('status.start.next'));
  await holdDevice(sendsImage(fn));
  let result;
  try {
    if (target)
      await core.ccall('otaflash_run_next_unit', 'number', ['string'], [idField.value], {async: true});
    else
      await core.ccall('otaflash_run', 'number', ['string', 'string'], [fn, idField.value],
                       {async: true});
    result = afterActivation(fn, outcome(fn, reportLines, checked));
  } catch (error) {
    result = outcomeOf(sentence('status.pageFailed', {error: String(error)}), 'error');
  }
  stopWipeClock();
  endUnitRun({
    updating: sendsImage(fn),
    updated: activatedAll(fn, reportLines),
    back: deviceReturn,
    midiOutputsLeft: core.ccall('otaflash_midi_outputs_left', 'number', [], []),
  });
  await holdDevice(false);
  keepConnected.hidden = true;
  hideRequest();
  setState('done');
  say(result.text, result.kind);
  advise(result.advice, result.more);
  logPageNote(inEnglish([result.text, result.advice, result.more]));
  // A MIDI problem that became the outcome is not said twice; once a device answered,
  // what MIDI did is for the record for support only (it holds it already). The other
  // notes go into the record now.
  if (result.midi || result.found) dropNotes('midi');
  recordLaterNotes();
  message.focus();
  takeWaiting();
}

for (const [fn, button] of Object.entries(runButtons))
  button.addEventListener('click', () => run(fn));
runNextButton.addEventListener('click', () => run('u', {next: true}));
onRetry(target => run('u', target));
