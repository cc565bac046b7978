// The page's side of the platform layer, linked into otaflash.js as an Emscripten
// library: Web Serial, Web MIDI, the chosen files and what the page shows (web/glue.hpp
// declares these for C++). The page hands its part in as Module.page:
//   print(stream, text)          1 = the report, 2 = a note for people; whole lines
//   progress(sent, total, ms)    the transfer's progress
//   choosePort()                 a promise of the port the user chose, or null
//   portStillClosing()           a port could not be opened: this page is still closing
//                                it after an earlier run
//   midiAsking(cancel)           the browser asks the user about MIDI: cancel() ends the
//                                run's wait for the answer; midiAsking(null) once answered
//   midiProblem(kind, text)      no MIDI: 'refused' (NotAllowedError), 'missing' (no Web
//                                MIDI) or 'failed' (any other error), with the browser's words
//   midiSent(results)            the message went to each output: [{name, error}], error ''
//                                when the browser took it
//   probes(port)                 whether the run may probe this granted port (the next
//                                unit's run probes the ports that unit may be on)
//   portOpened(info, port)       a port opened: its getInfo(), and the port
//   portClosed(hungUp, run)      a port of run `run` closed; hungUp: its line hung up
//                                first (a close that outlasted its bound ends in a later run)
//   run                          the run now on, a number the page counts up
//   cancelled                    true once the user ended the run: nothing more goes out
//   awaitsRestart                true once the device was asked to start its new firmware:
//                                a close waits for its line to hang up
//   files                        {"./app.bin": Uint8Array}
// The hardware is reached through navigator.serial and navigator.requestMIDIAccess only.
// Functions that return a promise to C++ go through Asyncify (see ASYNCIFY_IMPORTS in
// web/CMakeLists.txt).

