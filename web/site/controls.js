// The run buttons, the file input and the -id field: which can be used now, and why not.
import {hasSerial} from './browser.js';
import {downloading, fileInput, image, reading, sendAnyway} from './firmware.js';
import {enableUnitButtons} from './units.js';
import {core} from './updater.js';
import {show, t} from './words.js';

export const runButtons = {
  u: document.getElementById('run-u'),
  cu: document.getElementById('run-cu'),
  bl: document.getElementById('run-bl'),
  t: document.getElementById('run-t'),
};
export const idField = document.getElementById('id');
const idError = document.getElementById('id-error');
const updateWhy = document.getElementById('run-u-why');

export const running = () => document.body.dataset.state === 'running';
export const sendsImage = fn => fn === 'u' || fn === 'cu';

// The firmware this page offers stands in for a chosen file until a run downloads it.
const offerInUse = () =>
  !document.getElementById('offered').hidden && document.getElementById('use-offered').hidden;

export function updateControls() {
  const ready = hasSerial && core !== null && !running() && !reading && !downloading &&
                idError.textContent === '';
  // Every run reads the firmware first, even those that send none of it.
  const firmware = image ? image.bytes !== null : offerInUse();
  // A file that failed the check goes out only when the user ticked "Send this file anyway".
  const cleared = !image || image.checked || sendAnyway.checked;
  for (const [fn, button] of Object.entries(runButtons))
    button.disabled = !ready || !firmware || (sendsImage(fn) && !cleared);
  enableUnitButtons(!runButtons.u.disabled);
  const why = !ready || reading ? ''
      : !image && !firmware ? 'why.chooseFile'
      : !firmware ? 'why.unreadable'
      : !cleared ? 'why.notFirmware'
      : '';
  show(updateWhy, () => why && t(why));
  fileInput.disabled = running() || downloading;
  sendAnyway.disabled = running();
  idField.disabled = running();
}

export function setState(state) {
  document.body.dataset.state = state;
  updateControls();
}

// The console's own message for a bad -id value, from the same parser.
export function checkId() {
  if (!core || running()) return false;
  idError.textContent = core.ccall('otaflash_id_error', 'string', ['string'], [idField.value]);
  idField.setAttribute('aria-invalid', String(idError.textContent !== ''));
  updateControls();
  return idError.textContent === '';
}

idField.addEventListener('input', checkId);
