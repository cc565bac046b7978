// The bridge between the page's stand-ins (standins.js) and the simulated device. One
// HTTP server on 127.0.0.1 serves the site and takes two kinds of WebSocket:
//   /bridge               the port list (from the device's --port-file) and MIDI: the
//                         outputs are the JACK server's MIDI inputs, a send goes to the
//                         device's JACK input through otaflash-web-midi
//   /bridge/serial?path=  one open port: binary messages are the line's bytes both ways
//                         through an otaflash-serial-relay on the port; "taken" tells
//                         how many bytes the line took, "lost" that the port failed
// Everything the bridge did is in `events`, for the tests to look at.

import { readFile, stat } from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { WebSocketServer } from 'ws';
import { spawnChild } from './processes.mjs';

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.ico': 'image/x-icon',
};

// The device's ports show up with the device's USB identity; every port of one device
// is the same device for the browser's permissions, as for a USB device with a serial
// number that re-enumerates.
export const deviceUsb = { usbVendorId: 0x303a, usbProductId: 0x1001 };

/**
 * @param {object} options
 * @param {string} options.site        folder served at /
 * @param {Record<string,string|object>} [options.files]  extra URL paths mapped to files,
 *   or to {file, until}: the response waits for the promise `until` (a slow server), or
 *   to {redirect}: a 302 to that address
 * @param {string} [options.portFile]  the device's port list (fakedev --port-file)
 * @param {Array<object>} [options.otherPorts]  ports of other devices, listed first
 * @param {string} [options.jackServer]  the JACK server whose MIDI inputs are the outputs
 * @param {string} options.buildDir    where otaflash-serial-relay and otaflash-web-midi are
 * @param {number} [options.listenPort]  the HTTP port (default: any free one)
 * @param {(event: object) => void} [options.onEvent]  called with each event as it happens
 */
