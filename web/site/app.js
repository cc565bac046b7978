// The page around the core (otaflash.js): the firmware image, the run buttons, the
// report, the progress and the words for people. The core reaches the hardware itself
// (Web Serial, Web MIDI); this script shows what it does and says what that means.
'use strict';

const $ = id => document.getElementById(id);
const fileInput = $('app-file');
const imageLine = $('image-line');
const sendAnywayField = $('send-anyway-field');
const sendAnyway = $('send-anyway');
const idField = $('id');
const idError = $('id-error');
const runButtons = {u: $('run-u'), cu: $('run-cu'), bl: $('run-bl'), t: $('run-t')};
const updateWhy = $('run-u-why');
const keepConnected = $('keep-connected');
const portRequest = $('port-request');
const portRequestText = $('port-request-text');
const choosePortButton = $('choose-port');
const cancelPortButton = $('cancel-port');
const progressBox = $('progress-box');
const progressLabel = $('progress-label');
const progressPercent = $('progress-percent');
const progressBar = $('progress');
const progressText = $('progress-text');
const message = $('message');
const status = $('status');
const advice = $('advice');
const notes = $('notes');
const report = $('report');
const reportScroll = report.parentElement;
const copyButton = $('copy-report');
const copyResult = $('copy-result');

// Phones and tablets cannot reach the device, whatever their browser offers.
const onPhone = Boolean(navigator.userAgentData && navigator.userAgentData.mobile) ||
    /Android|iPhone|iPad|iPod|Mobile/.test(navigator.userAgent) ||
    (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1);
// Browsers offer Web Serial to secure pages only (https, or this computer's own address).
const secure = window.isSecureContext;
const hasSerial = secure && 'serial' in navigator && !onPhone;
const onLinux = /Linux/.test(navigator.userAgent) && !/Android|CrOS/.test(navigator.userAgent);

let core = null;   // the core (otaflash.js) once it has loaded
let version = '';  // the core's version, for support
const files = {};  // what the core reads as files: {"./app.bin": bytes}

const running = () => document.body.dataset.state === 'running';
const sendsImage = fn => fn === 'u' || fn === 'cu';

// ---- Words for people ----

// The status says what happens now, and at the end of a run how it ended; it is the
// page's one live region. The advice below it says what to do next. The notes of a run
// (MIDI refused, say) stay beside them until the next run.
function say(text, kind = '') {
  status.textContent = text;
  status.className = kind;
}

// A note goes into the run's record at once, unless `later`: then only if it is still
// shown when the run ends (it may have become the outcome itself).
function note(text, kind = '', later = false) {
  if (!later) logPageNote(text);
  if ([...notes.children].some(paragraph => paragraph.textContent === text)) return;
  const paragraph = document.createElement('p');
  paragraph.textContent = text;
  if (kind) paragraph.className = kind;
  if (later) paragraph.dataset.later = '';
  notes.append(paragraph);
}

// ---- What the next run sends ----

// A source of firmware (the file input, a drop on the page) offers an image by its name
// and a function that reads its bytes. It is read and described at once, unless a run is
// on: a run's image is fixed when it starts, so an image offered meanwhile waits until
// the run has ended, however it ends. The download of the offered firmware is part of
// the run. Nothing calls into the core while a run waits for the browser.
let image = null;    // {name, bytes (null when unreadable), line, checked}
let reading = false; // an image is being read: no run may start on the old one
let offers = 0;      // only the latest offer's bytes are kept
let waiting = null;  // {name, readBytes, fileList}, offered during a run
let downloading = false;  // the offered firmware is downloaded for a run that starts

// `fileList`: what the file input then names, for a file dropped on the page.
function offerImage(name, readBytes, fileList = null) {
  if (running() || downloading) {
    waiting = {name, readBytes, fileList};
    return;
  }
  readImage(name, readBytes, fileList);
}

// The image offered during the run that has just ended becomes the next run's.
function takeWaiting() {
  if (!waiting) return;
  const {name, readBytes, fileList} = waiting;
  waiting = null;
  readImage(name, readBytes, fileList);
}

