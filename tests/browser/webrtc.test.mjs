// The WebRTC path (--webrtc) in headless Chromium and Firefox ESR: the offer and answer
// over the WebSocket, the bridge's ICE-lite checks and its DTLS server, the data channel,
// and the client package's transports. Chromium's peer connections run on loopback (with
// CHROMIUM_WEBRTC_ARGS); Firefox gathers no loopback candidate, so its bridge binds the
// address the suite's namespace gives it (tests/browser/in-namespace).

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { startUdpEcho } from '../../clients/browser-demo/udp-echo.mjs';
import { ENGINES, launchBrowser, startBridge, startWebServer, webrtcHost } from './harness.mjs';
import { IN_NAMESPACE, SENT, loseOneInTen, lossFigures, sendNumberedDatagrams } from './loss.mjs';

const TEST_TIMEOUT = 30_000;
const WEBRTC_LISTENING = /webrtc listening on udp:\/\/[\d.]+:(\d+)/;

for (const engine of ENGINES) {
  const host = webrtcHost(engine);
  describe(`in ${engine}`, { skip: host ? false : 'Firefox has no address for WebRTC outside the namespace of scripts/test.d/20-browser' }, () => {
    const started = [];
    let bridge;
    let echo;
    let page;
    let clientPage;
    let unreachable; // --webrtc, with a candidate no packet reaches
    let plain;       // no --webrtc

    before(async () => {
      bridge = await startBridge({ args: ['--webrtc', `${host}:0`] });
      started.push(() => bridge.stop());
      await bridge.waitForLog(WEBRTC_LISTENING);
      echo = await startUdpEcho({ host: '127.0.0.1', loginPort: 0, worldPort: 0 });
      started.push(() => echo.close());
      const web = await startWebServer();
      started.push(() => web.close());
      const browser = await launchBrowser(engine, { webrtc: true });
      started.push(() => browser.stop());
      page = await browser.open(`${web.url}fixtures/webrtc.html`);
      clientPage = await browser.open(`${web.url}fixtures/client.html`);
      // 127.0.0.2 is on loopback, but nothing listens there: every check goes unanswered.
      unreachable = await startBridge({ args: ['--webrtc', `${host}:0`, '--webrtc-public-ip', '127.0.0.2'] });
      started.push(() => unreachable.stop());
      plain = await startBridge();
      started.push(() => plain.stop());
    }, { timeout: 120_000 });

    after(async () => {
      for (const stop of started.reverse()) await stop();
    }, { timeout: 60_000 });

    const probe = (options) => page.evaluate(
      ([url, opts]) => window.webrtcProbe(url, opts),
      [bridge.url, { loginPort: echo.loginPort, worldPort: echo.worldPort, ...options }],
    );

    /** A frame as the bridge carries it: the port, big-endian, then the payload. */
    const frame = (port, payload) => [port >> 8, port & 0xff, ...payload];

    describe('WebRTC set-up through the bridge', { timeout: TEST_TIMEOUT }, () => {
      it('answers the offer, and the browser reaches ICE and DTLS connected within 5 s', async () => {
        const seen = await probe({ ms: 5000 });
        assert.equal(seen.hello.ok, true, JSON.stringify(seen.hello));
        assert.ok(seen.reply.webrtc.answer.includes('a=ice-lite'), seen.reply.webrtc.answer);
        assert.ok(seen.ice.includes('connected'), `ICE states: ${seen.ice}`);
        assert.equal(seen.dtls.at(-1), 'connected', `DTLS states: ${seen.dtls}`);
        assert.equal(seen.wsOpen, true, 'the WebSocket stays open beside the peer connection');
        await bridge.waitForLog(/webrtc ICE connected from \S+:\d+/);
        await bridge.waitForLog('webrtc DTLS connected (DTLS 1.2)');
      });

      it('aborts DTLS when the offer announced another certificate', async () => {
        const seen = await probe({ tamper: true, ms: 5000 });
        assert.ok(seen.reply.webrtc.answer, 'the tampered offer is still answered');
        assert.ok(seen.ice.includes('connected'), `ICE states: ${seen.ice}`);
        assert.equal(seen.dtls.at(-1), 'failed', `DTLS states: ${seen.dtls}`);
        assert.equal(seen.wsOpen, true, 'a failed peer connection leaves the WebSocket working');
        await bridge.waitForLog(/webrtc DTLS failed: DTLS peer certificate fingerprint does not match the offer/);
      });
    });

    describe('datagrams over the data channel', { timeout: TEST_TIMEOUT }, () => {
      it('carries datagrams both ways on both ports, byte-exact, and not over the WebSocket', async () => {
        const everyByte = [...Array(256).keys()];
        const datagrams = [
          frame(echo.loginPort, [1, 2, 3]),
          frame(echo.worldPort, everyByte),
          frame(echo.worldPort, Array(4096).fill(0x5a)),
          frame(echo.loginPort, []),
        ];
        const seen = await probe({ datagrams, ms: 5000 });
        assert.equal(seen.channel, 'open', JSON.stringify(seen.dtls));
        const key = (bytes) => bytes.join(',');
        assert.deepEqual(seen.received.map((m) => m.path), datagrams.map(() => 'webrtc'));
        assert.deepEqual(seen.received.map((m) => key(m.bytes)).sort(), datagrams.map(key).sort());
        await bridge.waitForLog('webrtc data channel open');
      });
    });

    /**
     * Connects the client module with `transport`, sends one datagram to each port (after
     * `beforeSend(client)` in the page, when given) and collects the echoes with their paths.
     */
    const exchange = (url, options, beforeSend = '') => clientPage.evaluate(
      async ([bridgeUrl, opts, before]) => {
        const client = new window.wsbridge.WsBridgeClient(bridgeUrl);
        const got = [];
        client.addEventListener('datagram', (e) => got.push({ port: e.port, path: e.path, bytes: [...e.data] }));
        const changes = [];
        client.addEventListener('pathchange', (e) => changes.push(e.path));
        const result = { opened: null, error: null, got, changes };
        try {
          await client.connect(opts);
        } catch (err) {
          result.error = window.testing.describeError(err);
          return result;
        }
        result.opened = client.path;
        result.webrtcError = client.webrtcError;
        if (before) await new Function('client', `return (async () => { ${before} })()`)(client);
        client.send(opts.loginPort, new Uint8Array([1, 2, 3]));
        client.send(opts.worldPort, new Uint8Array([...Array(300).keys()].map((i) => i & 0xff)));
        const deadline = Date.now() + 15_000;
        while (got.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
        result.final = client.path;
        client.close();
        return result;
      },
      [url, { host: '127.0.0.1', loginPort: echo.loginPort, worldPort: echo.worldPort, ...options }, beforeSend],
    );

    const echoesOf = (result) => result.got.map(({ port, bytes }) => `${port}:${bytes.length}`).sort();

    describe('the browser client\'s transport', { timeout: TEST_TIMEOUT }, () => {
      it("'auto' opens the data channel and carries datagrams both ways over it", async () => {
        const result = await exchange(bridge.url, { transport: 'auto' });
        assert.equal(result.error, null);
        assert.equal(result.opened, 'webrtc', result.webrtcError);
        assert.deepEqual(result.got.map((d) => d.path), ['webrtc', 'webrtc']);
        assert.deepEqual(echoesOf(result), [`${echo.loginPort}:3`, `${echo.worldPort}:300`].sort());
        const world = result.got.find((d) => d.port === echo.worldPort);
        assert.deepEqual(world.bytes, [...Array(300).keys()].map((i) => i & 0xff));
      });

      it("'auto' stays on the WebSocket when the channel cannot open, and says why", async () => {
        const started = Date.now();
        const result = await exchange(unreachable.url, { transport: 'auto', webrtcTimeoutMs: 1500 });
        assert.equal(result.error, null);
        assert.equal(result.opened, 'websocket');
        assert.match(result.webrtcError, /did not open within 1500 ms|failed/);
        assert.ok(Date.now() - started < 20_000);
        assert.deepEqual(result.got.map((d) => d.path), ['websocket', 'websocket']);
        assert.equal(result.got.length, 2);
      });

      it("'auto' offers nothing to a bridge without --webrtc, whose connection goes on", async () => {
        const result = await exchange(plain.url, { transport: 'auto' });
        assert.equal(result.error, null);
        assert.equal(result.opened, 'websocket');
        assert.equal(result.webrtcError, 'the bridge offers no WebRTC data channel');
        assert.equal(result.got.length, 2);
        assert.ok(!plain.stderr().includes('not part of the protocol'), plain.stderr());
      });

      it("'webrtc' fails the connection when there is no channel", async () => {
        const result = await exchange(plain.url, { transport: 'webrtc' });
        assert.equal(result.error?.code, 'WEBRTC_FAILED', JSON.stringify(result.error));
        assert.match(result.error.message, /the bridge offers no WebRTC data channel/);
      });

      it('falls back to the WebSocket when the peer connection ends, in the client and in the bridge', async () => {
        const fallback = 'webrtc data channel closed; datagrams go over the WebSocket';
        const before = bridge.stderr().split(fallback).length;
        await clientPage.evaluate(() => { window.bridgeFellBack = false; });
        // The page ends its peer connection, as a browser whose network changed would, then
        // sends once the bridge has logged its own fallback.
        const running = exchange(bridge.url, { transport: 'auto' }, `
          client._dropChannel('closed by the test');
          const deadline = Date.now() + 15_000;
          while (!window.bridgeFellBack && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
        `);
        await bridge.waitForLog((text) => text.split(fallback).length > before, 10_000);
        await clientPage.evaluate(() => { window.bridgeFellBack = true; });
        const result = await running;
        assert.equal(result.opened, 'webrtc');
        assert.deepEqual(result.changes, ['websocket']);
        assert.deepEqual(result.got.map((d) => d.path), ['websocket', 'websocket']);
      });
    });

    // Chromium only: the figures below are Chromium's SCTP and TCP on loopback.
    const lossSkip = engine !== 'chromium' ? 'Chromium only'
      : IN_NAMESPACE ? false : 'needs the namespace of scripts/test.d/20-browser';
    describe('under loss', { timeout: 60_000, skip: lossSkip }, () => {
      it('the data channel loses datagrams without stalling the rest; the WebSocket stalls on retransmissions', async (t) => {
        const [, webrtcPort] = await bridge.waitForLog(WEBRTC_LISTENING);
        // Two clients, one per path, each sending a numbered datagram every 10 ms for 6 s
        // once the loss is on; the echo server answers each, and the page notes when.
        const paths = await clientPage.evaluate(async ([url, loginPort, worldPort]) => {
          window.lossClients = {};
          for (const transport of ['websocket', 'auto']) {
            const client = new window.wsbridge.WsBridgeClient(url);
            await client.connect({ host: '127.0.0.1', loginPort, worldPort, transport });
            window.lossClients[transport] = client;
          }
          return Object.fromEntries(Object.entries(window.lossClients).map(([k, c]) => [k, c.path]));
        }, [bridge.url, echo.loginPort, echo.worldPort]);
        assert.deepEqual(paths, { websocket: 'websocket', auto: 'webrtc' });

        const restore = loseOneInTen({ tcpPorts: [bridge.port], udpPorts: [Number(webrtcPort)] });
        let runs;
        try {
          runs = await clientPage.evaluate(sendNumberedDatagrams, [echo.loginPort, SENT, 10]);
        } finally {
          restore();
        }
        const figures = lossFigures({ websocket: runs.websocket, webrtc: runs.auto });
        t.diagnostic(`one in ten of the bridge's packets lost: ${JSON.stringify(figures)}`);
        // TCP delivers every datagram, and every loss holds back those behind it until its
        // retransmission: on loopback's short timers, about one in ten arrives 5 ms late or more.
        assert.equal(figures.websocket.received, SENT);
        assert.ok(figures.websocket.stalled >= SENT / 20, `WebSocket: ${figures.websocket.stalled} of ${SENT} held back`);
        // The channel loses about one in ten for good, and holds back none of the rest for it.
        // A busy machine holds back some datagrams on either path, a few in a row at a time,
        // wherever they fall, so the count is of those right after a loss: on an ordered
        // stream almost every one of them, here about as few as of all the others.
        const { received, afterLoss, afterLossStalled } = figures.webrtc;
        assert.ok(received >= SENT * 0.7 && received < SENT, `${received} of ${SENT} arrived`);
        assert.ok(afterLoss >= 10, `only ${afterLoss} datagrams came after a lost one`);
        assert.ok(afterLossStalled * 3 < afterLoss,
          `held back on the channel: ${afterLossStalled} of the ${afterLoss} that came after a lost one`);
      });
    });
  });
}
