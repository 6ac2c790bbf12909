// The WebRTC path's set-up (--webrtc) in headless Chromium: the offer and answer over
// the WebSocket, the bridge's ICE-lite checks and its DTLS server. Chromium gathers
// loopback candidates only with the two flags below.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startStaticServer } from '../../clients/browser/serve.mjs';
import { startUdpEcho } from '../../clients/browser/tools/udp-echo.mjs';
import { HERE, launchChromium, startBridge } from './harness.mjs';

const TEST_TIMEOUT = 30_000;
const WEBRTC_FLAGS = ['--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream'];
const WEBRTC_LISTENING = /webrtc listening on udp:\/\/127\.0\.0\.1:(\d+)/;

const started = [];
let bridge;
let echo;
let page;

before(async () => {
  bridge = await startBridge({ args: ['--webrtc', '127.0.0.1:0'] });
  started.push(() => bridge.stop());
  await bridge.waitForLog(WEBRTC_LISTENING);
  echo = await startUdpEcho({ host: '127.0.0.1', loginPort: 0, worldPort: 0 });
  started.push(() => echo.close());
  const web = await startStaticServer({ host: '127.0.0.1', port: 0, mounts: { '/fixtures/': path.join(HERE, 'fixtures') } });
  started.push(() => web.close());
  const browser = await launchChromium({ extraArgs: WEBRTC_FLAGS });
  started.push(() => browser.stop());
  page = await browser.context.newPage();
  await page.goto(`${web.url}fixtures/webrtc.html`);
  await page.waitForSelector('html[data-ready="true"]');
});

after(async () => {
  for (const stop of started.reverse()) await stop();
});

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
