// Browser client for quillmere-wsbridge: one WebSocket connection that carries
// UDP datagrams to and from one game server.
//
// Wire format, as the bridge speaks it:
//   1. the client's first message is a text message holding the JSON handshake
//      {"v":1,"host":"...","login_port":N,"world_port":M}   (world_port optional);
//   2. the bridge answers with one text message, either
//      {"v":1,"ok":true,"ip":"...","login_port":N,"world_port":M} or
//      {"v":1,"ok":false,"error":"..."} followed by a Close;
//   3. from then on every binary message in either direction is one datagram:
//      [port, 2 bytes big-endian][payload, 0..4096 bytes]. From the client the
//      port is the destination (login or world port), from the bridge it is the
//      datagram's source port.
//
// With a bridge started with --webrtc, connect({ transport: 'auto' | 'webrtc' }) also opens
// an unreliable WebRTC data channel beside the WebSocket (webrtc-path.js) and sends the
// datagrams over it while it is open. With one started with --webtransport,
// connect({ transport: 'auto' | 'webtransport' }) opens a WebTransport session instead
// (webtransport-path.js); 'auto' prefers it to the data channel.
//
// No dependencies: only WebSocket, EventTarget, Event, TextEncoder, JSON and URL (and
// RTCPeerConnection for the data channel, WebTransport for the session).

import { DEFAULT_WEBRTC_TIMEOUT_MS, openDataChannel } from './webrtc-path.js';
import { DEFAULT_WEBTRANSPORT_TIMEOUT_MS, isSessionOffer, openSession } from './webtransport-path.js';

export { DEFAULT_WEBRTC_TIMEOUT_MS, DEFAULT_WEBTRANSPORT_TIMEOUT_MS };

/** The transports connect() takes. */
export const TRANSPORTS = Object.freeze(['websocket', 'auto', 'webrtc', 'webtransport']);

/** Handshake version this client speaks. */
export const PROTOCOL_VERSION = 1;

/** Largest datagram payload one frame may carry, without the 2-byte port prefix. */
export const MAX_PAYLOAD_BYTES = 4096;

/** Bytes of the port prefix in front of every datagram. */
export const PORT_PREFIX_BYTES = 2;

const DEFAULT_HANDSHAKE_TIMEOUT_MS = 10_000;
const REJECTED_CLOSE_GRACE_MS = 2_000;

// WebSocket readyState values (the constants are not on every implementation's prototype).
const WS_OPEN = 1;

/**
 * Error raised by the client for everything that is not a plain argument mistake.
 * `code` tells the cases apart:
 *   HANDSHAKE_REJECTED  the bridge answered with ok:false; `message` is its error text verbatim
 *   CONNECT_FAILED      the WebSocket closed or failed before the bridge answered
 *   HANDSHAKE_TIMEOUT   no answer within the handshake timeout
 *   ABORTED             connect() was aborted through its AbortSignal or by close()
 *   BAD_REPLY           the bridge's answer or a later message is not what this protocol allows
 *   NOT_CONNECTED       send() before the handshake has completed
 *   CLOSED              send() after the connection has ended or while it is closing
 *   INVALID_STATE       connect() called twice
 *   WEBRTC_FAILED       transport 'webrtc' and the data channel did not open
 *   WEBTRANSPORT_FAILED transport 'webtransport' and the session was not ready
 */
export class WsBridgeError extends Error {
  constructor(code, message, options) {
    super(message, options);
    this.name = 'WsBridgeError';
    this.code = code;
  }
}

/** Dispatched once per datagram received from the server. */
export class DatagramEvent extends Event {
  constructor(port, data, path = 'websocket') {
    super('datagram');
    /** The path that carried it: 'websocket', 'webrtc' or 'webtransport'. */
    this.path = path;
    /** UDP source port of the datagram (the server's login or world port). */
    this.port = port;
    /** The datagram's payload (0..4096 bytes). */
    this.data = data;
    /** performance.now() (or Date.now()) when the message arrived. */
    this.receivedAt = now();
  }
}