async function readImage(name, readBytes, fileList = null) {
  if (fileList) fileInput.files = fileList;  // the input names the dropped file
  firmwareSource.fileChosen();
  const offer = ++offers;
  reading = true;
  image = null;
  showImage(`Reading ${name}…`);
  updateControls();
  let bytes = null;
  try {
    bytes = new Uint8Array(await readBytes());
  } catch (error) {
    // The core then says that it cannot read app.bin.
  }
  if (offer !== offers) return;  // a later offer replaced this one meanwhile
  reading = false;
  image = {name, bytes, line: '', checked: false};
  describeImage();
}

// The console's line about the image: whether it is an application for the device. A file
// that is not waits for the user's word before it can be sent.
function describeImage() {
  if (!core || !image || running()) return;
  if (image.bytes) files['./app.bin'] = image.bytes;
  else delete files['./app.bin'];
  image.line = core.ccall('otaflash_describe_app_file', 'string', [], []);
  image.checked = image.bytes !== null && !image.line.includes(': not an ESP32-S3 application image');
  showImage(imageWords(image), image.checked ? 'good' : 'bad', image.line);
  sendAnyway.checked = false;
  sendAnywayField.hidden = image.bytes === null || image.checked;
  updateControls();
}

// The firmware the page offers (firmware_source.js) in place of a file of this computer,
// or null to clear it. Only the page gives it, never during a run; its bytes are there.
function useOffered(bytes) {
  if (image && bytes && image.bytes === bytes) return;  // in use already, as the user left it
  ++offers;  // a file still being read is not taken
  reading = false;
  fileInput.value = '';
  image = bytes ? {name: 'The offered firmware', bytes, line: '', checked: false} : null;
  if (image) {
    describeImage();
  } else {
    showImage('');
    sendAnywayField.hidden = true;
    updateControls();
  }
}

// The image line names the file as the person chose it and says what it is in their
// words; the core's own line about it ("./app.bin: ESP32-S3 application ...") is kept
// for the report to support.
function showImage(text, kind = '', detail = '') {
  imageLine.textContent = text;
  imageLine.className = `image-line ${kind}`;
  imageLine.dataset.detail = detail;
}

function imageWords({name, bytes, line}) {
  if (bytes === null) return `${name} could not be read. Choose it again.`;
  const application = line.match(/: ESP32-S3 application (.*?), built /);
  if (application) return `${name}: ${application[1]}`;
  const problem = line.match(/: not an ESP32-S3 application image: (.*)$/);
  return `${name} does not look like firmware for this device: ${problem ? problem[1] : line}`;
}

const offerFile = (file, fileList) => offerImage(file.name, () => file.arrayBuffer(), fileList);

fileInput.addEventListener('change', () => fileInput.files[0] && offerFile(fileInput.files[0]));
document.addEventListener('dragover', event => event.preventDefault());
document.addEventListener('drop', event => {
  event.preventDefault();
  const file = event.dataTransfer.files[0];
  if (!file) return;
  offerFile(file, event.dataTransfer.files);
});
sendAnyway.addEventListener('change', updateControls);

// ---- The controls ----

// The firmware this page offers stands in for a chosen file until a run downloads it.
const offerInUse = () => !$('offered').hidden && $('use-offered').hidden;

function updateControls() {
  const ready = hasSerial && core !== null && !running() && !reading && !downloading &&
                idError.textContent === '';
  // Every run reads the firmware first, even those that send none of it.
  const firmware = image ? image.bytes !== null : offerInUse();
  // A file that failed the check goes out only when the user ticked "Send this file anyway".
  const cleared = !image || image.checked || sendAnyway.checked;
  for (const [fn, button] of Object.entries(runButtons))
    button.disabled = !ready || !firmware || (sendsImage(fn) && !cleared);
  updateWhy.textContent = !ready || reading ? ''
      : !image && !firmware ? 'Choose the firmware file first.'
      : !firmware ? 'The file could not be read: choose it again.'
      : !cleared ? 'It does not look like firmware for this device: tick "Send this file ' +
                   'anyway" to send it all the same.'
      : '';
  fileInput.disabled = running() || downloading;
  sendAnyway.disabled = running();
  idField.disabled = running();
}

function setState(state) {
  document.body.dataset.state = state;
  updateControls();
}

