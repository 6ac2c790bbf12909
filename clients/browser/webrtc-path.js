// The optional second path of a bridge connection: an unreliable, unordered WebRTC data
// channel beside the WebSocket, for bridges started with --webrtc. The WebSocket carries
// the signalling: one offer from the client, one answer (or refusal) from the bridge.
// The channel is pre-negotiated (id 0, ordered: false, maxRetransmits: 0) and carries the
// same frames as the WebSocket's binary messages: a lost datagram is gone, and it holds
// back none after it.

/** How long connect() waits for the channel to open before it settles without it. */
export const DEFAULT_WEBRTC_TIMEOUT_MS = 5_000;

const CHANNEL_OPTIONS = Object.freeze({ negotiated: true, id: 0, ordered: false, maxRetransmits: 0 });

/**
 * Sets up the data channel. `sendText(text)` writes one text message on the bridge's
 * WebSocket and `nextSignal()` resolves with the bridge's next text message. Resolves with
 * { channel, peer } once the channel is open; rejects with an Error saying why not
 * (refused, failed or not open within `timeoutMs`), having closed what it made.
 */
export async function openDataChannel({ sendText, nextSignal, timeoutMs, RTCPeerConnectionClass }) {
  const PeerConnection = RTCPeerConnectionClass ?? globalThis.RTCPeerConnection;
  if (typeof PeerConnection !== 'function') throw new Error('this browser has no RTCPeerConnection');
  const peer = new PeerConnection();
  try {
    const channel = peer.createDataChannel('datagrams', CHANNEL_OPTIONS);
    channel.binaryType = 'arraybuffer';
    const opened = new Promise((resolve, reject) => {
      channel.addEventListener('open', resolve, { once: true });
      peer.addEventListener('connectionstatechange', () => {
        if (peer.connectionState === 'failed') reject(new Error('the peer connection failed'));
      });
    });
    opened.catch(() => {}); // awaited below; a failure before then must not go unhandled
    await peer.setLocalDescription(await peer.createOffer());
    sendText(JSON.stringify({ webrtc: { offer: peer.localDescription.sdp } }));
    const reply = await withDeadline(nextSignal(), timeoutMs, 'no answer to the offer');
    if (typeof reply.webrtc?.error === 'string') throw new Error(`the bridge refused the offer: ${reply.webrtc.error}`);
    if (typeof reply.webrtc?.answer !== 'string') throw new Error('the bridge sent no answer to the offer');
    await peer.setRemoteDescription({ type: 'answer', sdp: reply.webrtc.answer });
    await withDeadline(opened, timeoutMs, 'the data channel did not open');
    return { channel, peer };
  } catch (err) {
    peer.close();
    throw err;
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