/** Dispatched once when the connection has ended, whatever ended it. */
export class BridgeCloseEvent extends Event {
  constructor({ code, reason, wasClean, error }) {
    super('close');
    /** WebSocket close code: 1005 when the bridge closed without a status, 1006 when the connection dropped. */
    this.code = code;
    this.reason = reason;
    /** True when both sides exchanged Close messages. */
    this.wasClean = wasClean;
    /** The WsBridgeError that ended the connection on this side, if any. */
    this.error = error ?? null;
  }
}

function now() {
  return typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now();
}

function checkPort(port, what) {
  if (typeof port !== 'number' || !Number.isInteger(port) || port < 0 || port > 0xffff) {
    throw new RangeError(`${what} must be an integer from 0 to 65535, got ${describe(port)}`);
  }
}

function describe(value) {
  if (typeof value === 'string') return JSON.stringify(value);
  if (typeof value === 'number' || typeof value === 'boolean' || value == null) return String(value);
  return Object.prototype.toString.call(value);
}

function toBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (typeof SharedArrayBuffer !== 'undefined' && data instanceof SharedArrayBuffer) return new Uint8Array(data);
  throw new TypeError(`payload must be a Uint8Array, an ArrayBuffer or another ArrayBufferView, got ${describe(data)}`);
}

/**
 * Builds one binary message: the port in two big-endian bytes, then the payload.
 * Throws RangeError for a port outside 0..65535 or a payload over 4096 bytes.
 */
export function encodeFrame(port, payload) {
  checkPort(port, 'port');
  const bytes = toBytes(payload);
  if (bytes.byteLength > MAX_PAYLOAD_BYTES) {
    throw new RangeError(
      `payload is ${bytes.byteLength} bytes; one datagram carries at most ${MAX_PAYLOAD_BYTES} bytes`);
  }
  const frame = new Uint8Array(PORT_PREFIX_BYTES + bytes.byteLength);
  frame[0] = port >>> 8;
  frame[1] = port & 0xff;
  frame.set(bytes, PORT_PREFIX_BYTES);
  return frame;
}

/**
 * Splits one binary message into its port and payload (a view into the same buffer).
 * Throws RangeError for a message shorter than 2 bytes or with more than 4096 payload bytes.
 */
export function decodeFrame(message) {
  const bytes = toBytes(message);
  if (bytes.byteLength < PORT_PREFIX_BYTES) {
    throw new RangeError(`frame too short: ${bytes.byteLength} bytes (need at least 2 for the port)`);
  }
  if (bytes.byteLength - PORT_PREFIX_BYTES > MAX_PAYLOAD_BYTES) {
    throw new RangeError(
      `frame payload is ${bytes.byteLength - PORT_PREFIX_BYTES} bytes; at most ${MAX_PAYLOAD_BYTES} allowed`);
  }
  return {
    port: (bytes[0] << 8) | bytes[1],
    data: bytes.subarray(PORT_PREFIX_BYTES),
  };
}

/**
 * One connection through the bridge to one game server.
 *
 *   const bridge = new WsBridgeClient('ws://127.0.0.1:8080/');
 *   bridge.addEventListener('datagram', (e) => console.log(e.port, e.data));
 *   const route = await bridge.connect({ host: '127.0.0.1', loginPort: 9000 });
 *   bridge.send(route.loginPort, new Uint8Array([1, 2, 3]));
 *
 * Events: 'open' (after a successful handshake; `event.route`), 'datagram' (DatagramEvent),
 * 'close' (BridgeCloseEvent, exactly once: when the connection has ended, or on close()
 * before connect()). The `ondatagram`, `onopen` and `onclose` properties are called for
 * the same events.
 *
 * A client is used once, like a WebSocket: after it has closed, make a new one.
 */
