// The units of this visit. The update-mode message reaches every MIDI output, so every
// connected unit switches; the page updates one per run, and the others wait in their
// update mode. Update the next unit (#run-next) reaches one of them without a message,
// which would switch the units updated already again. The list (#units) names each unit
// the page updated, in that order ("Unit 1", ...: Web Serial tells no serial number),
// with its USB ids, its result and its return; one that failed is tried again from its
// row. The report for support holds the same list.
import {show, t, tEnglish} from './words.js';

const deviceUsbVendorId = 0x303a;

const unitsBox = document.getElementById('units-box');
const unitList = document.getElementById('units');
const unitsMore = document.getElementById('units-more');
export const runNextButton = document.getElementById('run-next');

// {number, port, info, result ('updated' or 'stopped'), back ('back', 'notBack' or
// 'unseen')}, in the order the page first updated them.
const units = [];
let switched = 0;          // units that switched with the last update-mode message
let reached = new Set();   // the units (ports) that runs reached since that message
let morePortsSeen = 0;     // other units' ports the core saw appear during this run

// The run now on: null for a run with the message, {next: true} for the next unit,
// {unit} for a unit tried again.
let target = null;
let lastOpened = null;     // the port the core opened last in this run
let answered = null;       // the port that answered the probe in this run

export function startUnitRun(runTarget) {
  target = runTarget;
  lastOpened = null;
  answered = null;
  morePortsSeen = 0;
}

// The core's list of ports for this run: every granted port for a run with the message;
// a run without one probes the ports its unit may be on.
export function probes(port) {
  if (!target) return true;
  if (target.unit) return port === target.unit.port;
  return port.getInfo().usbVendorId === deviceUsbVendorId &&
         !units.some(unit => unit.port === port && unit.result === 'updated');
}

// What the page asks for when none of those ports answered, or null for the usual question.
export function portQuestion() {
  if (!target) return null;
  const unit = target.unit;
  return unit ? () => t('question.unitPort', {number: unit.number}) : () => t('question.nextPort');
}

export function unitPortOpened(port) {
  lastOpened = port;
}

// A line of the report: the first "Device res correct" is the probe's, on the port the
// core just opened, the unit of this run.
export function followUnit(line) {
  if (line === 'Device res correct' && !answered) answered = lastOpened;
}

// The core's line that other units switched too: as many ports came after the message.
export function otherUnitsSeen(count) {
  morePortsSeen = count;
}

// The run's end. `updating`: the run sent an image; `updated`: all of it was activated;
// `back`: the device's return; `midiOutputsLeft`: the outputs that left with the message
// of this run (the core's count).
export function endUnitRun({updating, updated, back, midiOutputsLeft}) {
  if (updating && answered) {
    let unit = units.find(known => known.port === answered);
    if (!unit) {
      unit = {number: units.length + 1, port: answered, info: answered.getInfo()};
      units.push(unit);
    }
    unit.result = updated ? 'updated' : 'stopped';
    unit.back = updated ? back : 'unseen';
    if (!target) {
      switched = Math.max(midiOutputsLeft, morePortsSeen + 1);
      reached = new Set();
    }
    reached.add(unit.port);
  }
  target = null;
  showUnits();
}

// How many units that switched with the last message no run has reached yet.
export const unitsWaiting = () => Math.max(0, switched - reached.size);

// USB 303a:1001
function usbIds(info) {
  const hex = value => (value || 0).toString(16).padStart(4, '0');
  return info.usbVendorId === undefined ? '' : `USB ${hex(info.usbVendorId)}:${hex(info.usbProductId)}`;
}

// A unit's row, in the words of `translate` (t, or tEnglish for support).
function rowWords(unit, translate) {
  return [
    translate('units.name', {number: unit.number}),
    usbIds(unit.info),
    translate(`units.result.${unit.result}`),
    unit.result === 'updated' ? translate(`units.return.${unit.back}`) : '',
  ].filter(part => part !== '');
}

let retry = () => {};  // run.js's run of a unit again

export function onRetry(run) {
  retry = run;
}

function showUnits() {
  unitsBox.hidden = units.length === 0;
  unitList.replaceChildren(...units.map(unit => {
    const row = document.createElement('li');
    row.className = unit.result;
    const text = document.createElement('span');
    show(text, () => rowWords(unit, t).join(' · '));
    row.append(text);
    if (unit.result === 'stopped') {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'retry';
      show(button, () => t('button.retryUnit', {number: unit.number}));
      button.addEventListener('click', () => retry({unit}));
      row.append(' ', button);
    }
    return row;
  }));
  const waiting = unitsWaiting();
  show(unitsMore, () => waiting > 0 ? `${t('units.more', {count: waiting})} ${t('units.moreAdvice')}` : '');
  runNextButton.hidden = waiting === 0;
}

// The list for the report to support, in English.
export function unitLines() {
  if (units.length === 0) return [];
  return [
    `Units: ${units.length}, ${unitsWaiting()} more switched and not reached`,
    ...units.map(unit => `  ${rowWords(unit, tEnglish).join(', ')}`),
  ];
}

// The row buttons follow the run buttons: none while a run is on.
export function enableUnitButtons(enabled) {
  for (const button of unitList.querySelectorAll('button')) button.disabled = !enabled;
  runNextButton.disabled = !enabled;
}