// The console's own message for a bad -id value, from the same parser.
function checkId() {
  if (!core || running()) return false;
  idError.textContent = core.ccall('otaflash_id_error', 'string', ['string'], [idField.value]);
  idField.setAttribute('aria-invalid', String(idError.textContent !== ''));
  updateControls();
  return idError.textContent === '';
}

idField.addEventListener('input', checkId);

// ---- The run's record, for support ----

let runStart = 0;       // performance.now() at the run's start
let runDate = null;     // the run's start as a Date
let runName = '';       // e.g. "Update (-fn u -id 0)"
let runImage = null;    // the image of the run
let runLog = [];        // {ms, text, page}: every report line and page note of the run
let runPort = null;     // getInfo() of the port the user chose, else of the last one opened
let runPortChosen = false;  // runPort is the port the user chose
let runMidi = '';       // what became of the update-mode message

function logLine(text, page) {
  if (runDate) runLog.push({ms: performance.now() - runStart, text, page});
}

// Each note once: the same words said again add nothing for support.
function logPageNote(text) {
  if (!runLog.some(entry => entry.page && entry.text === text)) logLine(text, true);
}

const hex = buffer =>
  [...new Uint8Array(buffer)].map(byte => byte.toString(16).padStart(2, '0')).join('');

function portWords(info) {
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
    `Page: ${location.protocol === 'file:' ? 'file:// (opened from disk)'
                                          : `${location.origin}${location.pathname}`}`,
    `File: ${await fileWords(chosen)}`,
    `Image: ${chosen && chosen.line || 'not checked'}`,
    `Port: ${runDate ? portWords(runPort) : 'no run yet'}`,
    `MIDI: ${runDate ? runMidi || 'nothing sent' : 'no run yet'}`,
    ...(firmwareSource.problem() ? [`Firmware list: ${firmwareSource.problem()}`] : []),
    `Run: ${runName || 'none yet'}`,
    ...runLog.map(entry => `${seconds(entry.ms)}  ${entry.page ? '[page] ' : ''}${entry.text}`),
  ].join('\n') + '\n';
}

copyButton.addEventListener('click', async () => {
  try {
    await navigator.clipboard.writeText(await supportText());
    copyResult.textContent = 'Copied. Paste it into your message to support.';
  } catch (error) {
    copyResult.textContent = `The browser did not let the page copy (${error.message || error}).`;
  }
});

// ---- What the core calls (Module.page, see web/glue.js) ----

let pendingOut = '';
let reportLines = [];   // this run's report, line by line
let portChosen = null;  // settles the core's wait for the user's choice of port
let noPortChosen = false;
let midiTrouble = null; // why the update-mode message reached no device: {headline, advice}
let midiCancel = null;  // ends the wait for the browser's question about MIDI
let midiAskShown = null;  // the timer that shows that question's Cancel
let portHungUp = false; // the run's last port hung up before it was closed
let ownPortClosing = false;  // a port was not opened: this page still closes it