export class WsBridgeClient extends EventTarget {
  /**
   * @param {string|URL} url  ws:// or wss:// address of the bridge (any path).
   * @param {object} [options]
   * @param {typeof WebSocket} [options.WebSocket]  WebSocket constructor to use (default: the global one).
   * @param {typeof WebTransport} [options.WebTransport]  WebTransport constructor to use (default: the global one).
   */
  constructor(url, options = {}) {
    super();
    let parsed;
    try {
      parsed = new URL(String(url));
    } catch {
      throw new TypeError(`bridge URL is not a valid URL: ${describe(String(url))}`);
    }
    if (parsed.protocol !== 'ws:' && parsed.protocol !== 'wss:') {
      throw new TypeError(`bridge URL must start with ws:// or wss://, got ${describe(parsed.href)}`);
    }
    this.url = parsed.href;
    this._WebSocket = options.WebSocket ?? globalThis.WebSocket;
    this._WebTransport = options.WebTransport ?? globalThis.WebTransport;
    if (typeof this._WebSocket !== 'function') {
      throw new TypeError('no WebSocket implementation: pass options.WebSocket');
    }
    /** 'idle' | 'connecting' | 'open' | 'closing' | 'closed' */
    this.state = 'idle';
    /** The bridge's success reply: { ip, loginPort, worldPort }, once connected. */
    this.route = null;
    /** Where send() sends: 'websocket', 'webrtc' while the data channel is open, 'webtransport' while the session is. */
    this.path = 'websocket';
    /** Why the data channel is not in use, when it was asked for and failed or ended. */
    this.webrtcError = null;
    /** Why the WebTransport session is not in use, when it was asked for and failed or ended. */
    this.webtransportError = null;
    this.ondatagram = null;
    this.onpathchange = null;
    this._transport = 'websocket';
    this._webrtcTimeoutMs = DEFAULT_WEBRTC_TIMEOUT_MS;
    this._webtransportTimeoutMs = DEFAULT_WEBTRANSPORT_TIMEOUT_MS;
    this._session = null; // the WebTransport, while it carries the datagrams
    this._sessionWriter = null;
    this._channel = null;
    this._peer = null;
    this._signalWaiter = null; // resolves with the bridge's next text message while the offer waits
    this.onopen = null;
    this.onclose = null;
    this._ws = null;
    this._closeError = null;
    this._pending = null; // { resolve, reject, cleanup } while the handshake runs
    this._closedSettled = false;
    /** Resolves with { code, reason, wasClean, error } when the connection has ended. */
    this.closed = new Promise((resolve) => {
      this._resolveClosed = resolve;
    });
  }

  /** True between a successful handshake and the start of closing. */
  get isOpen() {
    return this.state === 'open';
  }

  /** Bytes queued in the WebSocket but not yet sent (0 when not connected). */
  get bufferedAmount() {
    return this._ws ? this._ws.bufferedAmount : 0;
  }

