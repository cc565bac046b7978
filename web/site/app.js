// The page around the core (otaflash.js): the chosen file, the run buttons, the report,
// the progress bar and the words for people. The core reaches the hardware itself
// (Web Serial, Web MIDI); this script only shows what it does.
'use strict';

const $ = id => document.getElementById(id);
const fileInput = $('app-file');
const imageLine = $('image-line');
const idField = $('id');
const idError = $('id-error');
const runButtons = {u: $('run-u'), cu: $('run-cu'), bl: $('run-bl'), t: $('run-t')};
const portRequest = $('port-request');
const choosePortButton = $('choose-port');
const cancelPortButton = $('cancel-port');
const progressBar = $('progress');
const progressText = $('progress-text');
const message = $('message');
const report = $('report');

const hasSerial = 'serial' in navigator;
let core = null;            // the core (otaflash.js) once it has loaded
const files = {};           // what the core reads as files: {"./app.bin": bytes}
let fileChosen = false;     // a file was chosen (its bytes are in files, if it could be read)
let choices = 0;            // counts the choices: only the latest one's bytes are kept
let reportLines = [];       // this run's report, line by line
let portChosen = null;      // settles the core's wait for the user's choice of port

// Plain words for people: the status, which the next status replaces, and the notes of
// this run (MIDI refused, say), which stay until the next run.
const status = document.createElement('p');
const notes = document.createElement('div');
message.append(status, notes);

function say(text, kind = '') {
  status.textContent = text;
  status.className = kind;
}

function note(text, kind = '') {
  if ([...notes.children].some(paragraph => paragraph.textContent === text)) return;
  const paragraph = document.createElement('p');
  paragraph.textContent = text;
  if (kind) paragraph.className = kind;
  notes.append(paragraph);
}

function setState(state) {
  document.body.dataset.state = state;
  const running = state === 'running';
  for (const button of Object.values(runButtons))
    button.disabled = running || !hasSerial || !core || idError.textContent !== '';
  fileInput.disabled = running;
  idField.disabled = running;
}

// ---- What the core calls (Module.page, see web/glue.js) ----

let pendingOut = '';

const page = {
  files,

  print(stream, text) {
    if (stream === 1) {
      report.textContent += text;
      report.scrollTop = report.scrollHeight;
      pendingOut += text;
      const lines = pendingOut.split('\n');
      pendingOut = lines.pop();
      for (const line of lines) reportLine(line);
    } else {
      // Standard error: notes for people. The image line is shown above already.
      for (const line of text.split('\n'))
        if (line && line !== imageLine.textContent) note(line);
    }
  },

  progress(sent, total, elapsedMs) {
    progressBar.max = total;
    progressBar.value = sent;
    const seconds = elapsedMs / 1000;
    const speed = seconds > 0 ? sent / seconds : 0;
    const parts = [`${kilobytes(sent)} of ${kilobytes(total)} kB`];
    if (speed > 0) {
      parts.push(`${kilobytes(speed)} kB/s`);
      if (sent < total) parts.push(`${duration((total - sent) / speed)} left`);
    }
    progressText.textContent = parts.join(' · ');
  },

  choosePort() {
    say('Waiting for you to choose the device\'s port.');
    portRequest.hidden = false;
    choosePortButton.hidden = false;
    cancelPortButton.hidden = false;
    choosePortButton.focus();
    return new Promise(resolve => { portChosen = resolve; });
  },

  midiRefused(why) {
    note(`MIDI access was refused (${why}), so this page could not switch the device ` +
         'to its update mode. The run goes on: a device already in update mode is still found.',
         'warning');
  },
};

function kilobytes(bytes) {
  return (bytes / 1000).toLocaleString('en-US', {maximumFractionDigits: bytes < 10000 ? 1 : 0});
}

function duration(seconds) {
  if (seconds < 60) return `${Math.ceil(seconds)} s`;
  return `${Math.floor(seconds / 60)} min ${Math.ceil(seconds % 60)} s`;
}

// A report line as it comes: what it means for the person waiting.
let sending = '';  // which image goes out now

function reportLine(line) {
  reportLines.push(line);
  if (line === 'Fw update' || line === 'Slib update') {
    sending = line === 'Fw update' ? 'the firmware' : 'the support image';
    say(`Preparing to send ${sending}. Keep the device connected.`);
    progressBar.value = 0;
    progressText.textContent = '';
  } else if (line === 'Wipe flash') {
    say('The device is erasing its update area. This can take a minute.');
  } else if (line.startsWith('Wipe time ')) {
    say(`Sending ${sending}. Keep the device connected.`);
  } else if (line.startsWith('Update stopped: ')) {
    const why = line.slice('Update stopped: '.length).replace('; the image was not activated', '');
    say(`The update stopped: ${why}. The device keeps the firmware it had. Check the cable ` +
        'and try again.', 'error');
    if (progressBar.value > 0)
      progressText.textContent =
          `stopped at ${kilobytes(progressBar.value)} of ${kilobytes(progressBar.max)} kB`;
  }
}

