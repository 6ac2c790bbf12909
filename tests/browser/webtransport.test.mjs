// The browser client's WebTransport path (--webtransport) in headless Chromium and
// Firefox ESR: the module loads, 'auto' is unchanged against a bridge that offers no
// session, the reply's offer becomes the session's URL, an offered session that never
// gets ready leaves the client on the WebSocket, and the client's side of a ready session
// with a stand-in WebTransport that echoes each datagram. Then the bridge's own sessions,
// end to end through the browser's WebTransport over QUIC on 127.0.0.1: datagrams both
// ways with their exact bytes and ports, every size from 0 to 4,096 (those too large for
// one session datagram over the WebSocket), the fallback when the page ends the session,
// and 'auto' choosing it. Under loss, beside the data channel and the WebSocket, in Chromium.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { startUdpEcho } from '../../clients/browser-demo/udp-echo.mjs';
import { ENGINES, launchBrowser, startBridge, startWebServer } from './harness.mjs';
import { IN_NAMESPACE, SENT, loseOneInTen, lossFigures, sendNumberedDatagrams } from './loss.mjs';

const TEST_TIMEOUT = 30_000;
const WEBTRANSPORT_LISTENING = /webtransport listening on udp:\/\/127\.0\.0\.1:(\d+) {2}\(certificate sha-256 ([0-9a-f]{64}), made at start-up\)/;

