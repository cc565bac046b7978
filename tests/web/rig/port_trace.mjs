// Reads what Chromium did on the USB serial ports, from the strace output of
// traced-chromium.sh (strace -f -ttt -xx): one session per open of a /dev/ttyACM, with its
// writes, drains (TCSBRK, which tcdrain is), flushes (TCFLSH: "flush" discards output,
// "flush-input" only what came in) and its close, in order.
//
// Lines look like
//   126   1797451393.722605 write(126, "\x5a\x5a\x01\x05"..., 24) = 24
//   126   1797451393.723342 ioctl(126, TCSBRK, 1) = 0
// and a call that another thread interrupted is split into "... <unfinished ...>" and
// "<... write resumed>) = 24": it counts at its start.

const callLine = /^(\d+)\s+(\d+\.\d+)\s+(\w+)\((.*)$/;
const resumedLine = /^(\d+)\s+(\d+\.\d+)\s+<\.\.\. (\w+) resumed>(.*)$/;

function kindOf(name, args) {
  if (name === 'write') return 'write';
  if (name === 'close') return 'close';
  if (name === 'ioctl' && /^\d+, TCSBRK, 1\b/.test(args)) return 'drain';
  if (name === 'ioctl' && /^\d+, TCFLSH, TCIFLUSH\b/.test(args)) return 'flush-input';
  if (name === 'ioctl' && /^\d+, TCFLSH\b/.test(args)) return 'flush';
  return 'other';
}

// The bytes of the first string argument, which -xx writes as \x escapes only.
const stringBytes = (args) =>
  [...(/"((?:\\x[0-9a-f]{2})*)"/.exec(args)?.[1] ?? '').matchAll(/\\x([0-9a-f]{2})/g)].map((m) => m[1]).join('');

const result = (text) => {
  const match = /\)\s+=\s+(-?\d+)/.exec(text);
  return match ? Number(match[1]) : null;
};

// [{path, fd, openedAt, closedAt, calls: [{kind, at, line, hungUp}], writes: [the write calls,
// with their bytes' start in hex and their count]}],
// times in milliseconds since the epoch.
export function portSessions(text) {
  const sessions = [];
  const open = new Map(); // fd -> session
  const pendingOpens = new Map(); // thread -> path of an unfinished openat
  const pendingWrites = new Map(); // thread -> write waiting for its result

  const openSession = (path, fd, at) => {
    const session = { path, fd, openedAt: at, closedAt: null, calls: [], writes: [] };
    sessions.push(session);
    open.set(fd, session);
  };

  for (const line of text.split('\n')) {
    const resumed = resumedLine.exec(line);
    if (resumed) {
      const [, thread, , name, rest] = resumed;
      const at = Number(resumed[2]) * 1000;
      if (name === 'openat' && pendingOpens.has(thread)) {
        const fd = result(rest);
        if (fd !== null && fd >= 0) openSession(pendingOpens.get(thread), fd, at);
        pendingOpens.delete(thread);
      } else if (name === 'write' && pendingWrites.has(thread)) {
        pendingWrites.get(thread).bytes = result(rest);
        pendingWrites.delete(thread);
      }
      continue;
    }
    const call = callLine.exec(line);
    if (!call) continue;
    const [, thread, seconds, name, args] = call;
    const at = Number(seconds) * 1000;
    const unfinished = args.endsWith('<unfinished ...>');
    if (name === 'openat') {
      const path = Buffer.from(stringBytes(args), 'hex').toString();
      if (!/^\/dev\/ttyACM\d+$/.test(path)) continue;
      if (unfinished) pendingOpens.set(thread, path);
      else if (result(args) >= 0) openSession(path, result(args), at);
      continue;
    }
    const fd = Number(/^(\d+),?/.exec(args)?.[1]);
    const session = open.get(fd);
    if (!session) continue;
    const kind = kindOf(name, args);
    // A call that fails with EIO finds the line hung up.
    const entry = { kind, at, line, hungUp: / = -1 EIO\b/.test(args) };
    session.calls.push(entry);
    if (kind === 'write') {
      const write = Object.assign(entry, {
        hex: stringBytes(args),
        bytes: unfinished ? null : result(args),
      });
      session.writes.push(write);
      if (unfinished) pendingWrites.set(thread, write);
    } else if (kind === 'close') {
      session.closedAt = at;
      open.delete(fd);
    }
  }
  return sessions;
}

// The last `count` bytes a session wrote, in hex; null when the trace does not show them
// all (strace shows the first 32 bytes of a write).
export function lastWritten(session, count) {
  let hex = '';
  for (let i = session.writes.length - 1; i >= 0 && hex.length < 2 * count; --i) {
    const write = session.writes[i];
    if (write.hex.length !== 2 * write.bytes) return null;
    hex = write.hex + hex;
  }
  return hex.length >= 2 * count ? hex.slice(-2 * count) : null;
}