mergeInto(LibraryManager.library, {
  // Errors reach C++ as negative codes; the browser's own text stays here.
  $WebErrors: {
    texts: [],
    describe: function(error) {
      if (error && error.message) return error.message;
      if (error && error.name) return error.name;
      return String(error);
    },
    code: function(error) {
      const text = WebErrors.describe(error);
      let index = WebErrors.texts.indexOf(text);
      if (index < 0) index = WebErrors.texts.push(text) - 1;
      return -(index + 1);
    },
  },

  // Runs `body` (async) while the run waits suspended; whatever it throws becomes an error
  // code, so that the run always wakes up again.
  $webAwait__deps: ['$WebErrors'],
  $webAwait: function(body) {
    return Asyncify.handleAsync(() => body().catch(error => WebErrors.code(error)));
  },

  $webNewString__deps: ['malloc'],
  $webNewString: function(text) {
    const size = lengthBytesUTF8(text) + 1;
    const pointer = _malloc(size);
    stringToUTF8(text, pointer, size);
    return pointer;
  },

  $WebSerial__deps: ['$WebErrors'],
  $WebSerial: {
    listed: [],         // the last port list: {name, port}
    open: {},           // handle: the state of an open port
    closing: [],        // {port, done, waitMs}: a close that outlasted its bound
    nextHandle: 1,
    watching: false,

    // A disconnect ends every wait on that port at once, with an error.
    watch: function() {
      if (WebSerial.watching) return;
      WebSerial.watching = true;
      navigator.serial.addEventListener('disconnect', event => {
        for (const state of Object.values(WebSerial.open))
          if (state.port === event.target)
            WebSerial.fail(state, new Error('The device was disconnected.'));
      });
    },

    // A port keeps its number for the page's life, so that a port that comes after the
    // update-mode message is told from those listed before it whatever the list's order.
    numbers: null,  // a WeakMap, made at first use (the library's objects go out as text)
    nextNumber: 1,

    nameOf: function(port) {
      if (!WebSerial.numbers) WebSerial.numbers = new WeakMap();
      if (!WebSerial.numbers.has(port)) WebSerial.numbers.set(port, WebSerial.nextNumber++);
      const info = port.getInfo();
      const hex = value => value.toString(16).padStart(4, '0');
      const usb = info.usbVendorId === undefined ? ''
        : ' (USB ' + hex(info.usbVendorId) + ':' + hex(info.usbProductId || 0) + ')';
      return 'granted port ' + WebSerial.numbers.get(port) + usb;
    },

    fail: function(state, error) {
      state.hangUp();
      if (!state.failure) {
        state.failure = WebErrors.code(error);
        state.announceFailure(state.failure);
      }
      if (state.wake) state.wake();
      return state.failure;
    },

    // The one reader of an open: everything that arrives is held until a read takes it.
    pump: async function(state) {
      try {
        for (;;) {
          const {value, done} = await state.reader.read();
          if (done) break;
          if (value && value.length) {
            state.chunks.push(value);
            if (state.wake) state.wake();
          }
        }
        if (!state.closing) WebSerial.fail(state, new Error('The port closed.'));
      } catch (error) {
        if (!state.closing) WebSerial.fail(state, error);
      }
      state.hangUp();
    },

    take: function(state, pointer, capacity) {
      let count = 0;
      while (count < capacity && state.chunks.length) {
        const chunk = state.chunks[0];
        const n = Math.min(chunk.length, capacity - count);
        HEAPU8.set(chunk.subarray(0, n), pointer + count);
        count += n;
        if (n === chunk.length) state.chunks.shift();
        else state.chunks[0] = chunk.subarray(n);
      }
      return count;
    },

    // Resolves with `promise`'s outcome (true when it resolved), or with false after
    // `limitMs`.
    within: function(promise, limitMs) {
      let timer;
      const late = new Promise(resolve => { timer = setTimeout(resolve, limitMs, false); });
      return Promise.race([promise.then(() => true, () => false), late])
          .finally(() => clearTimeout(timer));
    },

    // How long what was written last may take to leave the computer, at most.
    settleMs: 2000,

    // Whether the line hung up (the device restarted, or went) before it was closed.
    hungUp: function(state) {
      return state.hungUpAt !== undefined;
    },

    // A write resolves once the browser holds the bytes, not once they left the computer:
    // what was written must drain before the port closes, or its last frame (the
    // activation) may never reach the device. The writer's close drains where the browser
    // can (tcdrain). Chromium's does not while the port is read, and its close of the port
    // then flushes what the system still holds: the port stays open until the line hangs
    // up (the device restarts once it has the activation, the one frame it does not
    // answer) or until the last write had `settleMs` to leave. Only a line that takes
    // nothing for the stall limit, or a port that failed, has what is still queued thrown
    // away. Once the device was asked to start its new firmware, the close waits for it
    // to restart (its line hangs up) as long as a write may take: until then the page
    // cannot tell that it did.
    release: async function(state, drainLimitMs) {
      const run = Module['page']['run'];
      state.closing = true;
      if (state.wake) state.wake();
      const drained = !state.failure && !state.stalled &&
          await WebSerial.within(state.writer.close(), drainLimitMs);
      const waitMs = Module['page']['awaitsRestart'] ? drainLimitMs
          : drained ? WebSerial.settleMs : 0;
      const waitLeftMs = state.lastWriteAt + waitMs - performance.now();
      if (waitLeftMs > 0) await WebSerial.within(state.gone, waitLeftMs);
      const hungUp = WebSerial.hungUp(state);
      if (!drained) await WebSerial.within(state.writer.abort(), drainLimitMs);
      state.writer.releaseLock();
      try { await state.reader.cancel(); } catch (error) {}
      state.reader.releaseLock();
      await state.port.close();
      Module['page']['portClosed'](hungUp, run);
    },
  },

  // A run the user cancelled has nothing left to wait for: its waits end at once (see
  // webSleep). So that a wait that watches the clock in a loop (for a new port, say)
  // ends too, each look at the clock of a cancelled run finds it a day later than the
  // last: every deadline of the run has passed. The clock never goes back.
  $WebClock: {aheadMs: 0},
  webNow__deps: ['$WebClock'],
  webNow: function() {
    if (Module['page']['cancelled']) WebClock.aheadMs += 24 * 3600 * 1000;
    return performance.now() + WebClock.aheadMs;
  },

  webConsoleWrite: function(stream, pointer, length) {
    const text = new TextDecoder().decode(HEAPU8.subarray(pointer, pointer + length));
    Module['page']['print'](stream, text);
  },

  webFileSize: function(path) {
    const bytes = Module['page']['files'][UTF8ToString(path)];
    return bytes ? bytes.length : -1;
  },

  webFileRead: function(path, destination) {
    HEAPU8.set(Module['page']['files'][UTF8ToString(path)], destination);
  },

  webSerialListPorts__deps: ['$WebSerial', '$webAwait'],
  webSerialListPorts: function() {
    return webAwait(async () => {
      if (Module['page']['cancelled']) return 0;
      WebSerial.watch();
      const ports = (await navigator.serial.getPorts()).filter(Module['page']['probes']);
      WebSerial.listed = ports.map(port => ({port, name: WebSerial.nameOf(port)}));
      return ports.length;
    });
  },

  // A page may open only the ports the user granted it: the device's may be among them
  // only once the user chose it, with a click of its own (requestPort needs one).
  webSerialChoosePort__deps: ['$WebSerial', '$webAwait'],
  webSerialChoosePort: function() {
    return webAwait(async () => {
      if (Module['page']['cancelled']) return -1;
      const port = await Module['page']['choosePort']();
      if (!port) return -1;
      let index = WebSerial.listed.findIndex(listed => listed.port === port);
      if (index < 0)
        index = WebSerial.listed.push({port, name: WebSerial.nameOf(port)}) - 1;
      return index;
    });  // an error (a negative code) is no choice either
  },

  webSerialPortName__deps: ['$WebSerial', '$webNewString'],
  webSerialPortName: function(index) {
    return webNewString(WebSerial.listed[index].name);
  },

  webSerialPortKind__deps: ['$WebSerial'],
  webSerialPortKind: function(index) {
    const info = WebSerial.listed[index].port.getInfo();
    if (info.usbVendorId !== undefined) return 1;
    if (info.bluetoothServiceClassId !== undefined) return 2;
    return 0;
  },

  webSerialPortUsbVendorId__deps: ['$WebSerial'],
  webSerialPortUsbVendorId: function(index) {
    return WebSerial.listed[index].port.getInfo().usbVendorId || 0;
  },

  webSerialOpen__deps: ['$WebSerial', '$webAwait'],
  webSerialOpen: function(name, baudRate) {
    const wanted = UTF8ToString(name);
    return webAwait(async () => {
      const entry = WebSerial.listed.find(listed => listed.name === wanted);
      if (!entry) throw new Error('No such port.');
      const port = entry.port;
      const closing = WebSerial.closing.find(entry => entry.port === port);
      if (closing && !await WebSerial.within(closing.done, closing.waitMs)) {
        Module['page']['portStillClosing']();
        throw new Error('This page has not finished closing this port since an earlier run.');
      }
      await port.open({baudRate: baudRate});
      const state = {port: port, chunks: [], failure: 0, wake: null, closing: false,
                     lastWriteAt: -Infinity};
      state.gone = new Promise(resolve => {  // the line hung up
        state.hangUp = () => {
          if (state.hungUpAt === undefined) state.hungUpAt = performance.now();
          resolve();
        };
      });
      try {
        // DTR on, RTS off; a port without modem control stays usable.
        await port.setSignals({dataTerminalReady: true, requestToSend: false}).catch(() => {});
        state.reader = port.readable.getReader();
        state.writer = port.writable.getWriter();
      } catch (error) {
        if (state.reader) state.reader.releaseLock();
        await port.close().catch(() => {});
        throw error;
      }
      state.failed = new Promise(resolve => { state.announceFailure = resolve; });
      const handle = WebSerial.nextHandle++;
      WebSerial.open[handle] = state;
      WebSerial.pump(state);
      Module['page']['portOpened'](port.getInfo(), port);
      return handle;
    });
  },

  webSerialClose__deps: ['$WebSerial', '$webAwait'],
  webSerialClose: function(handle, drainLimitMs) {
    return webAwait(async () => {
      const state = WebSerial.open[handle];
      delete WebSerial.open[handle];
      // A port that does not let go (gone, or jammed) must not hold the run up. Its close
      // goes on meanwhile, and the port stays this page's until it ends: an open of it
      // waits for that first.
      let settled = false;
      const done = WebSerial.release(state, drainLimitMs)
          .catch(() => {}).finally(() => { settled = true; });
      await WebSerial.within(done, 2 * drainLimitMs + 2000);
      if (settled) return;
      const closing = {port: state.port, done: done, waitMs: drainLimitMs};
      WebSerial.closing.push(closing);
      done.then(() => {
        WebSerial.closing = WebSerial.closing.filter(entry => entry !== closing);
      });
    });
  },

  webSerialFlush__deps: ['$WebSerial'],
  webSerialFlush: function(handle) {
    WebSerial.open[handle].chunks = [];
  },

  webSerialWrite__deps: ['$WebSerial', '$webAwait'],
  webSerialWrite: function(handle, pointer, length, stallLimitMs) {
    const state = WebSerial.open[handle];
    return webAwait(async () => {
      if (state.failure) return state.failure;
      let timer;
      const stalled = new Promise(resolve => { timer = setTimeout(resolve, stallLimitMs, 'stalled'); });
      state.lastWriteAt = performance.now();
      try {
        const written = state.writer.write(HEAPU8.slice(pointer, pointer + length)).then(() => 0);
        const result = await Promise.race([written, stalled, state.failed]);
        if (result !== 'stalled') return result;
        state.stalled = true;  // its bytes stay queued: the close does not wait for them
        return 1;  // webSerialWriteStalled
      } catch (error) {
        return WebSerial.fail(state, error);
      } finally {
        clearTimeout(timer);
      }
    });
  },

  // Held bytes come back without leaving WebAssembly; only an empty hold waits.
  webSerialRead__deps: ['$WebSerial'],
  webSerialRead: function(handle, pointer, capacity, timeoutMs) {
    const state = WebSerial.open[handle];
    const answer = () => state.chunks.length ? WebSerial.take(state, pointer, capacity) : state.failure;
    if (Asyncify.state === Asyncify.State.Normal && (state.chunks.length || state.failure))
      return answer();
    return Asyncify.handleSleep(wakeUp => {
      const timer = setTimeout(() => state.wake(), timeoutMs);
      state.wake = () => {
        clearTimeout(timer);
        state.wake = null;
        wakeUp(answer());
      };
    });
  },

  // The browser's MIDI access, asked once per page (the browser remembers the answer
  // anyway): `asked` is the browser's promise of it, `access` the access once granted,
  // which the trigger and the watch of the outputs share. `names`: the outputs the watch
  // listed last.
  $WebMidi: {asked: null, access: null, names: []},

  // The user may leave the browser's question open for ever: the page offers to give up
  // waiting, and the promise then gives null. A refusal or a failure rejects it.
  $webMidiAccess__deps: ['$WebMidi'],
  $webMidiAccess: function() {
    const page = Module['page'];
    if (WebMidi.access) return Promise.resolve(WebMidi.access);
    if (!WebMidi.asked) {
      WebMidi.asked = navigator.requestMIDIAccess({sysex: true});
      WebMidi.asked.then(access => { WebMidi.access = access; }, () => {});
    }
    let cancel;
    const cancelled = new Promise(resolve => { cancel = () => resolve(null); });
    page['midiAsking'](cancel);
    return Promise.race([WebMidi.asked, cancelled]).finally(() => page['midiAsking'](null));
  },

  // The message goes to every output; the page hears of each send's result, and of why
  // there was no MIDI at all: refused, missing, or failed with the browser's words.
  webMidiSendToAll__deps: ['$webMidiAccess', '$WebErrors', '$webAwait'],
  webMidiSendToAll: function(pointer, length) {
    const message = HEAPU8.slice(pointer, pointer + length);
    const page = Module['page'];
    return webAwait(async () => {
      if (page['cancelled']) return;
      let access;
      try {
        if (!navigator.requestMIDIAccess) {
          page['midiProblem']('missing', 'This browser has no Web MIDI.');
          return;
        }
        access = await webMidiAccess();
      } catch (error) {
        const text = error && error.name && error.message ? error.name + ': ' + error.message
            : WebErrors.describe(error);
        page['midiProblem'](error && error.name === 'NotAllowedError' ? 'refused' : 'failed', text);
        return;
      }
      if (!access || page['cancelled']) return;
      const results = [];
      access.outputs.forEach(output => {
        let error = '';
        try {
          output.send(message);
        } catch (thrown) {
          error = thrown && thrown.name ? thrown.name + ': ' + thrown.message : String(thrown);
        }
        results.push({name: output.name || output.id, error});
      });
      page['midiSent'](results);
    });
  },

  // A sleep of the run. A run the user ended has nothing left to wait for: this and every
  // other wait of the run end at once then (the user ends a run only while the browser
  // asks about MIDI, which the trigger and the watch of the outputs wait for before any
  // other wait).
  webSleep__deps: ['$webAwait'],
  webSleep: function(durationMs) {
    return webAwait(() => new Promise(resolve => {
      setTimeout(resolve, Module['page']['cancelled'] ? 0 : durationMs);
    }));
  },

  // Chromium fires no connect event for a port granted by policy as it is plugged, but
  // lists it in getPorts(): the core reads the list again after this either way.
  webSerialAwaitConnect__deps: ['$WebSerial'],
  webSerialAwaitConnect: function(timeoutMs) {
    return Asyncify.handleSleep(wakeUp => {
      let timer;
      const connected = () => {
        clearTimeout(timer);
        if (navigator.serial) navigator.serial.removeEventListener('connect', connected);
        wakeUp();
      };
      timer = setTimeout(connected, Module['page']['cancelled'] ? 0 : timeoutMs);
      if (navigator.serial) navigator.serial.addEventListener('connect', connected);
    });
  },

  // The live outputs, through the access the trigger uses. Without access: -1, and the
  // trigger says why on the page.
  webMidiListOutputs__deps: ['$webMidiAccess', '$WebMidi', '$webAwait'],
  webMidiListOutputs: function() {
    return webAwait(async () => {
      if (!navigator.requestMIDIAccess || Module['page']['cancelled']) return -1;
      let access;
      try {
        access = await webMidiAccess();
      } catch (error) {
        return -1;  // the trigger's send says why
      }
      if (!access) return -1;  // the user gave up waiting for the answer
      WebMidi.names = [];
      access.outputs.forEach(output => {
        if (output.state !== 'disconnected') WebMidi.names.push(output.name || '');
      });
      return WebMidi.names.length;
    });
  },

  webMidiOutputName__deps: ['$WebMidi', '$webNewString'],
  webMidiOutputName: function(index) {
    return webNewString(WebMidi.names[index]);
  },

  webMidiAwaitChange__deps: ['$WebMidi'],
  webMidiAwaitChange: function(timeoutMs) {
    return Asyncify.handleSleep(wakeUp => {
      const access = WebMidi.access;
      let timer;
      const changed = () => {
        clearTimeout(timer);
        if (access) access.removeEventListener('statechange', changed);
        wakeUp();
      };
      timer = setTimeout(changed, Module['page']['cancelled'] ? 0 : timeoutMs);
      if (access) access.addEventListener('statechange', changed);
    });
  },

  webProgress: function(sent, total, elapsedMs) {
    Module['page']['progress'](sent, total, elapsedMs);
  },

  webErrorText__deps: ['$WebErrors', '$webNewString'],
  webErrorText: function(code) {
    return webNewString(WebErrors.texts[-code - 1] || 'unknown error');
  },
});
