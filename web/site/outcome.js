// How a run ended, and what to do next: the outcome from the run's report and from what
// the page saw during it.
import {onLinux} from './browser.js';
import {midiTrouble, noPortChosen, ownPortClosing, page, portHungUp} from './core_calls.js';
import {deviceReturn} from './device_return.js';
import {image} from './firmware.js';

// An outcome: {text, advice, kind, midi}. The text says what happened in one sentence and is
// announced; the advice says what to do next and is read with it when the outcome
// takes the focus. `midi`: the MIDI problem noted during the run is the outcome now.
export function outcomeOf(text, kind, advice = '') {
  return {text, advice, kind};
}

const restartAdvice = 'The device\'s firmware was not replaced. It stays in its update mode ' +
  'until it is restarted: unplug it and plug it back in. Then try again.';
const notFoundAdvice = 'The device\'s firmware was not replaced. If it switched to its update ' +
  'mode, it stays there until it is restarted: unplug it and plug it back in. Then try again.';
// After a stop or a cancel the device stays in its update mode, where the next run finds
// it at once.
const againAdvice = 'The device\'s firmware was not replaced. It stays in its update mode, ' +
  'where the next run finds it at once: click Update again.';
const cancelAdvice = 'The device\'s firmware was not replaced. If it switched to its update ' +
  'mode, it stays there, where the next run finds it at once: click Update again.';
const backToInstrument = 'It stays in its update mode until it is restarted: unplug it and ' +
  'plug it back in to use it as an instrument again.';
const noSupportImageLine = 'This build of otaflash carries no support image: nothing was sent';

function notFound(fn, lines) {
  // The page's own port, still closing after an earlier run: no other program is to blame.
  if (ownPortClosing)
    return outcomeOf('The device\'s port is still held by this page: an earlier run could not ' +
      'close it.', 'error', 'The device\'s firmware was not replaced. Unplug the device and ' +
      'plug it back in, then try again. If the port is still held, reload this page.');
  let text;
  let advice;
  if (lines.some(line => line.startsWith('Serial open error '))) {
    text = 'A serial port could not be opened.';
    advice = 'Another program may be using the device\'s port, such as a serial monitor or ' +
      'this page in another tab: close it.';
    if (onLinux)
      advice += ' On Linux, you may also lack the permission to use it: join the group of the ' +
        'serial ports (dialout on most systems: sudo usermod -aG dialout $USER) and log in ' +
        'again, or install the otaflash package, whose udev rule lets whoever is logged in ' +
        'use the device.';
  } else if (noPortChosen) {
    text = 'No port was chosen, so no device could answer.';
    advice = 'When the page asks, choose the port that appeared for the device.';
  } else {
    text = 'No device answered.';
    advice = 'Check that the device is connected by USB and, when the page asks for a port, ' +
      'choose the one that appeared for the device.';
  }
  let next = noPortChosen ? cancelAdvice : notFoundAdvice;
  if (fn === 'bl') {
    text = `The device did not switch to its update mode, or did not answer. ${text}`;
    advice = 'The report\'s Chinese lines read "switching to test mode" and "switching to ' +
      `test mode failed". ${advice}`;
  }
  // Without the update-mode message the device stayed an instrument: that is the cause,
  // and its advice comes first.
  if (midiTrouble) {
    advice = `${midiTrouble.advice} ${text} ${advice}`;
    text = midiTrouble.headline;
    next = 'The device\'s firmware was not replaced.';
  }
  return {...outcomeOf(text, 'error', `${advice} ${next}`), midi: midiTrouble !== null};
}

function stopped(fn, lines, stop) {
  const [, why, during] = stop.match(/^Update stopped: (.*) during the (\w+);/) || [, '', 'update'];
  const portFailed = why.startsWith('the port failed');
  const cause = portFailed
    ? `the connection to the device was lost during the ${during} (the cable was unplugged, ` +
      'or the port failed)'
    : `the device stopped answering during the ${during}`;
  const afterSupport = fn === 'cu' && lines.indexOf('Fw update') >= 0 &&
    lines.indexOf('Fw update') < lines.indexOf(stop);
  const start = afterSupport
    ? 'The support image was sent and activated, but the update of the firmware stopped'
    : 'The update stopped';
  return outcomeOf(`${start}: ${cause}.`, 'error', portFailed ? restartAdvice : againAdvice);
}

function updated(fn, checked) {
  if (!checked)
    return outcomeOf(`${fn === 'cu' ? 'The support image and the file were' : 'The file was'} ` +
      'sent and activated, but the file did not look like firmware for this device.', 'warning',
      'See the line under the file. The device decides whether it starts it. If it does not ' +
      'work as an instrument again, unplug it, plug it back in, and update it with the right ' +
      'file.');
  return outcomeOf(`Done: ${fn === 'cu' ? 'the support image and the new firmware were' : 'the ' +
    'new firmware was'} sent and activated.`, 'success', 'The device restarts with it now. Once ' +
    'it works as an instrument again, it is safe to unplug it.');
}

// The device restarts with its new firmware once it has the activation, and its line
// hangs up then; a line that stayed up for as long as a write may take means it did not.
function notRestarted(fn) {
  return outcomeOf(`${fn === 'cu' ? 'The support image and the firmware were' : 'The firmware ' +
    'was'} sent, but the device did not restart.`, 'warning', 'It may still be in its update ' +
    'mode. Unplug it and plug it back in: if it then works as an instrument with the new ' +
    'firmware, the update is done. If not, click Update again.');
}

// How a run of `fn` whose report is `lines` ended; `checked` tells whether the image it
// sent passed the check.
export function outcome(fn, lines, checked) {
  if (page.cancelled)
    return outcomeOf('Cancelled while the browser asked about MIDI: nothing was sent to the ' +
      'device.', 'warning', 'To go on, click Update again and answer the browser\'s question ' +
      'about MIDI with Allow.');
  if (lines.includes('No app firmware, exit'))
    return outcomeOf(image ? 'The firmware file could not be read. Choose it again.'
      : 'Choose the firmware file first.', 'error');
  if (lines.includes(noSupportImageLine))
    return outcomeOf('This page carries no support image: nothing was sent.', 'error');
  const stop = lines.find(line => line.startsWith('Update stopped: '));
  if (stop) return stopped(fn, lines, stop);
  const found = {
    u: lines.includes('Fw update'),
    cu: lines.includes('Slib update'),
    bl: lines.includes('切换到测试模式成功'),
    t: lines.includes('Device res correct'),
  }[fn];
  if (!found) return notFound(fn, lines);
  if (fn === 'bl')
    return outcomeOf('The device switched to its update mode and answered.', 'success',
      'The report\'s Chinese lines read "switching to test mode" and "switching to test mode ' +
      `succeeded". Nothing was sent. ${backToInstrument}`);
  if (fn === 't')
    return outcomeOf('The device answered: it is in its update mode.', 'success',
      `Nothing was sent. ${backToInstrument}`);
  const activations = lines.filter(line => line === 'App active').length;
  if (activations !== (fn === 'cu' ? 2 : 1))
    return outcomeOf('The update ended without activating the firmware.', 'error',
      'Copy the report for support.');
  // A device seen back as an instrument restarted, whatever its line did.
  if (!portHungUp && deviceReturn !== 'back') return notRestarted(fn);
  return updated(fn, checked);
}

