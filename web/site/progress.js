// The progress of a run: its phases as the report shows them, the bar, the amounts and
// the times.
import {say, sentence} from './message.js';
import {formatNumber, show, t} from './words.js';

const progressBox = document.getElementById('progress-box');
const progressLabel = document.getElementById('progress-label');
const progressPercent = document.getElementById('progress-percent');
const progressBar = document.getElementById('progress');
const progressText = document.getElementById('progress-text');

let sending = '';      // which image goes out now: 'firmware', 'support' or 'file'
let runChecked = true; // the run's image passed the check: else it is only "the file"
let wipeClock = null;  // ticks the elapsed time while the device erases

function kilobytes(bytes) {
  return formatNumber(bytes / 1000, {maximumFractionDigits: bytes < 10000 ? 1 : 0});
}

function duration(seconds) {
  if (seconds < 60) return t('units.seconds', {count: seconds});
  return t('units.minutesSeconds', {minutes: Math.floor(seconds / 60), seconds: seconds % 60});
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
    showProgress(`progress.preparing.${sending}`, 0);
    say(sentence(`status.preparing.${sending}`));
  } else if (line === 'Wipe flash') {
    showProgress('progress.erasing');
    startWipeClock();
    say(sentence('status.erasing'));
  } else if (line.startsWith('Wipe time ')) {
    stopWipeClock();
    showProgress(`progress.sending.${sending}`, 0);
    say(sentence(`status.sending.${sending}`));
  } else if (line === 'App active') {
    const label = `progress.sent.${sending}`;
    show(progressLabel, () => t(label));
  } else if (line.startsWith('Update stopped: ')) {
    stopWipeClock();
    show(progressLabel, () => t('progress.stopped'));
    if (progressBar.value > 0) {
      const [sent, total] = [progressBar.value, progressBar.max];
      show(progressText, () => t('progress.stoppedAt', {sent: kilobytes(sent), total: kilobytes(total)}));
    }
  }
}

// The transfer of an image: `sent` of `total` bytes after `elapsedMs`.
export function showTransfer(sent, total, elapsedMs) {
  progressBar.max = total;
  progressBar.value = sent;
  const share = total > 0 ? Math.floor((sent / total) * 100) / 100 : 1;
  show(progressPercent, () => formatNumber(share, {style: 'percent'}));
  const seconds = elapsedMs / 1000;
  const speed = seconds > 0 ? sent / seconds : 0;
  // Figures side by side, each a phrase of its own.
  show(progressText, () => {
    const parts = [t('progress.amount', {sent: kilobytes(sent), total: kilobytes(total)})];
    if (speed > 0) {
      parts.push(t('progress.speed', {speed: kilobytes(speed)}));
      if (sent < total) parts.push(t('progress.timeLeft', {time: duration(Math.ceil((total - sent) / speed))}));
    }
    return parts.join(' · ');
  });
}

// The bar with its label (a key); no value makes it a moving bar of unknown length.
function showProgress(label, value) {
  progressBox.hidden = false;
  show(progressLabel, () => t(label));
  show(progressPercent, () => value === undefined ? '' : formatNumber(0, {style: 'percent'}));
  show(progressText, () => '');
  if (value === undefined) progressBar.removeAttribute('value');
  else progressBar.value = value;
}

function startWipeClock() {
  const started = performance.now();
  const tick = () => {
    const seconds = Math.floor((performance.now() - started) / 1000);
    show(progressText, () => t('progress.soFar', {time: duration(seconds)}));
  };
  tick();
  wipeClock = setInterval(tick, 1000);
}

export function stopWipeClock() {
  clearInterval(wipeClock);
  wipeClock = null;
}
