// Stand-ins for navigator.serial (Web Serial, WICG) and navigator.requestMIDIAccess
// (Web MIDI, W3C), written to those specifications, that carry the page's bytes to the
// simulated device through the bridge (tests/web/bridge.mjs) over WebSockets. They
// replace those two entry points and nothing else.
//
// Settings, from globalThis.otaflashStandIns when a script set it before this one:
//   bridge     the bridge's WebSocket address (default: ws://<this page's host>/bridge)
//   webSerial  false: a browser without Web Serial (navigator.serial is removed);
//              "browser": the browser's own Web Serial stays, only MIDI is replaced
//   midi       what becomes of the MIDI prompt: "allow" (default) or "refuse", the user's
//              answers; "fail": the system's MIDI fails (InvalidStateError, as Chromium's
//              "Platform dependent initialization failed."); "unanswered": the user never
//              answers
//   midiOutputs  outputs of this computer besides the bridge's, listed first: {name,
//              state}; a "disconnected" one throws at every send, as Web MIDI has it
//   granted    device names the user granted in an earlier visit (getPorts lists them)
//   chooser    "first" (default): the user picks the first port the chooser lists;
//              "cancel": the user closes the chooser
//   inPageDevice  true: no bridge; one port whose device, inside the page, answers every
//              frame at once (for measuring the page's own time per frame), no MIDI outputs
//   handOverMs how long written bytes stay in the browser before it hands them to the
//              system (default 2; 0 with inPageDevice: at once)
//   drainEndsAfterMs  a writable's close (the drain) ends this long after it began,
//              whatever the line took, and an abort does not cut it short, as a system
//              whose drain cannot be interrupted; -1: it never ends (a jammed line)
//
// Writing follows Chromium's reading of Web Serial: write() resolves once the chunk is in
// the browser's buffer of bufferSize bytes, before the system took it; abort() (and a
// port's close() with its writable still open) discards what the browser still holds;
// the writable's close() resolves once the system took everything written (a drain).
(() => {
  'use strict';

  const config = {
    bridge: `ws://${location.host}/bridge`,
    webSerial: true,
    midi: 'allow',
    midiOutputs: [],
    granted: [],
    chooser: 'first',
    inPageDevice: false,
    ...(globalThis.otaflashStandIns || {}),
  };
  config.handOverMs ??= config.inPageDevice ? 0 : 2;

  // ---- the bridge's control connection: the port list and MIDI ----------------------

  // A line to a device inside the page, in place of the bridge's WebSocket for one port:
  // it answers each frame as soon as it is whole, with as many bytes as the device
  // answers that command (set 24, wipe 11, data 18, activate none).
  class InPageLine extends EventTarget {
    readyState = WebSocket.OPEN;
    binaryType = 'arraybuffer';
    #pending = new Uint8Array(0);
    #taken = 0;
    constructor() {
      super();
      queueMicrotask(() => this.dispatchEvent(new Event('open')));
    }
    // Each answer comes as a task of its own, as the browser delivers a port's data.
    #channel = new MessageChannel();
    #emit(data) {
      this.#channel.port2.postMessage(null);
      this.#channel.port1.onmessage ??= () => this.dispatchEvent(new MessageEvent('message', { data: this.#queue.shift() }));
      this.#queue.push(data);
    }
    #queue = [];
    send(data) {
      if (typeof data === 'string') {
        const message = JSON.parse(data);
        if (message.type === 'open') this.#emit(JSON.stringify({ type: 'opened' }));
        if (message.type === 'close') this.close();
        return;
      }
      this.#taken += data.length;
      this.#emit(JSON.stringify({ type: 'taken', total: this.#taken }));
      const all = new Uint8Array(this.#pending.length + data.length);
      all.set(this.#pending);
      all.set(data, this.#pending.length);
      let at = 0;
      while (all.length - at >= 10) {
        // Set, wipe and activate frames go out as 24 bytes, zero-filled after the CRC.
        const command = all[at + 3];
        const length = command === 0x02 ? 8 + new DataView(all.buffer, at + 4, 4).getUint32(0) + 2 : 24;
        if (all.length - at < length) break;
        const answer = { 0x03: 24, 0x06: 11, 0x02: 18 }[command] ?? 0;
        if (answer > 0) this.#emit(new ArrayBuffer(answer));
        // Activated, the device restarts: its line hangs up.
        if (command === 0x05) this.#emit(JSON.stringify({ type: 'lost' }));
        at += length;
      }
      this.#pending = all.slice(at);
    }
    close() {
      if (this.readyState === WebSocket.CLOSED) return;
      this.readyState = WebSocket.CLOSED;
      queueMicrotask(() => this.dispatchEvent(new Event('close')));
    }
  }

  const control = config.inPageDevice ? new EventTarget() : new WebSocket(config.bridge);
  let portListArrived;
  const firstPortList = new Promise((resolve) => (portListArrived = resolve));
  const midiAnswers = new Map();
  let midiRequests = 0;
  const midiAccesses = new Set();  // each follows the outputs as they come and go
  const controlOpen = new Promise((resolve, reject) => {
    control.addEventListener('open', resolve, { once: true });
    control.addEventListener('error', () => reject(new Error('the bridge cannot be reached')), {
      once: true,
    });
  });
  control.addEventListener('message', (event) => {
    const message = JSON.parse(event.data);
    if (message.type === 'ports') {
      serial && serial._update(message.ports);
      portListArrived();
    } else if (message.type === 'midi-outputs') {
      midiAnswers.get(message.id)?.(message.outputs);
      midiAnswers.delete(message.id);
    } else if (message.type === 'midi-outputs-changed') {
      for (const access of midiAccesses) access._update(message.outputs);
    }
  });
  const toBridge = async (message) => {
    if (config.inPageDevice) return;
    await controlOpen;
    control.send(JSON.stringify(message));
  };

  const domError = (name, text) => new DOMException(text, name);

  // An event handler IDL attribute (onconnect, ...) on a class of EventTarget.
  function eventHandlerAttribute(target, type) {
    const handlers = new WeakMap();
    Object.defineProperty(target.prototype, `on${type}`, {
      configurable: true,
      get() {
        return handlers.get(this)?.handler ?? null;
      },
      set(handler) {
        const old = handlers.get(this);
        if (old) this.removeEventListener(type, old.listener);
        if (typeof handler !== 'function') return handlers.delete(this);
        const listener = (event) => handler.call(this, event);
        handlers.set(this, { handler, listener });
        this.addEventListener(type, listener);
      },
    });
  }

  // ---- Web Serial ----------------------------------------------------------------------

  // An event that went up from a port to navigator.serial keeps the port as its target,
  // as the Serial object is the port's parent in the event path.
  class SerialEventAtParent extends Event {
    #target;
    constructor(type, target) {
      super(type, { bubbles: true });
      this.#target = target;
    }
    get target() {
      return this.#target;
    }
    get srcElement() {
      return this.#target;
    }
  }

  function bufferSourceBytes(chunk) {
    if (chunk instanceof ArrayBuffer) return new Uint8Array(chunk.slice(0));
    if (ArrayBuffer.isView(chunk))
      return new Uint8Array(chunk.buffer.slice(chunk.byteOffset, chunk.byteOffset + chunk.byteLength));
    return null;
  }

  function unsignedLong(value, name, enforceRange) {
    const number = Number(value);
    if (enforceRange && (!Number.isFinite(number) || number < 0 || number > 0xffffffff))
      throw new TypeError(`Failed to read the '${name}' property from 'SerialOptions': Value is outside the 'unsigned long' value range.`);
    return Math.trunc(number);
  }

  class SerialPort extends EventTarget {
    #serial;
    #entry; // {path, usbVendorId, usbProductId, device} from the bridge
    #present = true;
    #state = 'closed';
    #bufferSize;
    #readable = null;
    #readController = null;
    #readFatal = false;
    #received = []; // bytes the "operating system" holds until the page reads them
    #writable = null;
    #writeController = null;
    #writeFatal = false;
    #pendingClose = null;
    #socket = null;
    #sent = 0; // bytes written
    #held = []; // written bytes the browser still holds
    #handOver = null; // the timer that hands them to the system
    #handed = 0; // bytes handed to the system
    #taken = 0; // bytes the system took
    #writeWaiters = []; // writes not yet wholly in the browser's buffer
    #drainWaiters = []; // the writable's close, until the system took everything
    #closedBySocket = null;

    constructor(serial, entry) {
      super();
      this.#serial = serial;
      this.#entry = entry;
    }

    get _path() {
      return this.#entry.path;
    }
    get _device() {
      return this.#entry.device;
    }

    get connected() {
      return this.#present;
    }

    getInfo() {
      const info = {};
      if (this.#entry.usbVendorId !== undefined) {
        info.usbVendorId = this.#entry.usbVendorId;
        info.usbProductId = this.#entry.usbProductId;
      }
      // A Bluetooth RFCOMM port says its service class instead.
      if (this.#entry.bluetoothServiceClassId !== undefined)
        info.bluetoothServiceClassId = this.#entry.bluetoothServiceClassId;
      return info;
    }

    async open(options) {
      if (options === undefined || options === null || options.baudRate === undefined)
        throw new TypeError("Failed to execute 'open' on 'SerialPort': required member baudRate is undefined.");
      const baudRate = unsignedLong(options.baudRate, 'baudRate', true);
      if (baudRate === 0) throw new TypeError('Requested baud rate must be non-zero.');
      if (this.#state !== 'closed') throw domError('InvalidStateError', 'The port is already open.');
      const dataBits = options.dataBits ?? 8;
      const stopBits = options.stopBits ?? 1;
      const parity = options.parity ?? 'none';
      const flowControl = options.flowControl ?? 'none';
      const bufferSize = unsignedLong(options.bufferSize ?? 255, 'bufferSize', true);
      if (dataBits !== 7 && dataBits !== 8) throw new TypeError('Requested number of data bits must be 7 or 8.');
      if (stopBits !== 1 && stopBits !== 2) throw new TypeError('Requested number of stop bits must be 1 or 2.');
      if (!['none', 'even', 'odd'].includes(parity)) throw new TypeError(`The provided value '${parity}' is not a valid enum value of type ParityType.`);
      if (!['none', 'hardware'].includes(flowControl)) throw new TypeError(`The provided value '${flowControl}' is not a valid enum value of type FlowControlType.`);
      if (bufferSize === 0) throw new TypeError('Requested buffer size must be greater than zero.');

      this.#state = 'opening';
      try {
        if (!this.#present) throw new Error('the device is gone');
        await this.#connect({ baudRate, dataBits, stopBits, parity, flowControl });
      } catch (error) {
        this.#state = 'closed';
        throw domError('NetworkError', 'Failed to open serial port.');
      }
      this.#state = 'opened';
      this.#bufferSize = bufferSize;
      this.#readFatal = this.#writeFatal = false;
      this.#received = [];
      this.#held = [];
      this.#sent = this.#handed = this.#taken = 0;
    }

    // Opens the port on the bridge's side: it starts a relay on the device's line.
    #connect(settings) {
      const url = `${config.bridge}/serial?path=${encodeURIComponent(this.#entry.path)}`;
      const socket = config.inPageDevice ? new InPageLine() : new WebSocket(url);
      socket.binaryType = 'arraybuffer';
      this.#socket = socket;
      let socketClosed;
      this.#closedBySocket = new Promise((resolve) => (socketClosed = resolve));
      return new Promise((resolve, reject) => {
        socket.addEventListener('open', () => socket.send(JSON.stringify({ type: 'open', ...settings })));
        socket.addEventListener('message', (event) => {
          if (event.data instanceof ArrayBuffer) return this.#arrived(new Uint8Array(event.data));
          const message = JSON.parse(event.data);
          if (message.type === 'opened') resolve();
          else if (message.type === 'open-failed') reject(new Error(message.reason));
          else if (message.type === 'taken') this.#tookBytes(message.total);
          else if (message.type === 'lost') this.#lost();
        });
        socket.addEventListener('close', () => {
          reject(new Error('the bridge closed the port'));
          socketClosed();
          if (this.#socket === socket) {
            this.#socket = null;
            if (this.#state === 'opened') this.#lost();
          }
        });
      });
    }

    #arrived(bytes) {
      if (this.#state !== 'opened' && this.#state !== 'closing') return;
      if (this.#readController) this.#readController.enqueue(bytes);
      else this.#received.push(bytes);
    }

    // The system takes one hand-over at a time; the next waits until it took the last.
    #scheduleHandOver() {
      if (this.#handOver !== null || this.#held.length === 0 || this.#handed > this.#taken) return;
      if (config.handOverMs === 0) return this.#handOverNow();
      this.#handOver = setTimeout(() => this.#handOverNow(), config.handOverMs);
    }

    #handOverNow() {
      this.#handOver = null;
      if (!this.#socket || this.#held.length === 0) return;
      const bytes = new Uint8Array(this.#held.reduce((sum, chunk) => sum + chunk.length, 0));
      let at = 0;
      for (const chunk of this.#held.splice(0)) {
        bytes.set(chunk, at);
        at += chunk.length;
      }
      this.#handed += bytes.length;
      this.#socket.send(bytes);
      this.#settleWrites();
    }

    // A write is done once what is left of it fits in the browser's buffer.
    #settleWrites() {
      while (this.#writeWaiters.length > 0 && this.#writeWaiters[0].until - this.#handed <= this.#bufferSize)
        this.#writeWaiters.shift().resolve();
    }

    #tookBytes(total) {
      this.#taken = total;
      if (this.#taken < this.#handed) return;
      if (this.#held.length > 0) return this.#scheduleHandOver();
      for (const waiter of this.#drainWaiters.splice(0)) waiter.resolve();
    }

    // Resolves once the system took every byte written.
    #drained(signal) {
      if (this.#held.length === 0 && this.#taken >= this.#handed) return Promise.resolve();
      return new Promise((resolve, reject) => {
        this.#drainWaiters.push({ resolve, reject });
        // An abort ends a drain that does not end by itself.
        signal.addEventListener('abort', () => reject(signal.reason), { once: true });
      });
    }

    // What the browser still holds is thrown away; writes and a drain that wait fail.
    #discardHeld(error) {
      clearTimeout(this.#handOver);
      this.#handOver = null;
      this.#held = [];
      this.#failWrites(error);
      for (const waiter of this.#drainWaiters.splice(0)) waiter.reject(error);
    }

    get readable() {
      if (this.#readable) return this.#readable;
      if (this.#state !== 'opened' || this.#readFatal) return null;
      const port = this;
      const stream = new ReadableStream(
        {
          type: 'bytes',
          start(controller) {
            port.#readController = controller;
            for (const bytes of port.#received.splice(0)) controller.enqueue(bytes);
          },
          cancel() {
            // Discards what the receive buffers hold.
            port.#received = [];
            port.#readController = null;
            port.#readableClosed();
          },
        },
        { highWaterMark: this.#bufferSize },
      );
      this.#readable = stream;
      return stream;
    }

    get writable() {
      if (this.#writable) return this.#writable;
      if (this.#state !== 'opened' || this.#writeFatal) return null;
      const port = this;
      const stream = new WritableStream(
        {
          start(controller) {
            port.#writeController = controller;
          },
          write(chunk) {
            const bytes = bufferSourceBytes(chunk);
            if (!bytes) return Promise.reject(new TypeError('The provided value is not of type (ArrayBuffer or ArrayBufferView).'));
            if (!port.#present || !port.#socket) {
              port.#writeFatal = true;
              port.#writableClosed();
              return Promise.reject(domError('NetworkError', 'The device has been lost.'));
            }
            port.#sent += bytes.length;
            const done = new Promise((resolve, reject) => port.#writeWaiters.push({ until: port.#sent, resolve, reject }));
            port.#held.push(bytes);
            port.#settleWrites();
            port.#scheduleHandOver();
            return done;
          },
          abort() {
            port.#discardHeld(domError('AbortError', 'The write was aborted.'));
            port.#writableClosed();
          },
          async close() {
            if (config.drainEndsAfterMs !== undefined) {
              const endsAfterMs = config.drainEndsAfterMs;
              await new Promise((resolve) => endsAfterMs >= 0 && setTimeout(resolve, endsAfterMs));
              port.#writableClosed();
              return;
            }
            const signal = port.#writeController.signal;
            try {
              await port.#drained(signal);
            } catch (error) {
              // An abort during the drain: the sink's abort() is not called after it.
              port.#discardHeld(error);
              throw error;
            } finally {
              port.#writableClosed();
            }
          },
        },
        new ByteLengthQueuingStrategy({ highWaterMark: this.#bufferSize }),
      );
      this.#writable = stream;
      return stream;
    }

    #failWrites(error) {
      for (const waiter of this.#writeWaiters.splice(0)) waiter.reject(error);
    }

    #readableClosed() {
      this.#readable = null;
      this.#readController = null;
      if (this.#writable === null && this.#pendingClose) this.#pendingClose.resolve();
    }

    #writableClosed() {
      this.#writable = null;
      this.#writeController = null;
      if (this.#readable === null && this.#pendingClose) this.#pendingClose.resolve();
    }

    async setSignals(signals = {}) {
      if (this.#state !== 'opened') throw domError('InvalidStateError', 'The port is closed.');
      const { dataTerminalReady, requestToSend, break: brk } = signals;
      if (dataTerminalReady === undefined && requestToSend === undefined && brk === undefined)
        throw new TypeError('Signals dictionary must contain at least one member.');
      if (!this.#socket) throw domError('NetworkError', 'Failed to set control signals.');
      this.#socket.send(JSON.stringify({ type: 'signals', dataTerminalReady, requestToSend, break: brk }));
    }

    async getSignals() {
      if (this.#state !== 'opened') throw domError('InvalidStateError', 'The port is closed.');
      if (!this.#socket) throw domError('NetworkError', 'Failed to get control signals.');
      // A USB CDC device that is up asserts DSR and CTS.
      return { dataCarrierDetect: false, clearToSend: true, ringIndicator: false, dataSetReady: true };
    }

    async close() {
      if (this.#state !== 'opened') throw domError('InvalidStateError', 'The port is already closed.');
      // Cancelling a locked stream rejects: the page must release its reader and writer.
      const cancelled = this.#readable ? this.#readable.cancel() : Promise.resolve();
      const aborted = this.#writable ? this.#writable.abort() : Promise.resolve();
      let resolvePending;
      const pending = new Promise((resolve) => (resolvePending = resolve));
      this.#pendingClose = { resolve: resolvePending };
      if (this.#readable === null && this.#writable === null) resolvePending();
      this.#state = 'closing';
      try {
        await Promise.all([cancelled, aborted, pending]);
      } catch (error) {
        this.#pendingClose = null;
        this.#state = 'opened';
        throw error;
      }
      // The operating system closes the port: the bridge ends the relay.
      const socket = this.#socket;
      this.#socket = null;
      if (socket && socket.readyState === WebSocket.OPEN) {
        socket.send(JSON.stringify({ type: 'close' }));
        await this.#closedBySocket;
      }
      this.#state = 'closed';
      this.#readFatal = this.#writeFatal = false;
      this.#pendingClose = null;
    }

    async forget() {
      if (this.#state === 'opened') await this.close().catch(() => {});
      this.#state = 'forgotten';
      this.#serial._forget(this);
    }

    // The port's line failed or its device went: the streams error as Web Serial's
    // streams do for a disconnected port.
    #lost() {
      const error = domError('NetworkError', 'The device has been lost.');
      if (this.#readController) {
        this.#readFatal = true;
        try {
          this.#readController.error(error);
        } catch {}
        this.#readableClosed();
      } else {
        this.#readFatal = true;
      }
      if (this.#writeController) {
        this.#writeFatal = true;
        try {
          this.#writeController.error(error);
        } catch {}
        this.#discardHeld(error);
        this.#writableClosed();
      } else {
        this.#writeFatal = true;
      }
      const socket = this.#socket;
      this.#socket = null;
      if (socket) socket.close();
    }

    // The device went from the system's list of ports.
    _unplugged() {
      this.#present = false;
      if (this.#state === 'opened' || this.#state === 'closing') this.#lost();
    }
  }
  eventHandlerAttribute(SerialPort, 'connect');
  eventHandlerAttribute(SerialPort, 'disconnect');

  function matchesFilter(port, filter) {
    const info = port.getInfo();
    if (filter.usbVendorId === undefined) return true;
    if (info.usbVendorId !== filter.usbVendorId) return false;
    return filter.usbProductId === undefined || info.usbProductId === filter.usbProductId;
  }

  class Serial extends EventTarget {
    #ports = new Map(); // path -> SerialPort, the ports present now
    #granted = new Set(config.granted); // devices the user allowed this origin

    _update(entries) {
      const listed = new Set(entries.map((entry) => entry.path));
      for (const [path, port] of this.#ports) {
        if (listed.has(path)) continue;
        this.#ports.delete(path);
        port._unplugged();
        if (this.#granted.has(port._device)) this.#fire('disconnect', port);
      }
      for (const entry of entries) {
        if (this.#ports.has(entry.path)) continue;
        const port = new SerialPort(this, entry);
        this.#ports.set(entry.path, port);
        if (this.#granted.has(entry.device)) this.#fire('connect', port);
      }
    }

    _forget(port) {
      this.#granted.delete(port._device);
    }

    #fire(type, port) {
      const event = new Event(type, { bubbles: true });
      port.dispatchEvent(event);
      if (!event.cancelBubble) this.dispatchEvent(new SerialEventAtParent(type, port));
    }

    async getPorts() {
      await firstPortList;
      return [...this.#ports.values()].filter((port) => this.#granted.has(port._device));
    }

    async requestPort(options = {}) {
      if (!navigator.userActivation.isActive)
        throw domError('SecurityError', "Failed to execute 'requestPort' on 'Serial': Must be handling a user gesture to show a permission request.");
      const filters = options.filters;
      if (filters !== undefined) {
        for (const filter of filters) {
          if (filter.bluetoothServiceClassId !== undefined && (filter.usbVendorId !== undefined || filter.usbProductId !== undefined))
            throw new TypeError('A filter cannot specify both bluetoothServiceClassId and usbVendorId or usbProductId.');
          if (filter.bluetoothServiceClassId === undefined && filter.usbVendorId === undefined)
            throw new TypeError('A filter must provide a property to filter by.');
        }
      }
      await firstPortList;
      const listed = [...this.#ports.values()].filter(
        (port) => filters === undefined || filters.some((filter) => matchesFilter(port, filter)),
      );
      const chosen = config.chooser === 'first' ? listed[0] : undefined;
      if (!chosen) throw domError('NotFoundError', 'No port selected by the user.');
      this.#granted.add(chosen._device);
      return chosen;
    }
  }
  eventHandlerAttribute(Serial, 'connect');
  eventHandlerAttribute(Serial, 'disconnect');

  // Both APIs are offered to secure contexts only, as the browser does.
  let serial = null;
  if (config.webSerial === 'browser') {
    // navigator.serial stays the browser's own.
  } else if (config.webSerial && globalThis.isSecureContext) {
    serial = new Serial();
    if (config.inPageDevice) {
      serial._update([{ path: 'in-page', usbVendorId: 0x303a, usbProductId: 0x1001, device: 'device' }]);
      portListArrived();
    }
    Object.defineProperty(Navigator.prototype, 'serial', { configurable: true, get: () => serial });
  } else {
    delete Navigator.prototype.serial;
    delete globalThis.Serial;
    delete globalThis.SerialPort;
  }

  // ---- Web MIDI ------------------------------------------------------------------------

  // Splits data into MIDI messages; null when it is not a sequence of whole, valid ones.
  function midiMessages(bytes) {
    const messages = [];
    let i = 0;
    while (i < bytes.length) {
      const status = bytes[i];
      if (status < 0x80) return null; // running status is not allowed
      let length;
      if (status === 0xf0) {
        let end = i + 1;
        while (end < bytes.length && bytes[end] < 0x80) ++end;
        if (end >= bytes.length || bytes[end] !== 0xf7) return null;
        length = end - i + 1;
      } else if (status < 0xf0) {
        length = (status & 0xf0) === 0xc0 || (status & 0xf0) === 0xd0 ? 2 : 3;
      } else if (status === 0xf1 || status === 0xf3) {
        length = 2;
      } else if (status === 0xf2) {
        length = 3;
      } else if ([0xf6, 0xf8, 0xfa, 0xfb, 0xfc, 0xfe, 0xff].includes(status)) {
        length = 1;
      } else {
        return null; // F4, F5, F7, F9, FD
      }
      const message = bytes.slice(i, i + length);
      if (message.length !== length || message.slice(1).some((byte) => byte >= 0x80 && status !== 0xf0)) return null;
      messages.push(message);
      i += length;
    }
    return messages.length > 0 ? messages : null;
  }

  const hex = (bytes) => bytes.map((byte) => byte.toString(16).padStart(2, '0')).join('');

  class MIDIPort extends EventTarget {
    #access;
    #name;
    #connection = 'closed';
    constructor(access, name) {
      super();
      this.#access = access;
      this.#name = name;
    }
    get id() {
      return `output-${this.#name}`;
    }
    get manufacturer() {
      return '';
    }
    get name() {
      return this.#name;
    }
    get type() {
      return 'output';
    }
    get version() {
      return '';
    }
    #state = 'connected';
    get state() {
      return this.#state;
    }
    get connection() {
      return this.#connection;
    }
    // The device behind the port went or came back: the port and its access say so.
    _setState(state) {
      if (this.#state === state) return;
      this.#state = state;
      if (state === 'disconnected') this.#connection = 'closed';
      for (const target of [this, this.#access]) {
        const event = new Event('statechange');
        event.port = this;
        target.dispatchEvent(event);
      }
    }
    get _access() {
      return this.#access;
    }
    async open() {
      if (this.#connection === 'open') return this;
      this.#connection = 'open';
      const event = new Event('statechange');
      event.port = this;
      this.dispatchEvent(event);
      return this;
    }
    async close() {
      this.#connection = 'closed';
      return this;
    }
  }
  eventHandlerAttribute(MIDIPort, 'statechange');

  class MIDIOutput extends MIDIPort {
    #pending = new Set();
    send(data, timestamp = 0) {
      if (data === null || typeof data !== 'object' || typeof data[Symbol.iterator] !== 'function')
        throw new TypeError("Failed to execute 'send' on 'MIDIOutput': The provided value cannot be converted to a sequence.");
      const bytes = Array.from(data, (value) => ((Math.trunc(Number(value)) % 256) + 256) % 256);
      const messages = midiMessages(bytes);
      if (!messages) throw new TypeError("Failed to execute 'send' on 'MIDIOutput': Invalid MIDI message.");
      if (messages.some((message) => message[0] === 0xf0) && !this._access.sysexEnabled)
        throw domError('InvalidAccessError', 'System exclusive message is not allowed.');
      if (this.state === 'disconnected') throw domError('InvalidStateError', 'The port is disconnected.');
      if (this.connection === 'closed') this.open();
      const deliver = () => {
        for (const message of messages) toBridge({ type: 'midi-send', output: this.name, bytes: hex(message) });
      };
      const delay = timestamp - performance.now();
      if (delay <= 0) return deliver();
      const timer = setTimeout(() => {
        this.#pending.delete(timer);
        deliver();
      }, delay);
      this.#pending.add(timer);
    }
    clear() {
      for (const timer of this.#pending) clearTimeout(timer);
      this.#pending.clear();
    }
  }

  // A read-only maplike of ports by id.
  class MIDIPortMap {
    #map;
    constructor(ports) {
      this.#map = new Map(ports.map((port) => [port.id, port]));
    }
    get size() {
      return this.#map.size;
    }
    get(id) {
      return this.#map.get(id);
    }
    has(id) {
      return this.#map.has(id);
    }
    keys() {
      return this.#map.keys();
    }
    values() {
      return this.#map.values();
    }
    entries() {
      return this.#map.entries();
    }
    forEach(callback, thisArg) {
      this.#map.forEach((value, key) => callback.call(thisArg, value, key, this));
    }
    [Symbol.iterator]() {
      return this.#map.entries();
    }
    _add(port) {
      this.#map.set(port.id, port);
    }
  }

  class MIDIAccess extends EventTarget {
    #outputs;
    #inputs = new MIDIPortMap([]);
    #sysex;
    constructor(outputNames, sysex) {
      super();
      this.#sysex = sysex;
      const outputs = config.midiOutputs.map(({ name, state }) => {
        const output = new MIDIOutput(this, name);
        if (state) output._setState(state);
        return output;
      });
      this.#outputs = new MIDIPortMap([...outputs, ...outputNames.map((name) => new MIDIOutput(this, name))]);
    }
    get inputs() {
      return this.#inputs;
    }
    get outputs() {
      return this.#outputs;
    }
    get sysexEnabled() {
      return this.#sysex;
    }
    // The outputs now: a port that went stays in the map, disconnected, as in Chromium,
    // and is the same object when an output of its name comes back.
    _update(names) {
      for (const port of this.#outputs.values())
        if (!names.includes(port.name)) port._setState('disconnected');
      for (const name of names) {
        const port = this.#outputs.get(`output-${name}`);
        if (port) {
          port._setState('connected');
        } else {
          const added = new MIDIOutput(this, name);
          this.#outputs._add(added);
          const event = new Event('statechange');
          event.port = added;
          this.dispatchEvent(event);
        }
      }
    }
  }
  eventHandlerAttribute(MIDIAccess, 'statechange');

  async function requestMIDIAccess(options = {}) {
    if (config.midi === 'refuse')
      throw domError('NotAllowedError', 'Permission denied.');
    if (config.midi === 'fail')
      throw domError('InvalidStateError', 'Platform dependent initialization failed.');
    if (config.midi === 'unanswered') return new Promise(() => {});
    if (config.inPageDevice) return new MIDIAccess([], Boolean(options && options.sysex));
    const id = ++midiRequests;
    const outputs = new Promise((resolve) => midiAnswers.set(id, resolve));
    await toBridge({ type: 'midi-outputs', id });
    const access = new MIDIAccess(await outputs, Boolean(options && options.sysex));
    midiAccesses.add(access);
    return access;
  }
  if (globalThis.isSecureContext)
    Object.defineProperty(Navigator.prototype, 'requestMIDIAccess', {
      configurable: true,
      writable: true,
      value: requestMIDIAccess,
    });
  else delete Navigator.prototype.requestMIDIAccess;
})();
