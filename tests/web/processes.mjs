// The processes the browser tests and the demo start: the JACK server, the simulated
// device, the console test bed. Each dies with the Node process that started it (even
// when that one is killed), and every wait has a deadline.

import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.OTAFLASH_BUILD_DIR ?? path.join(repoRoot, 'build');

// Spawns a program that the kernel stops when this process ends (with `signal`).
export function spawnChild(program, args, options = {}, signal = 'SIGKILL') {
  return spawn('setpriv', ['--pdeathsig', signal, '--', program, ...args], options);
}

// Polls `done` until it holds or `timeoutMs` passed; returns whether it holds.
export async function waitUntil(done, timeoutMs, everyMs = 25) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await done()) return true;
    if (Date.now() >= deadline) return false;
    await sleep(everyMs);
  }
}

// Collects a child's output as lines, for waits and for failure messages.
function lines(stream, into, onLine) {
  let partial = '';
  stream.setEncoding('utf8');
  stream.on('data', (text) => {
    const parts = (partial + text).split('\n');
    partial = parts.pop();
    into.push(...parts);
    if (onLine) parts.forEach(onLine);
  });
}

async function stopChild(child, graceMs = 3000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await exited;
  clearTimeout(timer);
}

let serverCount = 0;

// A private JACK server with the dummy backend, as the C++ tests start theirs. It takes
// the machine-wide lock of those tests first (only one such server runs at a time), and
// holds it until it ends.
export async function startJack({ lockWaitS = 240 } = {}) {
  const name = `otaflash-web-${process.pid}-${serverCount++}`;
  const output = [];
  const running = () =>
    new Promise((resolve) => {
      // It prints "running" or "not running", and ends with 0 either way.
      const probe = spawn('jack_wait', ['--server', name, '--check'], { stdio: ['ignore', 'pipe', 'ignore'] });
      let said = '';
      probe.stdout.on('data', (text) => (said += text));
      probe.on('exit', () => resolve(said.trim() === 'running'));
    });
  const deadline = Date.now() + (lockWaitS + 30) * 1000;
  for (;;) {
    // jackd is asked to stop (SIGTERM), never killed while it can still stop: a killed
    // server keeps its slot in JACK's registry of servers, which holds 8.
    const child = spawnChild(
      'sh',
      [
        '-c',
        `exec 9>>/tmp/otaflash-jack-server.lock && flock -w ${lockWaitS} 9 || exit 99
         exec jackd -n "$0" --no-realtime -S -t 10000 -d dummy -p 2048`,
        name,
      ],
      {},
      'SIGTERM',
    );
    lines(child.stdout, output);
    lines(child.stderr, output);
    await waitUntil(async () => child.exitCode !== null || (await running()), deadline - Date.now(), 200);
    if (child.exitCode === null && (await running()))
      return { name, output, stop: () => stopChild(child, 15_000) };
    const lockTaken = child.exitCode === 99;
    await stopChild(child);
    // jackd may refuse to start while other servers of this machine come and go
    // ("Too many servers already active"): it tries again, within the deadline.
    if (lockTaken || Date.now() >= deadline)
      throw new Error(`the JACK server did not start:\n${lockTaken ? 'the JACK server lock stayed taken\n' : ''}${output.join('\n')}`);
    output.push('(trying again)');
    await sleep(1000);
  }
}

// The simulated device (build/otaflash-fakedev) with its port listed in `portFile`.
// `args` are its options (--jack SERVER for the whole device, --silent-from 2, ...).
// With `frameLog` it logs every frame (frames() lists them); `onLog` sees each line, and
// `onPort` the port's path each time the port appears.
export async function startDevice({ portFile, saveDir, args = [], frameLog = true, onLog, onPort }) {
  const log = [];
  const stdout = [];
  const all = ['--port-file', portFile, ...(frameLog ? ['--log'] : []), ...(saveDir ? ['--save', saveDir] : []), ...args];
  const child = spawnChild(path.join(buildDir, 'otaflash-fakedev'), all, {
    env: { ...process.env, JACK_NO_START_SERVER: '1' },
  });
  lines(child.stdout, stdout, onPort);
  lines(child.stderr, log, onLog);
  const whole = args.includes('--jack');
  const started = await waitUntil(
    () =>
      child.exitCode === null &&
      (whole ? log.some((line) => line.includes('waiting for the update-mode message')) : stdout.length > 0),
    10_000,
  );
  if (!started) {
    await stopChild(child);
    throw new Error(`the simulated device did not start:\n${log.join('\n')}`);
  }
  return {
    log,
    // Data frames the device got (its --log lines "data file ...").
    frames: () => log.filter((line) => / ms (set|wipe|data|activate) file /.test(line)),
    waitForLog: (pattern, timeoutMs) => waitUntil(() => log.some((line) => pattern.test(line)), timeoutMs),
    stop: () => stopChild(child),
  };
}

// The console test bed, run in `dir` (which holds app.bin) with the ports in
// `portFile`, until it printed "End" (it then idles, and is stopped).
export async function runConsole({ dir, portFile, mode, jackServer, timeoutMs = 120_000 }) {
  const stdout = [];
  const stderr = [];
  const env = { ...process.env, OTAFLASH_TEST_PORTS: portFile, JACK_NO_START_SERVER: '1' };
  if (jackServer) env.JACK_DEFAULT_SERVER = jackServer;
  const child = spawnChild(path.join(buildDir, 'otaflash-testbed'), ['-fn', mode], { cwd: dir, env });
  lines(child.stdout, stdout);
  lines(child.stderr, stderr);
  const ended = await waitUntil(() => stdout.includes('End'), timeoutMs, 50);
  await stopChild(child);
  if (!ended) throw new Error(`the console tool printed no End:\n${stdout.join('\n')}\n${stderr.join('\n')}`);
  return { stdout, stderr };
}

// The image line the console tool prints on standard error for `dir`/app.bin, taken
// from its start (it is printed before the device is triggered).
export async function consoleImageLine({ dir, portFile }) {
  const stderr = [];
  const child = spawnChild(path.join(buildDir, 'otaflash-testbed'), ['-fn', 'u'], {
    cwd: dir,
    env: { ...process.env, OTAFLASH_TEST_PORTS: portFile, JACK_NO_START_SERVER: '1' },
  });
  child.stdout.resume();
  lines(child.stderr, stderr);
  const found = await waitUntil(() => stderr.some((line) => line.startsWith('./app.bin: ')), 10_000);
  await stopChild(child);
  if (!found) throw new Error(`no image line:\n${stderr.join('\n')}`);
  return stderr.find((line) => line.startsWith('./app.bin: '));
}

export { stopChild };
