// The browser client's WebTransport path (--webtransport) in headless Chromium and
// Firefox ESR, as far as it goes before the bridge serves sessions: the module loads,
// 'auto' is unchanged against a bridge that offers no session, the reply's offer becomes
// the session's URL, an offered session that never gets ready leaves the client on the
// WebSocket, and the client's side of a ready session (frames out and in, the WebSocket
// for frames too large, the fallback when it ends) with a stand-in WebTransport that
// echoes each datagram. The end-to-end test with the bridge's own session comes with it.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { startUdpEcho } from '../../clients/browser-demo/udp-echo.mjs';
import { ENGINES, launchBrowser, startBridge, startWebServer } from './harness.mjs';

const TEST_TIMEOUT = 30_000;
const WEBTRANSPORT_LISTENING = /webtransport listening on udp:\/\/127\.0\.0\.1:(\d+)/;

for (const engine of ENGINES) {
  describe(`in ${engine}`, () => {
    const started = [];
    let offering;  // --webtransport: its reply offers a session, which nothing serves yet
    let offeringPort;
    let plain;     // no --webtransport
    let echo;
    let page;

    before(async () => {
      offering = await startBridge({ args: ['--webtransport', '127.0.0.1:0'] });
      started.push(() => offering.stop());
      [, offeringPort] = await offering.waitForLog(WEBTRANSPORT_LISTENING);
      plain = await startBridge();
      started.push(() => plain.stop());
      echo = await startUdpEcho({ host: '127.0.0.1', loginPort: 0, worldPort: 0 });
      started.push(() => echo.close());
      const web = await startWebServer();
      started.push(() => web.close());
      const browser = await launchBrowser(engine);
      started.push(() => browser.stop());
      page = await browser.open(`${web.url}fixtures/client.html`);
    }, { timeout: 120_000 });

    after(async () => {
      for (const stop of started.reverse()) await stop();
    }, { timeout: 60_000 });

    /**
     * Connects the client with `options`, sends one small datagram to each port and one
     * of 1,100 bytes (over any session's 1,024-byte datagrams) to the login port, then, with
     * `endSession`, ends the session and sends once more; collects the echoes with their
     * paths. `standIn` gives the client a WebTransport that echoes each datagram itself.
     */
    const exchange = (url, options, { standIn = false, endSession = false } = {}) => page.evaluate(
      async ([bridgeUrl, opts, useStandIn, end]) => {
        const made = [];
        class EchoingSession {
          constructor(sessionUrl, sessionOptions) {
            const hashes = sessionOptions?.serverCertificateHashes;
            made.push({ url: sessionUrl, hashes: hashes?.map((h) => ({ algorithm: h.algorithm, value: [...h.value] })) ?? null });
            let queue;
            this.ready = Promise.resolve();
            this.closed = new Promise((resolve) => { this.close = () => resolve({ closeCode: 0, reason: '' }); });
            this.datagrams = {
              maxDatagramSize: 1024,
              readable: new ReadableStream({ start(controller) { queue = controller; } }),
              writable: new WritableStream({ write(chunk) { queue.enqueue(new Uint8Array(chunk)); } }),
            };
            window.lastSession = this;
          }
        }
        const client = new window.wsbridge.WsBridgeClient(bridgeUrl, useStandIn ? { WebTransport: EchoingSession } : {});
        const got = [];
        client.addEventListener('datagram', (e) => got.push({ port: e.port, path: e.path, size: e.data.length }));
        const changes = [];
        client.addEventListener('pathchange', (e) => changes.push(e.path));
        const result = { opened: null, error: null, got, changes, made };
        const waitFor = async (count) => {
          const deadline = Date.now() + 15_000;
          while (got.length < count && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
        };
        try {
          await client.connect(opts);
        } catch (err) {
          result.error = window.testing.describeError(err);
          return result;
        }
        result.opened = client.path;
        result.webrtcError = client.webrtcError;
        result.webtransportError = client.webtransportError;
        client.send(opts.loginPort, new Uint8Array([1, 2, 3]));
        client.send(opts.worldPort, new Uint8Array(300));
        client.send(opts.loginPort, new Uint8Array(1100));
        await waitFor(3);
        if (end) {
          window.lastSession.close();
          const deadline = Date.now() + 5_000;
          while (client.path !== 'websocket' && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
          result.afterEnd = { path: client.path, webtransportError: client.webtransportError };
          client.send(opts.worldPort, new Uint8Array([9]));
          await waitFor(4);
        }
        client.close();
        return result;
      },
      [url, { host: '127.0.0.1', loginPort: echo.loginPort, worldPort: echo.worldPort, ...options }, standIn, endSession],
    );

    const pathsOf = (result) => result.got.map(({ port, path, size }) => `${port}:${size}:${path}`).sort();

    it('loads the client with its WebTransport path', { timeout: TEST_TIMEOUT }, async () => {
      const loaded = await page.evaluate(() => ({
        transports: [...window.wsbridge.TRANSPORTS],
        timeout: window.wsbridge.DEFAULT_WEBTRANSPORT_TIMEOUT_MS,
      }));
      assert.deepEqual(loaded, { transports: ['websocket', 'auto', 'webrtc', 'webtransport'], timeout: 5000 });
    });

    it("'auto' against a bridge that offers no session stays on the WebSocket, as before", { timeout: TEST_TIMEOUT }, async () => {
      const result = await exchange(plain.url, { transport: 'auto' }, { standIn: true });
      assert.equal(result.error, null);
      assert.equal(result.opened, 'websocket');
      assert.equal(result.webrtcError, 'the bridge offers no WebRTC data channel');
      assert.equal(result.webtransportError, 'the bridge offers no WebTransport session');
      assert.deepEqual(result.made, [], 'no session is opened');
      assert.deepEqual(pathsOf(result), [`${echo.loginPort}:1100:websocket`, `${echo.loginPort}:3:websocket`,
        `${echo.worldPort}:300:websocket`].sort());
      assert.ok(!plain.stderr().includes('not part of the protocol'), plain.stderr());
    });

    it("'webtransport' fails the connection against a bridge that offers no session", { timeout: TEST_TIMEOUT }, async () => {
      const result = await exchange(plain.url, { transport: 'webtransport' });
      assert.equal(result.error?.code, 'WEBTRANSPORT_FAILED', JSON.stringify(result.error));
      assert.match(result.error.message, /the bridge offers no WebTransport session/);
    });

    it("'auto' stays on the WebSocket when the offered session is not ready in time, and says why", { timeout: TEST_TIMEOUT }, async () => {
      const result = await exchange(offering.url, { transport: 'auto', webtransportTimeoutMs: 1500 });
      assert.equal(result.error, null);
      assert.equal(result.opened, 'websocket');
      // Nothing answers on the bound port yet: the session's QUIC handshake goes unanswered.
      assert.equal(result.webtransportError, 'the WebTransport session was not ready within 1500 ms');
      assert.equal(result.webrtcError, 'the bridge offers no WebRTC data channel');
      assert.equal(result.got.length, 3);
      assert.ok(result.got.every((d) => d.path === 'websocket'));
    });

    it('opens the session the reply offers and sends what fits over it, then falls back when it ends', { timeout: TEST_TIMEOUT }, async () => {
      const result = await exchange(offering.url, { transport: 'webtransport' }, { standIn: true, endSession: true });
      assert.equal(result.error, null, JSON.stringify(result.error));
      assert.equal(result.opened, 'webtransport');
      assert.equal(result.made.length, 1);
      assert.match(result.made[0].url, new RegExp(`^https://127\\.0\\.0\\.1:${offeringPort}/[0-9a-f]{32}$`));
      assert.equal(result.made[0].hashes, null, 'no certificate hash in the reply: the browser checks the certificate');
      assert.deepEqual(pathsOf(result), [
        `${echo.loginPort}:3:webtransport`, `${echo.worldPort}:300:webtransport`,
        `${echo.loginPort}:1100:websocket`, `${echo.worldPort}:1:websocket`,
      ].sort());
      assert.deepEqual(result.afterEnd, { path: 'websocket', webtransportError: 'the WebTransport session closed' });
      assert.deepEqual(result.changes, ['websocket']);
    });

    it("turns the offer's certificate hash into serverCertificateHashes", { timeout: TEST_TIMEOUT }, async () => {
      const seen = await page.evaluate(async () => {
        const { openSession, sessionUrl } = await import('/client/webtransport-path.js');
        const made = [];
        class Recorder {
          constructor(url, options) {
            made.push({ url, hashes: options.serverCertificateHashes?.map((h) => ({ algorithm: h.algorithm, value: [...h.value] })) });
            this.ready = Promise.resolve();
            this.closed = new Promise(() => {});
          }
        }
        const hash = '00ff10ef'.repeat(8);
        const offer = { port: 4433, token: 'ab'.repeat(16), certificateHash: hash };
        await openSession({ webSocketUrl: 'wss://game.example:8080/bridge', offer, timeoutMs: 1000, WebTransportClass: Recorder });
        return { made, v6: sessionUrl('ws://[::1]:8080/', { port: 4433, token: 'cd'.repeat(16) }) };
      });
      assert.deepEqual(seen.made, [{
        url: `https://game.example:4433/${'ab'.repeat(16)}`,
        hashes: [{ algorithm: 'sha-256', value: Array(8).fill([0x00, 0xff, 0x10, 0xef]).flat() }],
      }]);
      assert.equal(seen.v6, `https://[::1]:4433/${'cd'.repeat(16)}`);
    });
  });
}