for (const engine of ENGINES) {
  describe(`in ${engine}`, () => {
    const started = [];
    let offering;  // --webtransport
    let offeringPort;
    let metricsPort;
    let certificateHash;  // of the certificate the bridge made, from its start-up line
    let plain;     // no --webtransport
    let limited;   // --webtransport with --max-datagram-rate
    let echo;
    let page;

    before(async () => {
      offering = await startBridge({ args: ['--webtransport', '127.0.0.1:0', '--metrics-listen', '127.0.0.1:0'] });
      started.push(() => offering.stop());
      [, offeringPort, certificateHash] = await offering.waitForLog(WEBTRANSPORT_LISTENING);
      [, metricsPort] = await offering.waitForLog(/metrics on http:\/\/127\.0\.0\.1:(\d+)/);
      plain = await startBridge();
      started.push(() => plain.stop());
      limited = await startBridge({ args: ['--webtransport', '127.0.0.1:0', '--max-datagram-rate', '1/4'] });
      started.push(() => limited.stop());
      echo = await startUdpEcho({ host: '127.0.0.1', loginPort: 0, worldPort: 0 });
      started.push(() => echo.close());
      const web = await startWebServer();
      started.push(() => web.close());
      const browser = await launchBrowser(engine, { quic: true });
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
     * paths. `standIn` gives the client a WebTransport that echoes each datagram itself
     * ('never': one that is never ready).
     */
    const exchange = (url, options, { standIn = false, endSession = false } = {}) => page.evaluate(
      async ([bridgeUrl, opts, useStandIn, end]) => {
        const made = [];
        class EchoingSession {
          constructor(sessionUrl, sessionOptions) {
            const hashes = sessionOptions?.serverCertificateHashes;
            made.push({ url: sessionUrl, hashes: hashes?.map((h) => ({ algorithm: h.algorithm, value: [...h.value] })) ?? null });
            let queue;
            this.ready = useStandIn === 'never' ? new Promise(() => {}) : Promise.resolve();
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

    const scrapeRefused = async () => {
      const scrape = await (await fetch(`http://127.0.0.1:${metricsPort}/metrics`)).text();
      return Number(scrape.match(/^quillmere_wsbridge_webtransport_sessions_total\{result="refused"\} (\S+)$/m)?.[1]);
    };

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
      const result = await exchange(offering.url, { transport: 'auto', webtransportTimeoutMs: 1500 }, { standIn: 'never' });
      assert.equal(result.error, null);
      assert.equal(result.opened, 'websocket');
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
      assert.deepEqual(result.made[0].hashes, [{
        algorithm: 'sha-256', value: [...Buffer.from(certificateHash, 'hex')],
      }], 'the hash of the certificate the bridge made, as its start-up line names it');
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

    /**
     * Connects with `options` to the --webtransport bridge through the browser's own
     * WebTransport, then runs `steps` (a list of step names) and reports what it saw:
     * 'exact': one datagram to each port with distinct bytes, echoed back;
     * 'sizes': every payload size from 0 to 4,096, eight at a time, each echo checked;
     * 'end': the page closes the session, then one datagram more.
     */
    const endToEnd = (options, steps) => page.evaluate(
      async ([bridgeUrl, opts, todo]) => {
        const client = new window.wsbridge.WsBridgeClient(bridgeUrl);
        const got = [];
        client.addEventListener('datagram', (e) => got.push({ port: e.port, path: e.path, data: [...e.data] }));
        const changes = [];
        client.addEventListener('pathchange', (e) => changes.push(e.path));
        const result = { opened: null, error: null, changes };
        const waitFor = async (count, ms = 10_000) => {
          const deadline = Date.now() + ms;
          while (got.length < count && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
        };
        const bytes = (size, seed) => Uint8Array.from({ length: size }, (_, i) => (seed + i * 7) & 0xff);
        try {
          await client.connect(opts);
        } catch (err) {
          result.error = window.testing.describeError(err);
          return result;
        }
        result.opened = client.path;
        result.webtransportError = client.webtransportError;
        if (todo.includes('exact')) {
          client.send(opts.loginPort, Uint8Array.from([0, 1, 2, 0xfe, 0xff]));
          client.send(opts.worldPort, bytes(700, 3));
          await waitFor(2);
          result.exact = got.splice(0).map(({ port, path, data }) => ({ port, path, data }));
        }
        if (todo.includes('sizes')) {
          const seen = new Map();  // size -> path, for an echo whose bytes were exact
          const wrong = [];
          for (let first = 0; first <= 4096; first += 8) {
            const sizes = [];
            for (let size = first; size < first + 8 && size <= 4096; size++) sizes.push(size);
            for (const size of sizes) client.send(size % 2 ? opts.worldPort : opts.loginPort, bytes(size, size));
            await waitFor(sizes.length, 5_000);
            for (const { port, path, data } of got.splice(0)) {
              const size = data.length;
              const want = bytes(size, size);
              const port_ok = port === (size % 2 ? opts.worldPort : opts.loginPort);
              if (!port_ok || data.some((b, i) => b !== want[i])) wrong.push(size);
              else seen.set(size, path);
            }
          }
          result.sizes = { count: seen.size, wrong, paths: [...seen.entries()].sort((a, b) => a[0] - b[0]) };
        }
        if (todo.includes('end')) {
          client._session.close();
          const deadline = Date.now() + 5_000;
          while (client.path !== 'websocket' && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
          result.afterEnd = { path: client.path, webtransportError: client.webtransportError };
          client.send(opts.worldPort, Uint8Array.from([9, 8, 7]));
          await waitFor(1);
          result.afterEndGot = got.splice(0);
        }
        client.close();
        return result;
      },
      [offering.url, { host: '127.0.0.1', loginPort: echo.loginPort, worldPort: echo.worldPort, ...options }, steps],
    );

    it("carries datagrams both ways over the bridge's own session, with their exact bytes and ports", { timeout: TEST_TIMEOUT }, async () => {
      const result = await endToEnd({ transport: 'webtransport' }, ['exact']);
      assert.equal(result.error, null, JSON.stringify(result.error));
      assert.equal(result.opened, 'webtransport');
      const seven = (size, seed) => Array.from({ length: size }, (_, i) => (seed + i * 7) & 0xff);
      assert.deepEqual(result.exact.sort((a, b) => a.data.length - b.data.length), [
        { port: echo.loginPort, path: 'webtransport', data: [0, 1, 2, 0xfe, 0xff] },
        { port: echo.worldPort, path: 'webtransport', data: seven(700, 3) },
      ]);
      await offering.waitForLog(/\[127\.0\.0\.1:\d+\] webtransport session open/);
      await offering.waitForLog(/\[127\.0\.0\.1:\d+\] webtransport session closed; datagrams go over the WebSocket/);
      assert.ok(!/[0-9a-f]{32}/.test(offering.stderr().replace(/sha-256 [0-9a-f]{64}/g, '')), 'no token in the log');
      const scrape = await (await fetch(`http://127.0.0.1:${metricsPort}/metrics`)).text();
      const sample = (name) => Number(scrape.match(new RegExp(`^${name.replace(/[{}"]/g, '\\$&')} (\\S+)$`, 'm'))?.[1]);
      assert.ok(sample('quillmere_wsbridge_webtransport_sessions_total{result="opened"}') >= 1, scrape);
      assert.equal(sample('quillmere_wsbridge_webtransport_sessions_open'), 0, scrape);
      assert.ok(sample('quillmere_wsbridge_webtransport_datagrams_total{direction="to_server"}') >= 2, scrape);
      assert.ok(sample('quillmere_wsbridge_webtransport_datagrams_total{direction="to_client"}') >= 2, scrape);
    });

    it('carries every size from 0 to 4,096 bytes, those too large for one session datagram over the WebSocket', { timeout: 90_000 }, async (t) => {
      const result = await endToEnd({ transport: 'webtransport' }, ['sizes']);
      assert.equal(result.error, null, JSON.stringify(result.error));
      assert.deepEqual(result.sizes.wrong, []);
      assert.equal(result.sizes.count, 4097, 'every size arrived');
      // One bound between the two paths: below it the session, above it the WebSocket.
      const paths = result.sizes.paths;
      const largestOverSession = Math.max(...paths.filter(([, path]) => path === 'webtransport').map(([size]) => size));
      t.diagnostic(`the largest payload over the session: ${largestOverSession} bytes`);
      assert.ok(largestOverSession >= 1000 && largestOverSession < 1200, `largest over the session: ${largestOverSession}`);
      for (const [size, path] of paths) {
        assert.equal(path, size <= largestOverSession ? 'webtransport' : 'websocket', `size ${size}`);
      }
    });

    it('falls back to the WebSocket when the page ends the session', { timeout: TEST_TIMEOUT }, async () => {
      const result = await endToEnd({ transport: 'webtransport' }, ['end']);
      assert.equal(result.error, null, JSON.stringify(result.error));
      assert.equal(result.afterEnd.path, 'websocket');
      assert.match(result.afterEnd.webtransportError, /^the WebTransport session closed/);
      assert.deepEqual(result.afterEndGot, [{ port: echo.worldPort, path: 'websocket', data: [9, 8, 7] }]);
      assert.deepEqual(result.changes, ['websocket']);
    });

    it("'auto' chooses the bridge's session", { timeout: TEST_TIMEOUT }, async () => {
      const result = await endToEnd({ transport: 'auto' }, ['exact']);
      assert.equal(result.error, null, JSON.stringify(result.error));
      assert.equal(result.opened, 'webtransport');
      assert.equal(result.webtransportError, null);
      assert.ok(result.exact.every((d) => d.path === 'webtransport'), JSON.stringify(result.exact.map((d) => d.path)));
    });

    it('refuses a session whose token is unknown, used, or no token, and counts each', { timeout: TEST_TIMEOUT }, async () => {
      const before = await scrapeRefused();
      const outcomes = await page.evaluate(async ([bridgeUrl, opts]) => {
        // The handshake by hand, to learn the reply's token.
        const ws = new WebSocket(bridgeUrl);
        const reply = await new Promise((resolve, reject) => {
          ws.onopen = () => ws.send(JSON.stringify({ v: 1, host: opts.host, login_port: opts.loginPort, world_port: opts.worldPort }));
          ws.onmessage = (e) => resolve(JSON.parse(e.data));
          ws.onerror = () => reject(new Error('websocket failed'));
        });
        const { port, token, certificateHash } = reply.webtransport;
        const value = Uint8Array.from(certificateHash.match(/../g), (h) => parseInt(h, 16));
        const open = async (path) => {
          const session = new WebTransport(`https://127.0.0.1:${port}/${path}`,
            { serverCertificateHashes: [{ algorithm: 'sha-256', value }] });
          session.closed.catch(() => {});
          try {
            await session.ready;
            return { outcome: 'ready', session };
          } catch {
            return { outcome: 'refused' };
          }
        };
        const first = await open(token);
        const again = await open(token);
        const unknown = await open('0'.repeat(32));
        const notAToken = await open('bridge');
        first.session?.close();
        ws.close();
        return { first: first.outcome, again: again.outcome, unknown: unknown.outcome, notAToken: notAToken.outcome };
      }, [offering.url, { host: '127.0.0.1', loginPort: echo.loginPort, worldPort: echo.worldPort }]);
      assert.deepEqual(outcomes, { first: 'ready', again: 'refused', unknown: 'refused', notAToken: 'refused' });
      assert.equal(await scrapeRefused() - before, 3);
    });

    it("holds the session's datagrams to the same rate and allowlist as the WebSocket's", { timeout: TEST_TIMEOUT }, async () => {
      const offList = [1, 2, 3].find((p) => p !== echo.loginPort && p !== echo.worldPort);
      const received = echo.received.length;
      const result = await page.evaluate(async ([bridgeUrl, opts, off]) => {
        const client = new window.wsbridge.WsBridgeClient(bridgeUrl);
        const got = [];
        client.addEventListener('datagram', (e) => got.push(e.path));
        await client.connect({ ...opts, transport: 'webtransport' });
        const opened = client.path;
        // A burst of 12 against a bucket of 4 refilled at 1 a second: 4 pass, and one more
        // for each second a loaded machine spreads the burst over.
        for (let i = 0; i < 12; i++) client.send(opts.loginPort, Uint8Array.from([i]));
        const deadline = Date.now() + 1500;
        while (Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
        const closed = new Promise((resolve) => client.addEventListener('close', (e) => resolve(e.code), { once: true }));
        client.send(off, Uint8Array.from([1]));
        const code = await Promise.race([closed, new Promise((r) => setTimeout(() => r('still open'), 5000))]);
        return { opened, got, code };
      }, [limited.url, { host: '127.0.0.1', loginPort: echo.loginPort, worldPort: echo.worldPort }, offList]);
      assert.equal(result.opened, 'webtransport');
      assert.ok(result.got.length >= 4 && result.got.length <= 8, JSON.stringify(result.got));
      assert.ok(result.got.every((path) => path === 'webtransport'));
      await limited.waitForLog(/\[127\.0\.0\.1:\d+\] dropping datagram to 127\.0\.0\.1:\d+: over the client datagram rate/);
      assert.equal(result.code, 1006, 'the relay ends, without a Close, as for a WebSocket frame off the allowlist');
      await limited.waitForLog(
        `webtransport datagram destination port ${offList} not on allowlist (login=${echo.loginPort}, world=${echo.worldPort})`);
      assert.equal(echo.received.length - received, result.got.length, 'only what passed reached the server');
    });
  });
}

// Chromium only (its QUIC, SCTP and TCP on loopback), in the suite's namespace: the
// three paths side by side under the same loss.
const lossSkip = !ENGINES.includes('chromium') ? 'Chromium only'
  : IN_NAMESPACE ? false : 'needs the namespace of scripts/test.d/20-browser';
describe('under loss, in chromium', { timeout: 120_000, skip: lossSkip }, () => {
  const started = [];
  let bridge;
  let echo;
  let page;
  let webrtcPort;
  let webtransportPort;

  before(async () => {
    bridge = await startBridge({ args: ['--webrtc', '127.0.0.1:0', '--webtransport', '127.0.0.1:0'] });
    started.push(() => bridge.stop());
    [, webrtcPort] = await bridge.waitForLog(/webrtc listening on udp:\/\/127\.0\.0\.1:(\d+)/);
    [, webtransportPort] = await bridge.waitForLog(WEBTRANSPORT_LISTENING);
    echo = await startUdpEcho({ host: '127.0.0.1', loginPort: 0, worldPort: 0 });
    started.push(() => echo.close());
    const web = await startWebServer();
    started.push(() => web.close());
    const browser = await launchBrowser('chromium', { webrtc: true, quic: true });
    started.push(() => browser.stop());
    page = await browser.open(`${web.url}fixtures/client.html`);
  }, { timeout: 120_000 });

  after(async () => {
    for (const stop of started.reverse()) await stop();
  }, { timeout: 60_000 });

  it('the session loses datagrams without stalling the rest, as the data channel does; the WebSocket stalls on retransmissions', { timeout: 90_000 }, async (t) => {
    const paths = await page.evaluate(async ([url, loginPort, worldPort]) => {
      window.lossClients = {};
      for (const transport of ['websocket', 'webrtc', 'webtransport']) {
        const client = new window.wsbridge.WsBridgeClient(url);
        await client.connect({ host: '127.0.0.1', loginPort, worldPort, transport });
        window.lossClients[transport] = client;
      }
      return Object.fromEntries(Object.entries(window.lossClients).map(([k, c]) => [k, c.path]));
    }, [bridge.url, echo.loginPort, echo.worldPort]);
    assert.deepEqual(paths, { websocket: 'websocket', webrtc: 'webrtc', webtransport: 'webtransport' });

    const restore = loseOneInTen({ tcpPorts: [bridge.port], udpPorts: [Number(webrtcPort), Number(webtransportPort)] });
    let runs;
    try {
      runs = await page.evaluate(sendNumberedDatagrams, [echo.loginPort, SENT, 10]);
    } finally {
      restore();
    }
    const figures = lossFigures(runs);
    t.diagnostic(`one in ten of the bridge's packets lost: ${JSON.stringify(figures)}`);
    // TCP delivers every datagram and holds back those behind each loss.
    assert.equal(figures.websocket.received, SENT);
    assert.ok(figures.websocket.stalled >= SENT / 20, `WebSocket: ${figures.websocket.stalled} of ${SENT} held back`);
    // The session and the channel lose about one in ten for good, and hold back none of
    // the rest for it (counted right after each loss, as in the data channel's test).
    for (const path of ['webtransport', 'webrtc']) {
      const { received, afterLoss, afterLossStalled } = figures[path];
      assert.ok(received >= SENT * 0.7 && received < SENT, `${path}: ${received} of ${SENT} arrived`);
      assert.ok(afterLoss >= 10, `${path}: only ${afterLoss} datagrams came after a lost one`);
      assert.ok(afterLossStalled * 3 < afterLoss,
        `${path}: held back ${afterLossStalled} of the ${afterLoss} that came after a lost one`);
    }
  });
});
