// The device's return after an update: whether it came back as an instrument, and what
// the outcome of a successful update then says.
import {say} from './message.js';
import {outcomeOf} from './outcome.js';
import {reportLines} from './core_calls.js';

// After the activation the core watches the MIDI outputs for the device's return and says
// on standard error whether it came back; when its output never left (a composite device,
// or one behind a MIDI interface) it says nothing, and nothing can be claimed.
export let deviceReturn = 'unseen';  // 'back', 'notBack' or 'unseen'

export function followReport(line) {
  if (line === 'End' && reportLines.includes('App active'))
    say('The new firmware was sent and activated. Waiting for the device to restart as an ' +
      'instrument…');
}

export function followDeviceNote(line) {
  if (line.startsWith('The device is back as a MIDI instrument: ')) deviceReturn = 'back';
  else if (line.startsWith('The device has not come back as a MIDI instrument')) deviceReturn = 'notBack';
}

// The outcome of a successful update, from what the device did after its activation.
export function afterActivation(fn, result) {
  if (result.kind !== 'success' || (fn !== 'u' && fn !== 'cu')) return result;
  const sent = fn === 'cu' ? 'the support image and the new firmware were' : 'the new firmware was';
  if (deviceReturn === 'back')
    return outcomeOf(`Done: ${sent} sent and activated, and the device has restarted: it is ` +
      'back as an instrument: it is safe to unplug it.', 'success');
  if (deviceReturn === 'notBack')
    return outcomeOf(`${sent[0].toUpperCase()}${sent.slice(1)} sent and activated, but the ` +
      'device has not come back as an instrument within 30 s.', 'warning',
      'Unplug it and plug it back in. If it still does not start as an instrument, update it ' +
      'again: a device in its update mode waits for a whole image.');
  return result;  // its return cannot be seen: the advice says what to watch for
}

export function startDeviceReturn() {
  deviceReturn = 'unseen';
}
