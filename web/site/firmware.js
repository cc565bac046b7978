// What the next run sends: the firmware image the person chose or dropped on the page,
// or the one the page offers (firmware_source.js).
import {running, updateControls} from './controls.js';
import {shown, sentence} from './message.js';
import {core, files} from './updater.js';
import {show, t} from './words.js';

export const fileInput = document.getElementById('app-file');
export const sendAnyway = document.getElementById('send-anyway');
const imageLine = document.getElementById('image-line');
const sendAnywayField = document.getElementById('send-anyway-field');

// A source of firmware (the file input, a drop on the page) offers an image by its name
// and a function that reads its bytes. It is read and described at once, unless a run is
// on: a run's image is fixed when it starts, so an image offered meanwhile waits until
// the run has ended, however it ends. The download of the offered firmware is part of
// the run. Nothing calls into the core while a run waits for the browser.
export let image = null;    // {name, bytes (null when unreadable), line, checked}
export let reading = false; // an image is being read: no run may start on the old one
let offers = 0;             // only the latest offer's bytes are kept
let waiting = null;         // {name, readBytes, fileList}, offered during a run
export let downloading = false;  // the offered firmware is downloaded for a run that starts

// `fileList`: what the file input then names, for a file dropped on the page.
function offerImage(name, readBytes, fileList = null) {
  if (running() || downloading) {
    waiting = {name, readBytes, fileList};
    return;
  }
  readImage(name, readBytes, fileList);
}

// The image offered during the run that has just ended becomes the next run's.
export function takeWaiting() {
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
  showImage(() => t('image.reading', {name}));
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
export function describeImage() {
  if (!core || !image || running()) return;
  if (image.bytes) files['./app.bin'] = image.bytes;
  else delete files['./app.bin'];
  image.line = core.ccall('otaflash_describe_app_file', 'string', [], []);
  image.checked = image.bytes !== null && !image.line.includes(': not an ESP32-S3 application image');
  const described = image;
  showImage(() => imageWords(described), image.checked ? 'good' : 'bad', image.line);
  sendAnyway.checked = false;
  sendAnywayField.hidden = image.bytes === null || image.checked;
  updateControls();
}

// The firmware the page offers (firmware_source.js) in place of a file of this computer,
// or null to clear it. Only the page gives it, never during a run; its bytes are there.
export function useOffered(bytes) {
  if (image && bytes && image.bytes === bytes) return;  // in use already, as the user left it
  ++offers;  // a file still being read is not taken
  reading = false;
  fileInput.value = '';
  // Named in the record for support in English, on the page in the person's language.
  image = bytes ? {name: 'The offered firmware', offered: true, bytes, line: '', checked: false} : null;
  if (image) {
    describeImage();
  } else {
    showImage(() => '');
    sendAnywayField.hidden = true;
    updateControls();
  }
}

// Before a run: the firmware this page offers is downloaded and checked first, so that
// nothing goes to the device unless it is the listed one. Throws an Error whose message
// says why nothing can be sent.
export async function prepareFirmware() {
  downloading = true;
  updateControls();
  try {
    await firmwareSource.prepare();
  } finally {
    downloading = false;
  }
}

// The image line names the file as the person chose it and says what it is in their
// words; the core's own line about it ("./app.bin: ESP32-S3 application ...") is kept
// for the report to support.
function showImage(render, kind = '', detail = '') {
  show(imageLine, render);
  imageLine.className = `image-line ${kind}`;
  imageLine.dataset.detail = detail;
}

function imageWords({name: fileName, offered, bytes, line}) {
  const name = offered ? t('image.offered') : fileName;
  if (bytes === null) return shown(sentence('image.unreadable', {name}));
  const application = line.match(/: ESP32-S3 application (.*?), built /);
  if (application) return `${name}: ${application[1]}`;
  const [, problem = ''] = line.match(/: not an ESP32-S3 application image: (.*)$/) || [];
  const kind = problemKinds.find(([, pattern]) => pattern.test(problem));
  return shown(sentence(`image.${kind ? kind[0] : 'notFirmware'}`, {name}));
}

// What a file that is not an image for the device is, from the check's words; the bytes
// and offsets the check names are for support.
const problemKinds = [
  ['text', /\(a text file\?\)$/],
  ['elf', /\(an ELF file\?\)$/],
  ['zip', /\(a ZIP archive\?\)$/],
  ['gzip', /\(a gzip file\?\)$/],
  ['partial', /\(a partial download\?\)$/],
  ['bootloader', /\(a bootloader\?\)$/],
  ['empty', /^it is empty$/],
  ['otherChip', /^built for chip id /],
];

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
