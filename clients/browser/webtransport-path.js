// The optional WebTransport path of a bridge connection, for bridges started with
// --webtransport: unreliable datagrams over HTTP/3, beside the WebSocket. The handshake
// reply names the session's port and a one-time token (and, when the bridge made its
// certificate itself, that certificate's SHA-256); the session is opened at
// https://<the WebSocket URL's host>:<port>/<token>. Each datagram carries the same frame
// as the WebSocket's binary messages: a lost datagram is gone, and it holds back none
// after it.

/** How long connect() waits for the session to be ready before it settles without it. */
export const DEFAULT_WEBTRANSPORT_TIMEOUT_MS = 5_000;

const TOKEN = /^[0-9a-f]{32}$/;
const CERTIFICATE_HASH = /^[0-9a-f]{64}$/;

/**
 * Whether `offer` (the reply's "webtransport" member) names a session: a port, a token
 * of 32 lower-case hex digits, and, when present, a certificate hash of 64.
 */
export function isSessionOffer(offer) {
  return offer !== null && typeof offer === 'object' &&
    Number.isInteger(offer.port) && offer.port > 0 && offer.port <= 0xffff &&
    typeof offer.token === 'string' && TOKEN.test(offer.token) &&
    (offer.certificateHash === undefined ||
      (typeof offer.certificateHash === 'string' && CERTIFICATE_HASH.test(offer.certificateHash)));
}

/** The session's URL: the WebSocket URL's host (a bracketed IPv6 literal stays so), the offer's port and token. */
export function sessionUrl(webSocketUrl, offer) {
  return `https://${new URL(webSocketUrl).hostname}:${offer.port}/${offer.token}`;
}

function hexBytes(hex) {
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return bytes;
}

/**
 * Opens the session an offer names. Resolves with the WebTransport once it is ready;
 * rejects with an Error saying why not (no WebTransport in this browser, refused, or not
 * ready within `timeoutMs`), having closed what it made.
 */
export async function openSession({ webSocketUrl, offer, timeoutMs, WebTransportClass }) {
  const Session = WebTransportClass ?? globalThis.WebTransport;
  if (typeof Session !== 'function') throw new Error('this browser has no WebTransport');
  // A certificate the bridge made itself is trusted by its hash alone; without one the
  // browser checks the bridge's certificate as for any https:// site.
  const options = offer.certificateHash === undefined ? {} : {
    serverCertificateHashes: [{ algorithm: 'sha-256', value: hexBytes(offer.certificateHash) }],
  };
  const session = new Session(sessionUrl(webSocketUrl, offer), options);
  session.closed.catch(() => {}); // the caller watches it once the session is in use
  try {
    await withDeadline(session.ready, timeoutMs, 'the WebTransport session was not ready');
    return session;
  } catch (err) {
    try {
      session.close();
    } catch {
      // already closed
    }
    throw err instanceof Error ? err : new Error(String(err));
  }
}

function withDeadline(promise, ms, what) {
  if (!(ms > 0)) return promise;
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${ms} ms`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}
