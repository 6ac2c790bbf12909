// Type declarations for wsbridge-client.js, the browser client of quillmere-wsbridge.

/** Handshake version this client speaks (1). */
export declare const PROTOCOL_VERSION: 1;
/** Largest datagram payload one frame may carry, without the 2-byte port prefix (4096). */
export declare const MAX_PAYLOAD_BYTES: 4096;
/** Bytes of the big-endian port prefix in front of every datagram (2). */
export declare const PORT_PREFIX_BYTES: 2;

/** How long connect() waits for the WebRTC data channel to open by default (5000). */
export declare const DEFAULT_WEBRTC_TIMEOUT_MS: 5000;
/** How long connect() waits for the WebTransport session to be ready by default (5000). */
export declare const DEFAULT_WEBTRANSPORT_TIMEOUT_MS: 5000;
/** The transports connect() takes. */
export declare const TRANSPORTS: readonly ['websocket', 'auto', 'webrtc', 'webtransport'];

/**
 * 'websocket': datagrams over the WebSocket only (the default). 'auto': also open a
 * WebTransport session when the bridge offers one (--webtransport) and the browser has
 * WebTransport, else (or when it is not ready in time) a WebRTC data channel when the
 * bridge offers one (--webrtc); use the first that opens, otherwise stay on the WebSocket.
 * 'webrtc': fail with WEBRTC_FAILED when the channel does not open. 'webtransport': fail
 * with WEBTRANSPORT_FAILED when the session is not ready.
 */
export type Transport = 'websocket' | 'auto' | 'webrtc' | 'webtransport';
/** The path a datagram travels. */
export type DatagramPath = 'websocket' | 'webrtc' | 'webtransport';

/** Anything send() takes as a datagram payload. */
export type DatagramPayload = Uint8Array | ArrayBuffer | ArrayBufferView;

export type WsBridgeErrorCode =
  /** The bridge answered with ok:false; the message is its error text verbatim. */
  | 'HANDSHAKE_REJECTED'
  /** The WebSocket closed or failed before the bridge answered. */
  | 'CONNECT_FAILED'
  /** No handshake reply within the timeout. */
  | 'HANDSHAKE_TIMEOUT'
  /** connect() was aborted through its signal or by close(). */
  | 'ABORTED'
  /** The bridge sent something this protocol does not allow. */
  | 'BAD_REPLY'
  /** send() before the handshake completed. */
  | 'NOT_CONNECTED'
  /** send() after the connection ended or while it is closing. */
  | 'CLOSED'
  /** connect() called a second time. */
  | 'INVALID_STATE'
  /** Transport 'webrtc' and the data channel did not open. */
  | 'WEBRTC_FAILED'
  /** Transport 'webtransport' and the session was not ready. */
  | 'WEBTRANSPORT_FAILED';

export declare class WsBridgeError extends Error {
  constructor(code: WsBridgeErrorCode, message: string, options?: { cause?: unknown });
  readonly name: 'WsBridgeError';
  readonly code: WsBridgeErrorCode;
}

/** The bridge's success reply. */
export interface BridgeRoute {
  /** The IP address the bridge resolved the host to. */
  readonly ip: string;
  readonly loginPort: number;
  /** As announced, or derived by the bridge from the login port and its offset. */
  readonly worldPort: number;
}

export interface ConnectTarget {
  /** Server host name or IP address, resolved by the bridge. */
  host: string;
  /** UDP login port, 0..65535 (the bridge refuses 0). */
  loginPort: number;
  /** UDP world port; left out (or null), the bridge derives it from the login port. */
  worldPort?: number | null;
  /** Reject with HANDSHAKE_TIMEOUT when no reply arrives in time; 0 waits forever. Default 10000. */
  timeoutMs?: number;
  /** Aborting rejects with ABORTED and closes the connection. */
  signal?: AbortSignal;
  /** Handshake version to announce; default PROTOCOL_VERSION. Only for testing a bridge's version check. */
  version?: number;
  /** Default 'websocket'. */
  transport?: Transport;
  /** How long to wait for the data channel to open; default DEFAULT_WEBRTC_TIMEOUT_MS. */
  webrtcTimeoutMs?: number;
  /** How long to wait for the WebTransport session to be ready; default DEFAULT_WEBTRANSPORT_TIMEOUT_MS. */
  webtransportTimeoutMs?: number;
}

export interface WsBridgeClientOptions {
  /** WebSocket constructor to use instead of the global one (e.g. in Node.js). */
  WebSocket?: new (url: string) => WebSocket;
  /** WebTransport constructor to use instead of the global one. */
  WebTransport?: new (url: string, options?: object) => WebTransport;
}

export interface BridgeCloseInfo {
  /** WebSocket close code: 1005 when the bridge closed without a status, 1006 when the connection dropped. */
  readonly code: number;
  readonly reason: string;
  /** True when both sides exchanged Close messages. */
  readonly wasClean: boolean;
  /** The error that made this side end the connection, if any. */
  readonly error: Error | null;
}