export async function startBridge(options) {
  const events = [];
  const note = (kind, detail = {}) => {
    const event = { at: Date.now(), kind, ...detail };
    events.push(event);
    options.onEvent?.(event);
  };
  const files = options.files ?? {};
  const site = path.resolve(options.site);

  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, 'http://localhost');
    let file = files[url.pathname];
    if (file?.redirect) {
      response.writeHead(302, { Location: file.redirect, 'Cache-Control': 'no-store' });
      response.end();
      note('http', { path: url.pathname, status: 302 });
      return;
    }
    if (file?.until) {
      note('http-held', { path: url.pathname });
      await file.until;
    }
    if (typeof file === 'object') file = file?.file;
    if (!file) {
      const relative = path.normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, '');
      file = path.join(site, relative.endsWith('/') ? `${relative}index.html` : relative);
      if (!file.startsWith(site + path.sep)) file = null;
    }
    try {
      if (!file || !(await stat(file)).isFile()) throw new Error('not found');
      const body = await readFile(file);
      response.writeHead(200, {
        'Content-Type': contentTypes[path.extname(file)] ?? 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      response.end(body);
      note('http', { path: url.pathname, status: 200 });
    } catch {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not found\n');
      note('http', { path: url.pathname, status: 404 });
    }
  });

  // ---- the port list ----------------------------------------------------------------
  let ports = [];
  const controls = new Set();
  const sendPorts = (socket) => socket.send(JSON.stringify({ type: 'ports', ports }));
  const readPorts = () => {
    let deviceLines = [];
    if (options.portFile) {
      try {
        deviceLines = readFileSync(options.portFile, 'utf8').split('\n').filter(Boolean);
      } catch {}
    }
    // A line is the port's path, and for one of several units what the system says of it:
    // "usb", the vendor, the unit's USB serial number. Each unit is a device of its own
    // for the browser's permissions.
    const devicePort = (line) => {
      const [devicePath, , , serial] = line.split('\t');
      return { path: devicePath, ...deviceUsb, device: serial ? `unit ${serial}` : 'device' };
    };
    const next = [...(options.otherPorts ?? []), ...deviceLines.map(devicePort)];
    if (JSON.stringify(next) === JSON.stringify(ports)) return;
    ports = next;
    note('ports', { paths: ports.map((port) => port.path) });
    for (const socket of controls) sendPorts(socket);
  };
  readPorts();
  const watcher = setInterval(readPorts, 25);

  // ---- MIDI ---------------------------------------------------------------------------
  let midi = null;
  if (options.jackServer) {
    const child = spawnChild(path.join(options.buildDir, 'otaflash-web-midi'), [options.jackServer], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const answers = createInterface({ input: child.stdout });
    const waiting = [];
    answers.on('line', (line) => waiting.shift()?.(line));
    let queue = Promise.resolve();
    const ask = (command) => {
      const answer = queue.then(
        () =>
          new Promise((resolve) => {
            waiting.push(resolve);
            child.stdin.write(`${command}\n`);
          }),
      );
      queue = answer;
      return answer;
    };
    midi = { child, ask };
  }
  const midiOutputs = async () => {
    if (!midi) return [];
    const answer = await midi.ask('list');
    return answer.split('\t').slice(1);
  };

  // ---- sockets ------------------------------------------------------------------------
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (request, socket, head) => {
    const url = new URL(request.url, 'http://localhost');
    if (url.pathname === '/bridge') {
      wss.handleUpgrade(request, socket, head, (ws) => serveControl(ws));
    } else if (url.pathname === '/bridge/serial') {
      wss.handleUpgrade(request, socket, head, (ws) => serveSerial(ws, url.searchParams.get('path')));
    } else {
      socket.destroy();
    }
  });

  // Once the page has MIDI access, the outputs as they come and go (a device that
  // re-enumerates takes its input away and brings it back), looked at every 200 ms.
  function followMidiOutputs(ws, outputs) {
    let last = JSON.stringify(outputs);
    let looking = false;
    const timer = setInterval(async () => {
      if (looking) return;
      looking = true;
      try {
        const now = await midiOutputs();
        if (JSON.stringify(now) !== last && ws.readyState === ws.OPEN) {
          last = JSON.stringify(now);
          note('midi-outputs-changed', { outputs: now });
          ws.send(JSON.stringify({ type: 'midi-outputs-changed', outputs: now }));
        }
      } catch (error) {
        // the MIDI side has ended with the bridge
      } finally {
        looking = false;
      }
    }, 200);
    ws.on('close', () => clearInterval(timer));
  }

  function serveControl(ws) {
    controls.add(ws);
    ws.on('close', () => controls.delete(ws));
    sendPorts(ws);
    let following = false;
    ws.on('message', async (data) => {
      const message = JSON.parse(data.toString());
      if (message.type === 'midi-outputs') {
        const outputs = await midiOutputs();
        note('midi-outputs', { outputs });
        ws.send(JSON.stringify({ type: 'midi-outputs', id: message.id, outputs }));
        if (midi && !following) {
          following = true;
          followMidiOutputs(ws, outputs);
        }
      } else if (message.type === 'midi-send') {
        note('midi-send', { output: message.output, bytes: message.bytes });
        const answer = midi ? await midi.ask(`send ${message.output}\t${message.bytes}`) : 'failed no MIDI system';
        note('midi-sent', { output: message.output, answer });
      }
    });
  }

  const relays = new Set();
  function serveSerial(ws, portPath) {
    let relay = null;
    let closing = false;
    let taken = 0;
    const fail = (reason) => {
      note('open-failed', { path: portPath, reason });
      ws.send(JSON.stringify({ type: 'open-failed', reason }));
      ws.close();
    };
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        if (!relay) return;
        note('write', { path: portPath, bytes: data.length });
        relay.stdin.write(data, () => {
          taken += data.length;
          if (ws.readyState === ws.OPEN) ws.send(JSON.stringify({ type: 'taken', total: taken }));
        });
        return;
      }
      const message = JSON.parse(data.toString());
      if (message.type === 'open') {
        note('open', { path: portPath, baudRate: message.baudRate });
        if (!ports.some((port) => port.path === portPath)) return fail('no such port');
        relay = spawnChild(path.join(options.buildDir, 'otaflash-serial-relay'), [portPath], {
          stdio: ['pipe', 'pipe', 'pipe'],
        });
        relays.add(relay);
        relay.stdin.on('error', () => {});
        let stderr = '';
        let ready = false;
        relay.stderr.on('data', (chunk) => {
          stderr += chunk;
          if (!ready && stderr.startsWith('ready\n')) {
            ready = true;
            stderr = stderr.slice(6);
            ws.send(JSON.stringify({ type: 'opened' }));
          }
        });
        relay.stdout.on('data', (chunk) => {
          note('read', { path: portPath, bytes: chunk.length });
          if (ws.readyState === ws.OPEN) ws.send(chunk, { binary: true });
        });
        relay.on('exit', (code) => {
          relays.delete(relay);
          if (!ready) return fail(stderr.trim() || `relay ended with ${code}`);
          if (closing) {
            note('closed', { path: portPath });
            if (ws.readyState === ws.OPEN) ws.send(JSON.stringify({ type: 'closed' }));
          } else {
            note('lost', { path: portPath, reason: stderr.trim() });
            if (ws.readyState === ws.OPEN) ws.send(JSON.stringify({ type: 'lost' }));
          }
          ws.close();
        });
      } else if (message.type === 'signals') {
        note('signals', { path: portPath, ...message, type: undefined });
      } else if (message.type === 'close') {
        closing = true;
        relay?.stdin.end();
      }
    });
    ws.on('close', () => {
      if (relay && relay.exitCode === null) {
        closing = true;
        relay.kill('SIGTERM');
      }
    });
  }

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.listenPort ?? 0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    webSocket: `ws://127.0.0.1:${port}/bridge`,
    events,
    async close() {
      clearInterval(watcher);
      for (const ws of wss.clients) ws.terminate();
      for (const relay of relays) relay.kill('SIGKILL');
      if (midi) {
        // Its input ended, it leaves the JACK server cleanly, which then stops at once.
        const exited = new Promise((resolve) => midi.child.once('exit', resolve));
        if (midi.child.exitCode === null) {
          midi.child.stdin.end();
          const timer = setTimeout(() => midi.child.kill('SIGTERM'), 5000);
          await exited;
          clearTimeout(timer);
        }
      }
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
