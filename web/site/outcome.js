// How a run ended, and what to do next: the outcome from the run's report and from what
// the page saw during it.
import {onLinux} from './browser.js';
import {midiTrouble, noPortChosen, ownPortClosing, page, portHungUp} from './core_calls.js';
import {deviceReturn} from './device_return.js';
import {image} from './firmware.js';
import {sentence} from './message.js';

// An outcome: {text, advice, more, kind, found, midi}, each of the three words for
// message.js. The text is a headline: what happened, announced. The advice is the one
// next step most likely to help; `more` is the rest, read after it. `found`: a device
// answered, so what MIDI did no longer matters to the person. `midi`: the MIDI problem
// noted during the run is the outcome now.
export function outcomeOf(text, kind, advice = '', more = '') {
  return {text, advice, more, kind, found: false, midi: false};
}

const notReplaced = sentence('more.notReplaced');
const noSupportImageLine = 'This build of otaflash carries no support image: nothing was sent';

// No device answered: why, what to do first, and the rest.
function notFound(fn, lines) {
  // The page's own port, still closing after an earlier run: no other program is to blame.
  if (ownPortClosing)
    return outcomeOf(sentence('status.portStillClosing'), 'error',
                     sentence('advice.replugThenRetry'),
                     [sentence('more.reloadIfStillHeld'), notReplaced]);
  let cause;
  let advice;
  let more;
  if (lines.some(line => line.startsWith('Serial open error '))) {
    cause = sentence('status.portNotOpened');
    advice = sentence('advice.closeOtherProgram');
    more = [...(onLinux ? [sentence('more.linuxPermission')] : []), notReplaced,
            sentence('more.staysUntilRestart')];
  } else if (noPortChosen) {
    cause = sentence('status.noPortChosen');
    advice = sentence('advice.connectThenChoose');
    more = [notReplaced, sentence('more.staysForNextRun')];
  } else {
    cause = sentence('status.noDeviceAnswered');
    advice = sentence('advice.connectThenReplug');
    more = [sentence('more.chooseTheNewPort'), notReplaced, sentence('more.staysUntilRestart')];
  }
  // Without the update-mode message the device stayed an instrument: that is the cause,
  // and its advice comes first.
  if (midiTrouble)
    return {...outcomeOf(midiTrouble.headline, 'error', midiTrouble.advice,
                         [...midiTrouble.more, cause, notReplaced]),
            midi: true};
  if (fn === 'bl')
    return outcomeOf(sentence('status.blNotSwitched'), 'error', advice,
                     [cause, sentence('more.chineseLinesFailed'), ...more]);
  return outcomeOf(cause, 'error', advice, more);
}

function stopped(fn, lines, stop) {
  const [, why, during] = stop.match(/^Update stopped: (.*) during the (\w+);/) || [, '', ''];
  const portFailed = why.startsWith('the port failed');
  const afterSupport = fn === 'cu' && lines.indexOf('Fw update') >= 0 &&
    lines.indexOf('Fw update') < lines.indexOf(stop);
  const phase = ['wipe', 'transfer', 'activation'].includes(during) ? during : 'transfer';
  const key = `status.${afterSupport ? 'firmwareStopped' : 'updateStopped'}.` +
              `${portFailed ? 'portFailed' : 'silent'}.${phase}`;
  if (portFailed)
    return outcomeOf(sentence(key), 'error', sentence('advice.replugThenUpdate'),
                     [notReplaced, sentence('more.staysUntilRestartShort')]);
  return outcomeOf(sentence(key), 'error', sentence('advice.updateAgainWaits'), notReplaced);
}

// Sent and activated; whether the device restarted with it is afterActivation()'s.
function updated(checked) {
  if (!checked)
    return outcomeOf(sentence('status.fileSentNotFirmware'), 'warning',
                     sentence('advice.fileSentNotFirmware'));
  return outcomeOf(sentence('status.doneRestarting'), 'success', sentence('advice.unplugOnceBack'));
}

// The device restarts with its new firmware once it has the activation, and its line
// hangs up then; a line that stayed up for as long as a write may take means it did not.
function notRestarted(checked) {
  return outcomeOf(sentence(checked ? 'status.notRestarted' : 'status.fileNotRestarted'),
                   'warning', sentence('advice.notRestarted'));
}

// How a run of `fn` whose report is `lines` ended; `checked` tells whether the image it
// sent passed the check.
export function outcome(fn, lines, checked) {
  if (page.cancelled)
    return outcomeOf(sentence('status.midiQuestionCancelled'), 'warning',
                     sentence('advice.answerMidiQuestion'));
  if (lines.includes('No app firmware, exit'))
    return outcomeOf(sentence(image ? 'status.fileUnreadable' : 'status.chooseFileFirst'), 'error');
  if (lines.includes(noSupportImageLine))
    return outcomeOf(sentence('status.noSupportImage'), 'error');
  const found = {
    u: lines.includes('Fw update'),
    cu: lines.includes('Slib update'),
    bl: lines.includes('切换到测试模式成功'),
    t: lines.includes('Device res correct'),
  }[fn];
  const result = foundOutcome(fn, lines, checked, found);
  return {...result, found};
}

function foundOutcome(fn, lines, checked, found) {
  const stop = lines.find(line => line.startsWith('Update stopped: '));
  if (stop) return stopped(fn, lines, stop);
  if (!found) return notFound(fn, lines);
  if (fn === 'bl')
    return outcomeOf(sentence('status.blSwitched'), 'success', sentence('advice.nothingSent'),
                     sentence('more.chineseLinesSucceeded'));
  if (fn === 't')
    return outcomeOf(sentence('status.tAnswered'), 'success', sentence('advice.nothingSent'));
  if (!activatedAll(fn, lines))
    return outcomeOf(sentence('status.notActivated'), 'error', sentence('advice.copyReport'));
  // A device seen back as an instrument restarted, whatever its line did.
  if (!portHungUp && deviceReturn !== 'back') return notRestarted(checked);
  return updated(checked);
}

// Every image of run `fn` was activated, with no stop: the last line before "End" is the
// activation of the last image (a line printed before its frame is sent, so only "End"
// after it tells that the frame went).
export function activatedAll(fn, lines) {
  return !lines.some(line => line.startsWith('Update stopped: ')) &&
         lines.filter(line => line === 'App active').length === (fn === 'cu' ? 2 : 1);
}