  /**
   * Opens the WebSocket and sends the handshake.
   * Resolves with the bridge's reply { ip, loginPort, worldPort }; rejects with a
   * WsBridgeError: for a failure reply its message is the bridge's error text and its
   * code HANDSHAKE_REJECTED.
   *
   * @param {object} target
   * @param {string} target.host        server host name or IP address, resolved by the bridge
   * @param {number} target.loginPort   UDP login port
   * @param {number} [target.worldPort] UDP world port; left out, the bridge derives it (login + its offset)
   * @param {number} [target.timeoutMs=10000] give up when no reply has arrived by then; 0 waits forever
   * @param {AbortSignal} [target.signal] aborts the attempt and closes the connection
   * @param {number} [target.version=1] handshake version to announce (for testing a bridge's version check)
   * @param {'websocket'|'auto'|'webrtc'|'webtransport'} [target.transport='websocket'] 'auto' also tries
   *   a WebTransport session (bridges started with --webtransport, browsers with WebTransport), then a
   *   WebRTC data channel (bridges started with --webrtc), and uses the first that opens, staying on the
   *   WebSocket otherwise; 'webrtc' and 'webtransport' fail the connection (WEBRTC_FAILED,
   *   WEBTRANSPORT_FAILED) when their path does not open
   * @param {number} [target.webrtcTimeoutMs=5000] how long to wait for the channel to open
   * @param {number} [target.webtransportTimeoutMs=5000] how long to wait for the session to be ready
   */
  connect({ host, loginPort, worldPort, timeoutMs = DEFAULT_HANDSHAKE_TIMEOUT_MS, signal, version = PROTOCOL_VERSION,
    transport = 'websocket', webrtcTimeoutMs = DEFAULT_WEBRTC_TIMEOUT_MS,
    webtransportTimeoutMs = DEFAULT_WEBTRANSPORT_TIMEOUT_MS } = {}) {
    if (this.state !== 'idle') {
      return Promise.reject(new WsBridgeError('INVALID_STATE',
        `connect() can be called once per client (state is ${this.state}); create a new client`));
    }
    try {
      if (typeof host !== 'string') throw new TypeError(`host must be a string, got ${describe(host)}`);
      checkPort(loginPort, 'loginPort');
      if (worldPort !== undefined && worldPort !== null) checkPort(worldPort, 'worldPort');
      if (!Number.isInteger(version) || version < 0 || version > 0xffffffff) {
        throw new RangeError(`version must be an unsigned 32-bit integer, got ${describe(version)}`);
      }
      if (!TRANSPORTS.includes(transport)) {
        throw new RangeError(`transport must be one of ${TRANSPORTS.join(', ')}, got ${describe(transport)}`);
      }
    } catch (err) {
      return Promise.reject(err);
    }
    if (signal?.aborted) {
      return Promise.reject(new WsBridgeError('ABORTED', 'connect aborted before it started', { cause: signal.reason }));
    }

    const hello = { v: version, host, login_port: loginPort };
    if (worldPort !== undefined && worldPort !== null) hello.world_port = worldPort;

    this._transport = transport;
    this._webrtcTimeoutMs = webrtcTimeoutMs;
    this._webtransportTimeoutMs = webtransportTimeoutMs;
    this.state = 'connecting';
    let ws;
    try {
      ws = new this._WebSocket(this.url);
    } catch (err) {
      this.state = 'closed';
      this._settleClosed({ code: 1006, reason: '', wasClean: false, error: err });
      return Promise.reject(new WsBridgeError('CONNECT_FAILED', `cannot open ${this.url}: ${err.message}`, { cause: err }));
    }
    ws.binaryType = 'arraybuffer';
    this._ws = ws;

    return new Promise((resolve, reject) => {
      let timer = null;
      const onAbort = () => this._failHandshake(new WsBridgeError('ABORTED', 'connect aborted', { cause: signal.reason }));
      const cleanup = () => {
        if (timer !== null) clearTimeout(timer);
        signal?.removeEventListener('abort', onAbort);
        this._pending = null;
      };
      this._pending = { resolve, reject, cleanup };
      if (timeoutMs > 0) {
        timer = setTimeout(() => this._failHandshake(new WsBridgeError('HANDSHAKE_TIMEOUT',
          `no handshake reply from ${this.url} within ${timeoutMs} ms`)), timeoutMs);
      }
      signal?.addEventListener('abort', onAbort, { once: true });

      ws.onopen = () => {
        if (this.state === 'connecting') ws.send(JSON.stringify(hello));
      };
      ws.onmessage = (ev) => this._onMessage(ev);
      ws.onerror = () => {
        // The close event that always follows carries the details.
      };
      ws.onclose = (ev) => this._onClose(ev);
    });
  }

  /**
   * Sends one datagram to `port` on the server (the login or the world port: the bridge
   * ends the connection for any other port). `data` is a Uint8Array, an ArrayBuffer or
   * another ArrayBufferView of 0 to 4096 bytes.
   * Throws RangeError (bad port, payload too large), TypeError (payload type) or
   * WsBridgeError (NOT_CONNECTED before the handshake, CLOSED afterwards).
   */
  send(port, data) {
    if (this.state === 'idle' || this.state === 'connecting') {
      throw new WsBridgeError('NOT_CONNECTED', 'cannot send: the bridge handshake has not completed yet');
    }
    if (this.state !== 'open' || this._ws.readyState !== WS_OPEN) {
      throw new WsBridgeError('CLOSED', 'cannot send: the bridge connection is closed');
    }
    const frame = encodeFrame(port, data);
    // A frame too large for one of the session's datagrams goes over the WebSocket.
    if (this._session && frame.byteLength <= this._session.datagrams.maxDatagramSize) {
      this._sessionWriter.write(frame).catch(() => {}); // a datagram the session cannot take is lost
    } else if (this._channel?.readyState === 'open') {
      this._channel.send(frame);
    } else {
      this._ws.send(frame);
    }
  }