const page = {
  files,

  print(stream, text) {
    if (stream === 1) {
      pendingOut += text;
      const lines = pendingOut.split('\n');
      pendingOut = lines.pop();
      for (const line of lines) {
        reportLine(line);
        followReport(line);
      }
    } else {
      // Standard error: notes for people. The core's line about the image is in the
      // report to support already.
      for (const line of text.split('\n')) {
        if (!line) continue;
        followDeviceNote(line);
        if (!(runImage && line === runImage.line)) note(line);
      }
    }
  },

  progress(sent, total, elapsedMs) {
    progressBar.max = total;
    progressBar.value = sent;
    progressPercent.textContent = `${total > 0 ? Math.floor((sent / total) * 100) : 100}%`;
    const seconds = elapsedMs / 1000;
    const speed = seconds > 0 ? sent / seconds : 0;
    const parts = [`${kilobytes(sent)} of ${kilobytes(total)} kB`];
    if (speed > 0) {
      parts.push(`${kilobytes(speed)} kB/s`);
      if (sent < total) parts.push(`${duration(Math.ceil((total - sent) / speed))} left`);
    }
    progressText.textContent = parts.join(' · ');
  },

  choosePort() {
    portRequestText.textContent = midiTrouble
      ? 'This page could not switch the device to its update mode. If the device is in its ' +
        'update mode already, choose its port to go on.'
      : 'The device should now be in its update mode. Choose its port to go on: this page ' +
        'may only use a port you chose.';
    say('Choose the device\'s port to go on.');
    showRequest('port');
    choosePortButton.focus();
    return new Promise(resolve => { portChosen = resolve; });
  },

  portStillClosing() {
    ownPortClosing = true;
    logPageNote('A port could not be opened: this page is still closing it after an earlier run.');
  },

  midiAsking(cancel) {
    clearTimeout(midiAskShown);
    midiCancel = cancel;
    if (!cancel) {
      if (portRequest.dataset.for === 'midi') hideRequest();
      return;
    }
    // A browser that knows the answer already gives it at once: no Cancel flashes by.
    midiAskShown = setTimeout(() => {
      portRequestText.textContent = 'The browser asks whether this page may use MIDI ' +
        'devices. Answer Allow: the page uses MIDI to switch the device to its update mode.';
      say('Waiting for your answer to the browser\'s question about MIDI.');
      showRequest('midi');
      cancelPortButton.focus();
    }, 500);
  },

  midiProblem(kind, text) {
    runMidi = kind === 'missing' ? text : `${kind} (${text})`;
    logPageNote(`MIDI: ${runMidi}`);
    midiTrouble = midiWords(kind, text);
    note(`${midiTrouble.headline} ${midiTrouble.advice}`, 'warning', true);
  },

  midiSent(results) {
    runMidi = results.length === 0 ? 'no MIDI outputs'
        : 'sent to ' + results.map(({name, error}) =>
            `"${name}" (${error || 'taken by the browser'})`).join(', ');
    logPageNote(`MIDI: ${runMidi}`);
    if (results.some(result => !result.error)) return;
    midiTrouble = midiWords(results.length === 0 ? 'none' : 'unsent', results[0] && results[0].error);
    note(`${midiTrouble.headline} ${midiTrouble.advice}`, 'warning', true);
  },

  portOpened(info) {
    if (!runPortChosen) runPort = info;
  },

  portClosed(hungUp) {
    portHungUp = hungUp;
  },

  cancelled: false,
  awaitsRestart: false,
};

// What kept the update-mode message from the device, in a musician's words, and what to do.
function midiWords(kind, text) {
  const notSwitched = 'so the page could not switch the device to its update mode.';
  const again = 'then reload the page and click Update again.';
  switch (kind) {
    case 'refused':
      return {headline: `This page was not allowed to use MIDI, ${notSwitched}`,
              advice: 'To allow MIDI, open the site settings beside the address, set MIDI ' +
                      `devices to Allow, ${again}`};
    case 'missing':
      return {headline: `This browser has no Web MIDI, ${notSwitched}`,
              advice: 'Open this page in Chrome, Edge or Opera.'};
    case 'failed':
      return {headline: `MIDI failed on this computer ("${text}"), ${notSwitched}`,
              advice: `Close other music software, ${again}` + (onLinux
                ? ' On Linux, check also that a MIDI system runs (ALSA\'s sequencer, the ' +
                  'snd-seq module).'
                : '')};
    default:  // 'none' (no MIDI output at all) or 'unsent' (every send failed)
      return {headline: (kind === 'none' ? 'No MIDI instrument was found'
                          : `No MIDI output took the message ("${text}")`) + `, ${notSwitched}`,
              advice: 'Connect the device by USB and close the programs that may hold its ' +
                      'MIDI port: most often another music program holds it. Then click ' +
                      'Update again.'};
  }
}

function showRequest(purpose) {
  portRequest.dataset.for = purpose;
  portRequest.hidden = false;
  choosePortButton.hidden = purpose !== 'port';
  cancelPortButton.hidden = false;
}

function hideRequest() {
  delete portRequest.dataset.for;
  portRequest.hidden = true;
  choosePortButton.hidden = true;
  cancelPortButton.hidden = true;
}