/** One datagram received from the server. */
export declare class DatagramEvent extends Event {
  constructor(port: number, data: Uint8Array, path?: DatagramPath);
  readonly type: 'datagram';
  /** The path that carried it. */
  readonly path: DatagramPath;
  /** UDP source port of the datagram (the server's login or world port). */
  readonly port: number;
  /** The payload, 0..4096 bytes. */
  readonly data: Uint8Array;
  /** performance.now() when the message arrived. */
  readonly receivedAt: number;
}

/** The connection has ended (or close() came before connect()). Fired exactly once. */
export declare class BridgeCloseEvent extends Event implements BridgeCloseInfo {
  constructor(info: BridgeCloseInfo);
  readonly type: 'close';
  readonly code: number;
  readonly reason: string;
  readonly wasClean: boolean;
  readonly error: Error | null;
}

/** Fired once when the handshake has succeeded. */
export interface BridgeOpenEvent extends Event {
  readonly type: 'open';
  readonly route: BridgeRoute;
  /** Where send() sends from the start. */
  readonly path: DatagramPath;
}

/** The path send() uses changed after connect() resolved: the data channel or the session ended. */
export interface PathChangeEvent extends Event {
  readonly type: 'pathchange';
  readonly path: DatagramPath;
}

export interface WsBridgeClientEventMap {
  open: BridgeOpenEvent;
  datagram: DatagramEvent;
  pathchange: PathChangeEvent;
  close: BridgeCloseEvent;
}

export type WsBridgeClientState = 'idle' | 'connecting' | 'open' | 'closing' | 'closed';

export declare class WsBridgeClient extends EventTarget {
  /** @param url ws:// or wss:// address of the bridge (any path). Throws TypeError for anything else. */
  constructor(url: string | URL, options?: WsBridgeClientOptions);

  /** The bridge URL, normalised. */
  readonly url: string;
  readonly state: WsBridgeClientState;
  /** True between a successful handshake and the start of closing. */
  readonly isOpen: boolean;
  /** The success reply, once connected; null before. */
  readonly route: BridgeRoute | null;
  /** Bytes queued in the WebSocket but not yet sent. */
  readonly bufferedAmount: number;
  /**
   * Where send() sends: 'webtransport' while the session is ready, 'webrtc' while the data
   * channel is open, else 'websocket'. A frame larger than the session's maxDatagramSize
   * goes over the WebSocket.
   */
  readonly path: DatagramPath;
  /** Why the data channel is not in use, when it was asked for; null otherwise. */
  readonly webrtcError: string | null;
  /** Why the WebTransport session is not in use, when it was asked for; null otherwise. */
  readonly webtransportError: string | null;
  /** Resolves when the connection has ended (also for a client closed before connecting). */
  readonly closed: Promise<BridgeCloseInfo>;

  ondatagram: ((this: WsBridgeClient, event: DatagramEvent) => void) | null;
  onopen: ((this: WsBridgeClient, event: BridgeOpenEvent) => void) | null;
  onclose: ((this: WsBridgeClient, event: BridgeCloseEvent) => void) | null;
  onpathchange: ((this: WsBridgeClient, event: PathChangeEvent) => void) | null;

  /**
   * Opens the WebSocket and sends the handshake. Resolves with the bridge's reply; rejects
   * with a WsBridgeError (for a failure reply: code HANDSHAKE_REJECTED, message = the bridge's
   * error text), a TypeError or a RangeError for bad arguments. Callable once per client.
   */
  connect(target: ConnectTarget): Promise<BridgeRoute>;

  /**
   * Sends one datagram of 0..4096 bytes to `port` (the route's login or world port; the
   * bridge ends the connection for any other port).
   * @throws RangeError port outside 0..65535, or payload over 4096 bytes
   * @throws TypeError payload is not bytes
   * @throws WsBridgeError NOT_CONNECTED before the handshake, CLOSED after the end
   */
  send(port: number, data: DatagramPayload): void;

  /** Closes the connection; a pending connect() rejects with ABORTED. Idempotent. */
  close(code?: number, reason?: string): void;

  addEventListener<K extends keyof WsBridgeClientEventMap>(
    type: K,
    listener: (this: WsBridgeClient, event: WsBridgeClientEventMap[K]) => void,
    options?: boolean | AddEventListenerOptions,
  ): void;
  addEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions,
  ): void;
  removeEventListener<K extends keyof WsBridgeClientEventMap>(
    type: K,
    listener: (this: WsBridgeClient, event: WsBridgeClientEventMap[K]) => void,
    options?: boolean | EventListenerOptions,
  ): void;
  removeEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | EventListenerOptions,
  ): void;
}

/** Creates a client, connects it, and resolves with it once the handshake has succeeded. */
export declare function connectBridge(
  url: string | URL,
  target: ConnectTarget,
  options?: WsBridgeClientOptions,
): Promise<WsBridgeClient>;

/** Builds one binary message: port (2 bytes, big-endian) then payload. Throws RangeError on bad port or size. */
export declare function encodeFrame(port: number, payload: DatagramPayload): Uint8Array;

/** Splits one binary message into port and payload (a view, not a copy). Throws RangeError on bad size. */
export declare function decodeFrame(message: DatagramPayload): { port: number; data: Uint8Array };
