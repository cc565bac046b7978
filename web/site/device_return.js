// The device's return after an update: whether it came back as an instrument, and what
// the outcome of a successful update then says.
import {reportLines} from './core_calls.js';
import {say, sentence} from './message.js';
import {activatedAll, outcomeOf} from './outcome.js';

// After the activation the core watches the MIDI outputs for the device's return and says
// on standard error whether it came back; when its output never left (a composite device,
// or one behind a MIDI interface) it says nothing, and nothing can be claimed.
export let deviceReturn = 'unseen';  // 'back', 'notBack' or 'unseen'
let runFn = '';         // the run's mode
let runChecked = true;  // the run's image passed the check

// The lines of the core about the device's return. The page's outcome says what they
// mean; the lines themselves are for support.
const backLine = 'The device is back as a MIDI instrument: ';
const notBackLines = ['The device has not come back as a MIDI instrument',
                      'Unplug it and plug it in again. If it still does not start as an instrument'];

// "End" after the last image's activation, with no stop: every frame went, and the page
// waits for the device to restart. Nothing is called a success before that.
export function followReport(line) {
  if (line !== 'End' || !['u', 'cu'].includes(runFn) || !activatedAll(runFn, reportLines)) return;
  say(sentence(runChecked ? 'status.sentWaiting' : 'status.fileSentWaiting'));
}

// Whether a note of the core is about the device's return (and so for support only).
export function followDeviceNote(line) {
  if (line.startsWith(backLine)) {
    deviceReturn = 'back';
    return true;
  }
  if (line.startsWith(notBackLines[0])) deviceReturn = 'notBack';
  return notBackLines.some(start => line.startsWith(start));
}

// The outcome of a successful update, from what the device did after its activation.
export function afterActivation(fn, result) {
  if (result.kind !== 'success' || (fn !== 'u' && fn !== 'cu')) return result;
  if (deviceReturn === 'back')
    return {...outcomeOf(sentence('status.doneBack'), 'success', sentence('advice.unplug')), found: true};
  if (deviceReturn === 'notBack')
    return {...outcomeOf(sentence('status.notBack'), 'warning', sentence('advice.notBack')), found: true};
  return result;  // its return cannot be seen: the advice says what to watch for
}

export function startDeviceReturn(fn, checked) {
  deviceReturn = 'unseen';
  runFn = fn;
  runChecked = checked;
}