// Ends the core's wait for the user's choice of port; without a port, discovery ends
// and the report says what it found.
function portChoiceMade(port) {
  logPageNote(port ? `A port was chosen: ${portWords(port.getInfo())}.` : 'No port was chosen.');
  noPortChosen = !port;
  if (port) {
    runPort = port.getInfo();
    runPortChosen = true;
  }
  hideRequest();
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
cancelPortButton.addEventListener('click', () => {
  if (!midiCancel) return portChoiceMade(null);
  // The run ends without the browser's answer: nothing goes to the device.
  page.cancelled = true;
  logPageNote('Cancelled while the browser asked about MIDI.');
  midiCancel();
});

function kilobytes(bytes) {
  return (bytes / 1000).toLocaleString('en-US', {maximumFractionDigits: bytes < 10000 ? 1 : 0});
}

function duration(seconds) {
  if (seconds < 60) return `${seconds} s`;
  return `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
}

// ---- The report and the phases of a run ----

let sending = '';      // which image goes out now
let wipeClock = null;  // ticks the elapsed time while the device erases

function reportLine(line) {
  reportLines.push(line);
  logLine(line, false);
  const span = document.createElement('span');
  span.textContent = line;
  if (/\p{Script=Han}/u.test(line)) span.lang = 'zh';  // run mode bl's lines
  report.append(span, '\n');
  reportScroll.scrollTop = reportScroll.scrollHeight;

  if (line === 'Fw update' || line === 'Slib update') {
    sending = line === 'Fw update' ? 'the firmware' : 'the support image';
    showProgress(`Preparing to send ${sending}`, 0);
    say(`Preparing to send ${sending}.`);
  } else if (line === 'Wipe flash') {
    showProgress('Erasing');
    startWipeClock();
    say('The device is erasing its update area. This can take a minute.');
  } else if (line.startsWith('Wipe time ')) {
    stopWipeClock();
    showProgress(`Sending ${sending}`, 0);
    say(`Sending ${sending}.`);
  } else if (line === 'App active') {
    progressLabel.textContent = `Sent ${sending}`;
    page.awaitsRestart = true;  // the port's close waits for the device to restart
  } else if (line.startsWith('Update stopped: ')) {
    stopWipeClock();
    progressLabel.textContent = 'Stopped';
    if (progressBar.value > 0)
      progressText.textContent =
          `Stopped at ${kilobytes(progressBar.value)} of ${kilobytes(progressBar.max)} kB`;
  }
}

// The bar with its label; no value makes it a moving bar of unknown length.
function showProgress(label, value) {
  progressBox.hidden = false;
  progressLabel.textContent = label;
  progressPercent.textContent = value === undefined ? '' : '0%';
  progressText.textContent = '';
  if (value === undefined) progressBar.removeAttribute('value');
  else progressBar.value = value;
}

function startWipeClock() {
  const started = performance.now();
  const tick = () => {
    const seconds = Math.floor((performance.now() - started) / 1000);
    progressText.textContent = `${duration(seconds)} so far`;
  };
  tick();
  wipeClock = setInterval(tick, 1000);
}

function stopWipeClock() {
  clearInterval(wipeClock);
  wipeClock = null;
}

// ---- How a run ended, and what to do next ----

// An outcome: {text, advice, kind, midi}. The text says what happened in one sentence and is
// announced; the advice says what to do next and is read with it when the outcome
// takes the focus. `midi`: the MIDI problem noted during the run is the outcome now.
const outcomeOf = (text, kind, advice = '') => ({text, advice, kind});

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

// ---- The device's return after an update ----

// After the activation the core watches the MIDI outputs for the device's return and says
// on standard error whether it came back; when its output never left (a composite device,
// or one behind a MIDI interface) it says nothing, and nothing can be claimed.
let deviceReturn = 'unseen';  // 'back', 'notBack' or 'unseen'

function followReport(line) {
  if (line === 'End' && reportLines.includes('App active'))
    say('The new firmware was sent and activated. Waiting for the device to restart as an ' +
      'instrument…');
}

function followDeviceNote(line) {
  if (line.startsWith('The device is back as a MIDI instrument: ')) deviceReturn = 'back';
  else if (line.startsWith('The device has not come back as a MIDI instrument')) deviceReturn = 'notBack';
}

// The outcome of a successful update, from what the device did after its activation.
function afterActivation(fn, result) {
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

// How a run of `fn` whose report is `lines` ended; `checked` tells whether the image it
// sent passed the check.
function outcome(fn, lines, checked) {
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

// ---- The run ----

const runNames = {
  u: 'Update',
  cu: 'Update the support image, then the firmware',
  bl: 'Switch to update mode',
  t: 'Look for the device',
};

const startWords = {
  u: 'Switching the device to its update mode and looking for it…',
  cu: 'Switching the device to its update mode and looking for it…',
  bl: 'Switching the device to its update mode…',
  t: 'Asking the device to switch, and looking for it…',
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

async function run(fn) {
  if (runButtons[fn].disabled || !checkId()) return;
  // The firmware this page offers is downloaded and checked first: nothing goes to the
  // device unless it is the listed one.
  downloading = true;
  updateControls();
  try {
    await firmwareSource.prepare();
  } catch (error) {
    downloading = false;
    say(error.message, 'error');  // nothing went to the device
    setState('done');
    message.focus();
    takeWaiting();
    return;
  }
  downloading = false;
  updateControls();
  if (runButtons[fn].disabled) {  // it failed the image check: the user decides
    takeWaiting();
    return;
  }
  const checked = image !== null && image.checked;  // the image is fixed from here on
  runImage = image;
  runStart = performance.now();
  runDate = new Date();
  runName = `${runNames[fn]} (-fn ${fn} -id ${idField.value})`;
  runLog = [];
  setState('running');
  report.replaceChildren();
  reportLines = [];
  pendingOut = '';
  notes.replaceChildren();
  advice.textContent = '';
  noPortChosen = false;
  midiTrouble = null;
  runMidi = '';
  runPort = null;
  runPortChosen = false;
  portHungUp = false;
  page.cancelled = false;
  page.awaitsRestart = false;
  ownPortClosing = false;
  deviceReturn = 'unseen';
  copyResult.textContent = '';
  progressBox.hidden = true;
  keepConnected.textContent = sendsImage(fn)
    ? 'Keep the device connected and this page open until the update has finished.'
    : 'Keep the device connected until this check has finished.';
  keepConnected.hidden = false;
  say(startWords[fn]);
  await holdDevice(sendsImage(fn));
  let result;
  try {
    await core.ccall('otaflash_run', 'number', ['string', 'string'], [fn, idField.value],
                     {async: true});
    result = afterActivation(fn, outcome(fn, reportLines, checked));
  } catch (error) {
    result = outcomeOf(`The page failed: ${error}. Reload it to try again.`, 'error');
  }
  stopWipeClock();
  await holdDevice(false);
  keepConnected.hidden = true;
  hideRequest();
  setState('done');
  say(result.text, result.kind);
  advice.textContent = result.advice;
  logPageNote(result.advice ? `${result.text} ${result.advice}` : result.text);
  // A note that became the outcome is not said twice; the others go into the record now.
  for (const paragraph of [...notes.children].filter(element => 'later' in element.dataset)) {
    if (result.midi) paragraph.remove();
    else logPageNote(paragraph.textContent);
  }
  message.focus();
  takeWaiting();
}

for (const [fn, button] of Object.entries(runButtons))
  button.addEventListener('click', () => run(fn));

async function start() {
  if (onPhone) {
    $('phone').hidden = false;  // the one thing to say: no second notice, no status
  } else if (!secure) {
    $('insecure').hidden = false;
    say('Open this page at an https:// address, or at this computer\'s own address ' +
        '(http://localhost): browsers let only such pages reach a device.', 'error');
  } else if (!hasSerial) {
    $('no-serial').hidden = false;
    say('This browser has no Web Serial: open this page in Chrome, Edge or Opera on a computer.',
        'error');
  }
  firmwareSource.find(useOffered).then(updateControls);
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
  version = core.ccall('otaflash_version', 'string', [], []);
  $('cu-entry').hidden = core.ccall('otaflash_has_support_image', 'number', [], []) === 0;
  checkId();  // the run buttons can be used now
  describeImage();
}

setState('idle');  // the run buttons wait for the core
start();