  /**
   * Closes the connection (a pending connect() rejects with ABORTED). The 'close' event
   * and the `closed` promise report when it has ended. Calling it again does nothing.
   */
  close(code = 1000, reason = '') {
    if (this.state === 'closing' || this.state === 'closed') return;
    if (this.state === 'idle') {
      this.state = 'closed';
      this._settleClosed({ code: 1000, reason: '', wasClean: true, error: null });
      return;
    }
    if (this.state === 'connecting') {
      this._failHandshake(new WsBridgeError('ABORTED', 'connection closed before the handshake completed'), { code, reason });
      return;
    }
    this._ws.close(code, reason); // throws for a code outside 1000 and 3000..4999
    this.state = 'closing';
    this._dropChannel('the connection closed');
    this._dropSession('the connection closed');
  }

  _onMessage(ev) {
    if (this.state === 'connecting') {
      this._onReply(ev.data);
      return;
    }
    if (this.state !== 'open') return; // closing: drop late traffic
    if (typeof ev.data === 'string') {
      this._onText(ev.data);
      return;
    }
    this._deliver(ev.data, 'websocket');
  }

  // One datagram from the bridge, on either path.
  _deliver(message, path) {
    let frame;
    try {
      frame = decodeFrame(message);
    } catch (err) {
      this._protocolError(`malformed datagram frame from the bridge: ${err.message}`);
      return;
    }
    this._emit(new DatagramEvent(frame.port, frame.data, path), this.ondatagram);
  }

  // Text after the handshake is only the answer to the data channel's offer.
  _onText(text) {
    const waiter = this._signalWaiter;
    let message = null;
    try {
      message = JSON.parse(text);
    } catch {
      // reported below
    }
    if (!waiter || message === null || typeof message !== 'object' || typeof message.webrtc !== 'object') {
      this._protocolError(`unexpected text message after the handshake: ${truncate(text)}`);
      return;
    }
    this._signalWaiter = null;
    waiter(message);
  }

  // Opens the paths asked for, best first, until one opens, then settles connect(): with
  // that path, without one ('auto'), or with the asked-for path's failure.
  async _settlePath(pending, paths, offer) {
    let trying = paths[0];
    for (const path of paths) {
      trying = path;
      const failure = path === 'webtransport' ? await this._trySession(offer) : await this._tryDataChannel();
      if (this.state !== 'open') break;
      if (failure === null) break;
      if (this._transport === path) {
        this._failPath(pending, failure, path);
        return;
      }
    }
    if (this.state !== 'open') {
      const what = trying === 'webtransport' ? 'WebTransport session' : 'data channel';
      pending.reject(this._closeError ?? new WsBridgeError('CONNECT_FAILED', `the connection ended while the ${what} opened`));
      return;
    }
    this._opened(pending);
  }

  // The data channel in use, or the Error that kept it from opening.
  async _tryDataChannel() {
    try {
      const { channel, peer } = await openDataChannel({
        sendText: (text) => this._ws.send(text),
        nextSignal: () => new Promise((resolve) => { this._signalWaiter = resolve; }),
        timeoutMs: this._webrtcTimeoutMs,
      });
      if (this.state !== 'open') {
        peer.close();
      } else {
        this._useChannel(channel, peer);
      }
      return null;
    } catch (err) {
      this._signalWaiter = null;
      this.webrtcError = err.message;
      return err;
    }
  }

  // The WebTransport session in use, or the Error that kept it from being ready.
  async _trySession(offer) {
    try {
      const session = await openSession({
        webSocketUrl: this.url, offer, timeoutMs: this._webtransportTimeoutMs, WebTransportClass: this._WebTransport,
      });
      if (this.state !== 'open') {
        session.close();
      } else {
        this._useSession(session);
      }
      return null;
    } catch (err) {
      this.webtransportError = err.message;
      return err;
    }
  }

  // Transport 'webrtc' or 'webtransport' without its path: connect() fails and the connection closes.
  _failPath(pending, cause, path) {
    const error = path === 'webtransport'
      ? new WsBridgeError('WEBTRANSPORT_FAILED', `no WebTransport session: ${cause.message}`, { cause })
      : new WsBridgeError('WEBRTC_FAILED', `no WebRTC data channel: ${cause.message}`, { cause });
    if (path === 'webtransport') this.webtransportError = cause.message;
    else this.webrtcError = cause.message;
    this._closeError = error;
    this.state = 'closing';
    this._closeSocket(1000, '');
    this._pending = null;
    pending.reject(error);
  }

