// The progress of a run: its phases as the report shows them, the bar, the amounts and
// the times.
import {say, sentence, shown} from './message.js';

const progressBox = document.getElementById('progress-box');
const progressLabel = document.getElementById('progress-label');
const progressPercent = document.getElementById('progress-percent');
const progressBar = document.getElementById('progress');
const progressText = document.getElementById('progress-text');

let sending = '';      // which image goes out now: 'firmware', 'support' or 'file'
let runChecked = true; // the run's image passed the check: else it is only "the file"
let wipeClock = null;  // ticks the elapsed time while the device erases

function kilobytes(bytes) {
  return (bytes / 1000).toLocaleString('en-US', {maximumFractionDigits: bytes < 10000 ? 1 : 0});
}

function duration(seconds) {
  if (seconds < 60) return `${seconds} s`;
  return `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
}

// A run starts; `checked`: its image passed the check.
export function startProgress(checked) {
  runChecked = checked;
  progressBox.hidden = true;
}

// The phase that a line of the report starts, if any.
export function followPhase(line) {
  if (line === 'Fw update' || line === 'Slib update') {
    sending = line === 'Slib update' ? 'support' : runChecked ? 'firmware' : 'file';
    showProgress(shown(sentence(`progress.preparing.${sending}`)), 0);
    say(sentence(`status.preparing.${sending}`));
  } else if (line === 'Wipe flash') {
    showProgress('Erasing');
    startWipeClock();
    say('The device is erasing its update area. This can take a minute.');
  } else if (line.startsWith('Wipe time ')) {
    stopWipeClock();
    showProgress(shown(sentence(`progress.sending.${sending}`)), 0);
    say(sentence(`status.sending.${sending}`));
  } else if (line === 'App active') {
    progressLabel.textContent = shown(sentence(`progress.sent.${sending}`));
  } else if (line.startsWith('Update stopped: ')) {
    stopWipeClock();
    progressLabel.textContent = 'Stopped';
    if (progressBar.value > 0)
      progressText.textContent =
          `Stopped at ${kilobytes(progressBar.value)} of ${kilobytes(progressBar.max)} kB`;
  }
}

// The transfer of an image: `sent` of `total` bytes after `elapsedMs`.
export function showTransfer(sent, total, elapsedMs) {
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

export function stopWipeClock() {
  clearInterval(wipeClock);
  wipeClock = null;
}
