// The page around the core (otaflash.js): the firmware image, the run buttons, the
// report, the progress and the words for people. The core reaches the hardware itself
// (Web Serial, Web MIDI); the page's modules show what it does and say what that means:
//   words.js        the words of the page, in the person's language
//   language.js     which language: the address, the menu, the browser
//   browser.js      what this browser on this computer can do
//   updater.js      the core, once loaded
//   firmware.js     what the next run sends
//   controls.js     the run buttons and fields: which can be used now, and why not
//   record.js       the run's record and the report for support
//   message.js      the status, the advice and the notes
//   progress.js     the phases of a run, the bar, the amounts and the times
//   core_calls.js   what the core calls during a run, and the questions for the person
//   outcome.js      how a run ended, and what to do next
//   device_return.js  whether the device came back as an instrument after an update
//   units.js        the units of this visit, and the runs for the next unit or one again
//   run.js          a run, from its button to its outcome
// This one starts the page.
import {hasSerial, onPhone, secure} from './browser.js';
import {checkId, setState, updateControls} from './controls.js';
import {page} from './core_calls.js';
import {describeImage, useOffered} from './firmware.js';
import {say, sentence} from './message.js';
import {onLanguageChange, t} from './words.js';
import './run.js';
import {core, loadCore} from './updater.js';
import {startLanguageChoice} from './language.js';

const $ = id => document.getElementById(id);

async function start() {
  if (onPhone) {
    $('phone').hidden = false;  // the one thing to say: no second notice, no status
  } else if (!secure) {
    $('insecure').hidden = false;
    say(sentence('status.insecure'), 'error');
  } else if (!hasSerial) {
    $('no-serial').hidden = false;
    say(sentence('status.noSerial'), 'error');
  }
  firmwareSource.find(useOffered, t).then(updateControls);
  onLanguageChange(() => firmwareSource.wordsChanged());
  try {
    await loadCore(page);
  } catch (error) {
    // Opened from disk, a browser refuses to fetch the WebAssembly beside the page.
    if (location.protocol === 'file:')
      say(sentence('status.openedFromDisk'), 'error');
    else
      say(sentence('status.updaterNotLoaded', {error: String(error)}), 'error');
    return;
  }
  $('cu-entry').hidden = core.ccall('otaflash_has_support_image', 'number', [], []) === 0;
  checkId();  // the run buttons can be used now
  describeImage();
}

await startLanguageChoice();
setState('idle');  // the run buttons wait for the core
start();