  _useSession(session) {
    this._session = session;
    this._sessionWriter = session.datagrams.writable.getWriter();
    this._readSession(session);
    session.closed.then(
      () => this._dropSession('the WebTransport session closed', session),
      (err) => this._dropSession(`the WebTransport session closed: ${err?.message ?? err}`, session));
    this._setPath('webtransport');
  }

  async _readSession(session) {
    const reader = session.datagrams.readable.getReader();
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        if (this._session === session && this.state === 'open') this._deliver(value, 'webtransport');
      }
    } catch {
      // The session's end, which `closed` reports.
    }
  }

  // Back to the WebSocket: the session ended (`which`, when given, is the one that did)
  // while the connection goes on.
  _dropSession(why, which = this._session) {
    if (!this._session || this._session !== which) return;
    const session = this._session;
    this._session = null;
    this._sessionWriter = null;
    try {
      session.close();
    } catch {
      // already closed
    }
    if (this.state === 'open') this.webtransportError = why;
    this._setPath('websocket');
  }

  _useChannel(channel, peer) {
    this._channel = channel;
    this._peer = peer;
    channel.onmessage = (ev) => {
      if (this.state === 'open') this._deliver(ev.data, 'webrtc');
    };
    const lost = () => this._dropChannel('the data channel closed');
    channel.onclose = lost;
    peer.addEventListener('connectionstatechange', () => {
      if (peer.connectionState === 'failed' || peer.connectionState === 'closed') lost();
    });
    this._setPath('webrtc');
  }

  // Back to the WebSocket: the channel ended while the connection goes on.
  _dropChannel(why) {
    if (!this._channel) return;
    this._channel = null;
    this._peer.close();
    this._peer = null;
    if (this.state === 'open') this.webrtcError = why;
    this._setPath('websocket');
  }

  _setPath(path) {
    if (this.path === path) return;
    this.path = path;
    const change = new Event('pathchange');
    change.path = path;
    if (this.state === 'open' && this._pending === null) this._emit(change, this.onpathchange);
  }

  _onReply(data) {
    if (typeof data !== 'string') {
      this._failHandshake(new WsBridgeError('BAD_REPLY', 'bridge sent a binary message instead of its handshake reply'));
      return;
    }
    let reply;
    try {
      reply = JSON.parse(data);
    } catch {
      this._failHandshake(new WsBridgeError('BAD_REPLY', `handshake reply is not JSON: ${truncate(data)}`));
      return;
    }
    if (reply === null || typeof reply !== 'object' || typeof reply.ok !== 'boolean') {
      this._failHandshake(new WsBridgeError('BAD_REPLY', `handshake reply has no "ok" field: ${truncate(data)}`));
      return;
    }
    if (!reply.ok) {
      const text = typeof reply.error === 'string' ? reply.error : `bridge refused the handshake: ${truncate(data)}`;
      // The bridge follows a failure reply with its own Close and drops the connection;
      // closing from this side only after a grace period keeps the browser's Close reply
      // from racing the bridge's, and still ends the socket if a bridge never closes it.
      this._failHandshake(new WsBridgeError('HANDSHAKE_REJECTED', text), { graceMs: REJECTED_CLOSE_GRACE_MS });
      return;
    }
    if (reply.v !== PROTOCOL_VERSION || typeof reply.ip !== 'string' ||
        !isPort(reply.login_port) || !isPort(reply.world_port)) {
      this._failHandshake(new WsBridgeError('BAD_REPLY', `unexpected handshake reply: ${truncate(data)}`));
      return;
    }
    this.route = Object.freeze({ ip: reply.ip, loginPort: reply.login_port, worldPort: reply.world_port });
    this.state = 'open';
    const pending = this._pending;
    pending.cleanup();
    const paths = this._pathsFor(reply);
    if (paths.length === 0) {
      this._opened(pending);
      return;
    }
    const missing = paths.find((path) => !this._offers(reply, path));
    if (missing) {
      this._failPath(pending, new Error(NOT_OFFERED[missing]), missing);
      return;
    }
    this._pending = { ...pending, cleanup() {} }; // until the path is settled
    this._settlePath(this._pending, paths, reply.webtransport);
  }

  // The paths to try beside the WebSocket, best first: for 'auto' those the bridge offers
  // (a bridge without --webrtc ends the connection on any text: offer only to one that
  // says it takes one), for 'webrtc' and 'webtransport' that one, offered or not.
  _pathsFor(reply) {
    if (this._transport === 'websocket') return [];
    if (this._transport !== 'auto') return [this._transport];
    const paths = [];
    if (!this._offers(reply, 'webtransport')) {
      this.webtransportError = NOT_OFFERED.webtransport;
    } else if (typeof this._WebTransport !== 'function') {
      this.webtransportError = 'this browser has no WebTransport';
    } else {
      paths.push('webtransport');
    }
    if (this._offers(reply, 'webrtc')) paths.push('webrtc');
    else this.webrtcError = NOT_OFFERED.webrtc;
    return paths;
  }

  _offers(reply, path) {
    return path === 'webtransport' ? isSessionOffer(reply.webtransport) : reply.webrtc === true;
  }

  _opened(pending) {
    this._pending = null;
    pending.resolve(this.route);
    const open = new Event('open');
    open.route = this.route;
    open.path = this.path;
    this._emit(open, this.onopen);
  }

  _failHandshake(error, { code = 1000, reason = '', graceMs = 0 } = {}) {
    if (this.state !== 'connecting') return;
    this.state = 'closing';
    this._closeError = error;
    const pending = this._pending;
    pending.cleanup();
    pending.reject(error);
    if (graceMs > 0) {
      const timer = setTimeout(() => {
        if (this.state === 'closing') this._closeSocket(code, reason);
      }, graceMs);
      this.closed.then(() => clearTimeout(timer));
    } else {
      this._closeSocket(code, reason);
    }
  }

  _protocolError(message) {
    this._closeError = new WsBridgeError('BAD_REPLY', message);
    this.state = 'closing';
    this._closeSocket(1000, 'protocol error');
  }

  _closeSocket(code, reason) {
    try {
      this._ws.close(code, reason);
    } catch {
      // A code outside 1000 and 3000..4999, or a reason over 123 bytes: close without status.
      this._ws.close();
    }
  }

  _onClose(ev) {
    this._dropChannel('the connection ended');
    this._dropSession('the connection ended');
    if (this.state === 'connecting') {
      const error = new WsBridgeError('CONNECT_FAILED',
        `bridge connection ${this.url} ended before the handshake reply (code ${ev.code}${ev.reason ? `, ${ev.reason}` : ''})`);
      this._closeError = error;
      const pending = this._pending;
      pending.cleanup();
      pending.reject(error);
    }
    this.state = 'closed';
    this._settleClosed({ code: ev.code, reason: ev.reason, wasClean: ev.wasClean, error: this._closeError });
  }

  _settleClosed(info) {
    if (this._closedSettled) return;
    this._closedSettled = true;
    this._resolveClosed(info);
    this._emit(new BridgeCloseEvent(info), this.onclose);
  }

  _emit(event, handler) {
    this.dispatchEvent(event);
    if (typeof handler === 'function') {
      try {
        handler.call(this, event);
      } catch (err) {
        // Same treatment as a throwing event listener: report it, keep going.
        setTimeout(() => { throw err; });
      }
    }
  }
}

const NOT_OFFERED = Object.freeze({
  webrtc: 'the bridge offers no WebRTC data channel',
  webtransport: 'the bridge offers no WebTransport session',
});

function isPort(value) {
  return Number.isInteger(value) && value >= 0 && value <= 0xffff;
}

function truncate(text, max = 200) {
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

/**
 * Creates a client, connects it and resolves with it once the handshake has succeeded
 * (its `route` holds the bridge's reply). Rejects like WsBridgeClient#connect.
 * Listeners added after this resolves see every datagram: the server can only answer
 * once something has been sent.
 */
export async function connectBridge(url, target, options) {
  const client = new WsBridgeClient(url, options);
  await client.connect(target);
  return client;
}
