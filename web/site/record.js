// The run's record and the report for support: every report line and page note of the
// run with its time, and what support needs to know around them.
import {image} from './firmware.js';
import {languageLine} from './language.js';
import {unitLines} from './units.js';
import {currentLanguage, show, t} from './words.js';
import {version} from './updater.js';

const copyButton = document.getElementById('copy-report');
const copyResult = document.getElementById('copy-result');

let runStart = 0;       // performance.now() at the run's start
let runDate = null;     // the run's start as a Date
let runName = '';       // e.g. "Update (-fn u -id 0)"
export let runImage = null;  // the image of the run
let runLog = [];        // {ms, text, page}: every report line and page note of the run
let runPort = null;     // getInfo() of the port the user chose, else of the last one opened
let runPortChosen = false;  // runPort is the port the user chose
let runMidi = '';       // what became of the update-mode message

// A new record for the run `name` of `chosen` (the image, or null).
export function startRecord(name, chosen) {
  runImage = chosen;
  runStart = performance.now();
  runDate = new Date();
  runName = name;
  runLog = [];
  runMidi = '';
  runPort = null;
  runPortChosen = false;
  show(copyResult, () => '');
}

export function logLine(text, page) {
  if (runDate) runLog.push({ms: performance.now() - runStart, text, page});
}

// Each note once: the same words said again add nothing for support.
export function logPageNote(text) {
  if (!runLog.some(entry => entry.page && entry.text === text)) logLine(text, true);
}

// What became of the update-mode message, noted in the record too.
export function recordMidi(text) {
  runMidi = text;
  logPageNote(`MIDI: ${runMidi}`);
}

// A port opened by the core counts until the user has chosen one.
export function recordPortOpened(info) {
  if (!runPortChosen) runPort = info;
}

export function recordPortChosen(info) {
  runPort = info;
  runPortChosen = true;
}

const hex = buffer =>
  [...new Uint8Array(buffer)].map(byte => byte.toString(16).padStart(2, '0')).join('');

export function portWords(info) {
  if (!info) return 'none opened';
  const id = value => value.toString(16).padStart(4, '0');
  return info.usbVendorId === undefined ? 'not a USB port'
      : `USB vendor ${id(info.usbVendorId)}, product ${id(info.usbProductId || 0)}`;
}

async function fileWords(chosen) {
  if (!chosen) return 'none chosen';
  if (!chosen.bytes) return `${chosen.name}, unreadable`;
  let digest = 'SHA-256 not available on this page';
  try {
    digest = `SHA-256 ${hex(await crypto.subtle.digest('SHA-256', chosen.bytes))}`;
  } catch (error) {}
  return `${chosen.name}, ${chosen.bytes.length.toLocaleString('en-US')} bytes, ${digest}`;
}

async function supportText() {
  const seconds = ms => `+${(ms / 1000).toFixed(3)} s`.padStart(11);
  const chosen = runDate ? runImage : image;
  return [
    `otaflash page ${version || '(the updater did not load)'}`,
    `Date: ${(runDate || new Date()).toISOString()}`,
    `Browser: ${navigator.userAgent}`,
    languageLine(currentLanguage()),
    `Page: ${location.protocol === 'file:' ? 'file:// (opened from disk)'
                                          : `${location.origin}${location.pathname}`}`,
    `File: ${await fileWords(chosen)}`,
    `Image: ${chosen && chosen.line || 'not checked'}`,
    `Port: ${runDate ? portWords(runPort) : 'no run yet'}`,
    `MIDI: ${runDate ? runMidi || 'nothing sent' : 'no run yet'}`,
    ...(firmwareSource.problem() ? [`Firmware list: ${firmwareSource.problem()}`] : []),
    ...unitLines(),
    `Run: ${runName || 'none yet'}`,
    ...runLog.map(entry => `${seconds(entry.ms)}  ${entry.page ? '[page] ' : ''}${entry.text}`),
  ].join('\n') + '\n';
}

copyButton.addEventListener('click', async () => {
  try {
    await navigator.clipboard.writeText(await supportText());
    show(copyResult, () => t('note.copied'));
  } catch (error) {
    show(copyResult, () => t('note.notCopied', {error: error.message || String(error)}));
  }
});