// Ends the core's wait for the user's choice of port; without a port, discovery ends
// and the report says what it found.
function portChoiceMade(port) {
  portRequest.hidden = true;
  choosePortButton.hidden = true;
  cancelPortButton.hidden = true;
  if (!port) note('No port was chosen');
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
cancelPortButton.addEventListener('click', () => portChoiceMade(null));

// ---- The run ----

const summaries = {
  u: lines => lines.includes('App active') ? ['Done: the device starts the new firmware.', 'success']
    : lines.some(line => line.startsWith('Update stopped: ')) ? null
    : lines.includes('Fw update') ? null
    : ['The device was not found. Check that it is connected by USB, then try again.', 'error'],
  bl: lines => lines.includes('切换到测试模式成功')
    ? ['The device switched to its update mode.', 'success']
    : ['The device did not switch to its update mode.', 'error'],
  t: lines => lines.includes('Device res correct') ? ['The device answered.', 'success']
    : ['No device answered.', 'error'],
};
summaries.cu = lines => lines.includes('This build of otaflash carries no support image: nothing was sent')
  ? ['This page carries no support image: nothing was sent.', 'error']
  : lines.includes('Slib update') || lines.includes('Fw update')
    ? (lines.filter(line => line === 'App active').length === 2
      ? ['Done: the device starts the new firmware.', 'success'] : null)
    : summaries.u(lines);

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

async function run(fn) {
  if (!checkId()) return;
  setState('running');
  report.textContent = '';
  reportLines = [];
  pendingOut = '';
  progressBar.value = 0;
  progressText.textContent = '';
  notes.replaceChildren();
  try {
    await firmwareSource.prepare();  // the offered firmware, downloaded and checked
  } catch (error) {
    say(error.message, 'error');  // nothing went to the device
    setState('done');
    return;
  }
  say('Switching the device to its update mode and looking for it…');
  const updating = fn === 'u' || fn === 'cu';
  await holdDevice(updating);
  try {
    await core.ccall('otaflash_run', 'number', ['string', 'string'], [fn, idField.value],
                     {async: true});
    if (reportLines.includes('No app firmware, exit'))
      say('Choose the firmware file (app.bin) first.', 'error');
    else {
      const summary = summaries[fn](reportLines);
      if (summary) say(...summary);
    }
  } catch (error) {
    say(`The page failed: ${error}. Reload it to try again.`, 'error');
  } finally {
    await holdDevice(false);
    setState('done');
  }
}

// The console's own message for a bad -id value, from the same parser.
function checkId() {
  if (!core) return false;
  idError.textContent = core.ccall('otaflash_id_error', 'string', ['string'], [idField.value]);
  setState(document.body.dataset.state);
  return idError.textContent === '';
}

// A file may be chosen or dropped while the core is still loading: its bytes are read at
// once, and its line is shown as soon as both the bytes and the core are there.
async function chooseFile(file) {
  if (!file || document.body.dataset.state === 'running') return;
  const choice = ++choices;
  let bytes = null;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch (error) {
    // The core then says that it cannot read app.bin.
  }
  if (choice !== choices) return;  // a later choice replaced this one meanwhile
  if (bytes) files['./app.bin'] = bytes;
  else delete files['./app.bin'];
  fileChosen = true;
  firmwareSource.fileChosen();
  describeFile();
}

// The firmware the page offers (firmware_source.js) takes the place of a chosen file;
// null clears the choice.
function useOffered(bytes) {
  ++choices;  // a file still being read is not taken
  if (bytes) files['./app.bin'] = bytes;
  else delete files['./app.bin'];
  fileChosen = bytes !== null;
  fileInput.value = '';
  imageLine.textContent = '';
  describeFile();
}

function describeFile() {
  if (!core || !fileChosen) return;
  imageLine.textContent = core.ccall('otaflash_describe_app_file', 'string', [], []);
  imageLine.className = 'image-line ' + (imageLine.textContent.includes(': not an ') ||
    !files['./app.bin'] ? 'bad' : 'good');
}

fileInput.addEventListener('change', () => chooseFile(fileInput.files[0]));
document.addEventListener('dragover', event => event.preventDefault());
document.addEventListener('drop', event => {
  event.preventDefault();
  if (document.body.dataset.state === 'running' || !event.dataTransfer.files.length) return;
  fileInput.files = event.dataTransfer.files;  // the input names the dropped file
  chooseFile(fileInput.files[0]);
});
idField.addEventListener('input', checkId);
for (const [fn, button] of Object.entries(runButtons))
  button.addEventListener('click', () => run(fn));

async function start() {
  if (!hasSerial) {
    $('no-serial').hidden = false;
    say('This browser has no Web Serial: open this page in Chrome, Edge or Opera on a computer.',
        'error');
  }
  firmwareSource.find(useOffered);
  try {
    core = await createOtaflash({page});
  } catch (error) {
    // Opened from disk, a browser refuses to fetch the WebAssembly beside the page.
    if (location.protocol === 'file:')
      say('Opened from disk, this page cannot load its updater: open otaflash.html, the ' +
          'page in one file, or this page from a web server.', 'error');
    else
      say(`The page could not load its updater: ${error}. Reload it to try again.`, 'error');
    return;
  }
  checkId();  // the run buttons can be used now
  describeFile();
}

setState('idle');  // the run buttons wait for the core
start();
