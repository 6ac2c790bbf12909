// The client package (clients/browser), as installed from its tarball, in headless
// Chromium and Firefox ESR: the same tests in each, through the real bridge binary, to a
// UDP echo server on loopback.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { ENGINES, startAll, unusedTcpPort } from './harness.mjs';

const TEST_TIMEOUT = 30_000;

/** Bytes 0..n-1 of a repeatable pattern, as a plain array (to pass into the page). */
function pattern(n, seed) {
  return Array.from({ length: n }, (_, i) => (i * 31 + seed) & 0xff);
}

for (const engine of ENGINES) {
  describe(`in ${engine}`, () => {
    let env;
    let page;

    before(async () => {
      env = await startAll({ engine });
      page = await env.browser.open(`${env.web.url}fixtures/client.html`);
    }, { timeout: 120_000 });

    after(async () => {
      await env?.stop();
    }, { timeout: 30_000 });

    /** Counts the bridge's log lines that contain `text`. */
    function logCount(text) {
      return env.bridge.stderr().split('\n').filter((line) => line.includes(text)).length;
    }

    describe('handshake', () => {
      it('resolves with the bridge\'s route for announced login and world ports', { timeout: TEST_TIMEOUT }, async () => {
        const { loginPort, worldPort } = env.echo;
        const result = await page.evaluate(async ({ url, loginPort, worldPort }) => {
          const { WsBridgeClient } = window.wsbridge;
          const { within, nextEvent } = window.testing;
          const client = new WsBridgeClient(url);
          const states = [client.state];
          const opened = nextEvent(client, 'open', 5000);
          const connecting = client.connect({ host: '127.0.0.1', loginPort, worldPort });
          states.push(client.state);
          const route = await within(connecting, 5000, 'connect');
          const openEvent = await opened;
          states.push(client.state);
          client.close();
          const closed = await within(client.closed, 5000, 'close');
          states.push(client.state);
          // A copy: WebDriver BiDi sends an object met twice as a reference to the first,
          // which puppeteer hands back as undefined.
          return { route, sameRoute: client.route === route, openRoute: { ...openEvent.route }, states, closed };
        }, { url: env.bridge.url, loginPort, worldPort });

        assert.deepEqual(result.route, { ip: '127.0.0.1', loginPort, worldPort });
        assert.equal(result.sameRoute, true);
        assert.deepEqual(result.openRoute, result.route);
        assert.deepEqual(result.states, ['idle', 'connecting', 'open', 'closed']);
        assert.equal(result.closed.error, null);
      });

      it('lets the bridge derive the world port when none is announced', { timeout: TEST_TIMEOUT }, async () => {
        const { loginPort } = env.echo;
        const routes = await page.evaluate(async ({ url, loginPort }) => {
          const { connectBridge } = window.wsbridge;
          const { within } = window.testing;
          const out = [];
          for (const worldPort of [undefined, null]) {
            const client = await within(connectBridge(url, { host: '127.0.0.1', loginPort, worldPort }), 5000, 'connect');
            out.push(client.route);
            client.close();
            await within(client.closed, 5000, 'close');
          }
          return out;
        }, { url: env.bridge.url, loginPort });

        for (const route of routes) {
          assert.deepEqual(route, { ip: '127.0.0.1', loginPort, worldPort: loginPort + 1 });
        }
      });

      it('rejects with the bridge\'s error text, then sees the bridge\'s Close', { timeout: TEST_TIMEOUT }, async () => {
        const { loginPort, worldPort } = env.echo;
        const cases = [
          {
            target: { host: '127.0.0.1', loginPort, worldPort, version: 2 },
            error: 'unsupported handshake version 2 (server speaks v1)',
          },
          { target: { host: '', loginPort, worldPort }, error: 'handshake host is empty' },
          { target: { host: '127.0.0.1', loginPort: 0, worldPort }, error: 'handshake login_port must be non-zero' },
          {
            target: { host: '127.0.0.1', loginPort, worldPort: loginPort },
            error: `handshake login_port and world_port must differ (got ${loginPort} for both)`,
          },
        ];
        for (const c of cases) {
          const before = logCount(`connection ended: ${c.error}`);
          const result = await page.evaluate(async ({ url, target }) => {
            const { WsBridgeClient } = window.wsbridge;
            const { within, nextEvent, describeError } = window.testing;
            const client = new WsBridgeClient(url);
            const closeEvent = nextEvent(client, 'close', 5000);
            let error = null;
            try {
              await within(client.connect(target), 5000, 'connect');
            } catch (err) {
              error = describeError(err);
            }
            const close = await closeEvent;
            return {
              error,
              close: { code: close.code, reason: close.reason, wasClean: close.wasClean, error: close.error?.message },
              state: client.state,
              route: client.route,
            };
          }, { url: env.bridge.url, target: c.target });

          assert.deepEqual(result.error, {
            name: 'WsBridgeError', code: 'HANDSHAKE_REJECTED', message: c.error, isWsBridgeError: true,
          }, c.error);
          // The bridge follows the failure reply with a Close without status (1005). It drops the
          // TCP connection right after, without waiting for the browser's Close reply, so the
          // browser reports wasClean false now and then: wasClean is not asserted.
          const { wasClean, ...close } = result.close;
          assert.deepEqual(close, { code: 1005, reason: '', error: c.error }, c.error);
          assert.equal(typeof wasClean, 'boolean');
          assert.equal(result.state, 'closed');
          assert.equal(result.route, null);
          await env.bridge.waitForLog(() => logCount(`connection ended: ${c.error}`) > before);
        }
      });

      it('fails with CONNECT_FAILED when nothing listens at the bridge URL', { timeout: TEST_TIMEOUT }, async () => {
        const port = await unusedTcpPort();
        const result = await page.evaluate(async ({ url }) => {
          const { WsBridgeClient } = window.wsbridge;
          const { within, describeError } = window.testing;
          const client = new WsBridgeClient(url);
          let error = null;
          try {
            await within(client.connect({ host: '127.0.0.1', loginPort: 9000 }), 8000, 'connect');
          } catch (err) {
            error = describeError(err);
          }
          const closed = await within(client.closed, 5000, 'closed');
          return { error, closed: { code: closed.code, wasClean: closed.wasClean }, state: client.state };
        }, { url: `ws://127.0.0.1:${port}/` });

        assert.equal(result.error.code, 'CONNECT_FAILED');
        assert.match(result.error.message, /ended before the handshake reply \(code 1006\)/);
        assert.deepEqual(result.closed, { code: 1006, wasClean: false });
        assert.equal(result.state, 'closed');
      });

      it('refuses URLs that are not ws:// or wss:// and bad connect arguments', { timeout: TEST_TIMEOUT }, async () => {
        const result = await page.evaluate(async ({ url }) => {
          const { WsBridgeClient } = window.wsbridge;
          const { thrown, describeError } = window.testing;
          const rejection = async (target) => {
            try {
              await new WsBridgeClient(url).connect(target);
              return null;
            } catch (err) {
              return describeError(err);
            }
          };
          const twice = new WsBridgeClient(url);
          twice.connect({ host: '127.0.0.1', loginPort: 9000 }).catch(() => {});
          let again = null;
          try {
            await twice.connect({ host: '127.0.0.1', loginPort: 9000 });
          } catch (err) {
            again = describeError(err);
          }
          twice.close();
          return {
            http: thrown(() => new WsBridgeClient('http://127.0.0.1:8080/')),
            garbage: thrown(() => new WsBridgeClient('not a url')),
            wss: thrown(() => new WsBridgeClient('wss://example.invalid/')),
            noHost: await rejection({ loginPort: 9000 }),
            bigPort: await rejection({ host: 'h', loginPort: 70000 }),
            badWorld: await rejection({ host: 'h', loginPort: 9000, worldPort: -1 }),
            again,
          };
        }, { url: env.bridge.url });

        assert.equal(result.http.name, 'TypeError');
        assert.match(result.http.message, /must start with ws:\/\/ or wss:\/\//);
        assert.equal(result.garbage.name, 'TypeError');
        assert.equal(result.wss, null, 'a wss:// URL is accepted (no connection is made by the constructor)');
        assert.equal(result.noHost.name, 'TypeError');
        assert.equal(result.bigPort.name, 'RangeError');
        assert.match(result.bigPort.message, /loginPort must be an integer from 0 to 65535, got 70000/);
        assert.equal(result.badWorld.name, 'RangeError');
        assert.equal(result.again.code, 'INVALID_STATE');
      });
    });

    describe('datagrams', () => {
      it('round-trips empty, small and 4096-byte payloads on the login and world ports', { timeout: TEST_TIMEOUT }, async () => {
        const { loginPort, worldPort } = env.echo;
        const receivedBefore = env.echo.received.length;
        const payloads = {
          empty: [],
          small: Array.from(new TextEncoder().encode('hello, server')),
          max: pattern(4096, 7),
        };
        const result = await page.evaluate(async ({ url, loginPort, worldPort, payloads }) => {
          const { WsBridgeClient } = window.wsbridge;
          const { within, nextEvent } = window.testing;
          const client = new WsBridgeClient(url);
          await within(client.connect({ host: '127.0.0.1', loginPort, worldPort }), 5000, 'connect');
          const viaProperty = [];
          client.ondatagram = (event) => viaProperty.push(event.port);
          const cases = [];
          for (const port of [loginPort, worldPort]) {
            for (const [name, bytes] of Object.entries(payloads)) {
              const reply = nextEvent(client, 'datagram', 5000);
              client.send(port, Uint8Array.from(bytes));
              const event = await reply;
              cases.push({
                name,
                to: port,
                from: event.port,
                isUint8Array: event.data instanceof Uint8Array,
                bytes: Array.from(event.data),
              });
            }
          }
          // An ArrayBuffer and a DataView over part of a larger buffer are sent as their bytes.
          const backing = Uint8Array.from([9, 1, 2, 3, 9]).buffer;
          const views = [];
          for (const data of [Uint8Array.from([4, 5, 6]).buffer, new DataView(backing, 1, 3)]) {
            const reply = nextEvent(client, 'datagram', 5000);
            client.send(worldPort, data);
            views.push(Array.from((await reply).data));
          }
          client.close();
          await within(client.closed, 5000, 'close');
          return { cases, views, viaProperty };
        }, { url: env.bridge.url, loginPort, worldPort, payloads });

        assert.equal(result.cases.length, 6);
        for (const c of result.cases) {
          const label = `${c.name} payload to port ${c.to}`;
          assert.equal(c.from, c.to, `${label}: reply's source port`);
          assert.equal(c.isUint8Array, true, label);
          assert.deepEqual(c.bytes, payloads[c.name], `${label}: bytes`);
        }
        assert.deepEqual(result.views, [[4, 5, 6], [1, 2, 3]]);
        assert.deepEqual(result.viaProperty, [
          loginPort, loginPort, loginPort, worldPort, worldPort, worldPort, worldPort, worldPort]);

        // The echo server really saw each datagram, over UDP, with its exact size.
        const seen = env.echo.received.slice(receivedBefore).map((d) => `${d.socket}:${d.bytes}`);
        assert.deepEqual(seen, [
          'login:0', 'login:13', 'login:4096',
          'world:0', 'world:13', 'world:4096',
          'world:3', 'world:3',
        ]);
      });

      it('refuses to send before the handshake has completed', { timeout: TEST_TIMEOUT }, async () => {
        const { loginPort, worldPort } = env.echo;
        const result = await page.evaluate(async ({ url, loginPort, worldPort }) => {
          const { WsBridgeClient } = window.wsbridge;
          const { within, thrown } = window.testing;
          const client = new WsBridgeClient(url);
          const idle = thrown(() => client.send(loginPort, new Uint8Array(1)));
          const connecting = client.connect({ host: '127.0.0.1', loginPort, worldPort });
          const duringHandshake = thrown(() => client.send(loginPort, new Uint8Array(1)));
          await within(connecting, 5000, 'connect');
          const afterHandshake = thrown(() => client.send(loginPort, new Uint8Array(0)));
          client.close();
          await within(client.closed, 5000, 'close');
          const afterClose = thrown(() => client.send(loginPort, new Uint8Array(1)));
          return { idle, duringHandshake, afterHandshake, afterClose };
        }, { url: env.bridge.url, loginPort, worldPort });

        for (const key of ['idle', 'duringHandshake']) {
          assert.equal(result[key].name, 'WsBridgeError', key);
          assert.equal(result[key].code, 'NOT_CONNECTED', key);
          assert.equal(result[key].message, 'cannot send: the bridge handshake has not completed yet', key);
        }
        assert.equal(result.afterHandshake, null);
        assert.equal(result.afterClose.code, 'CLOSED');
        assert.equal(result.afterClose.message, 'cannot send: the bridge connection is closed');
      });

      it('rejects a 4097-byte payload, bad ports and non-byte payloads without sending anything', { timeout: TEST_TIMEOUT }, async () => {
        const { loginPort, worldPort } = env.echo;
        const receivedBefore = env.echo.received.length;
        const result = await page.evaluate(async ({ url, loginPort, worldPort }) => {
          const { WsBridgeClient, MAX_PAYLOAD_BYTES } = window.wsbridge;
          const { within, thrown, nextEvent } = window.testing;
          const client = new WsBridgeClient(url);
          await within(client.connect({ host: '127.0.0.1', loginPort, worldPort }), 5000, 'connect');
          const errors = {
            oversize: thrown(() => client.send(loginPort, new Uint8Array(MAX_PAYLOAD_BYTES + 1))),
            oversizeBuffer: thrown(() => client.send(worldPort, new ArrayBuffer(10_000))),
            negativePort: thrown(() => client.send(-1, new Uint8Array(1))),
            bigPort: thrown(() => client.send(65536, new Uint8Array(1))),
            fractionPort: thrown(() => client.send(1.5, new Uint8Array(1))),
            stringPort: thrown(() => client.send(String(loginPort), new Uint8Array(1))),
            stringPayload: thrown(() => client.send(loginPort, 'hello')),
            arrayPayload: thrown(() => client.send(loginPort, [1, 2, 3])),
            nullPayload: thrown(() => client.send(loginPort, null)),
          };
          // The connection is still up and a full-size datagram still goes through.
          const stateAfter = client.state;
          const reply = nextEvent(client, 'datagram', 5000);
          client.send(loginPort, new Uint8Array(MAX_PAYLOAD_BYTES).fill(0xab));
          const event = await reply;
          client.close();
          await within(client.closed, 5000, 'close');
          return { errors, stateAfter, replyBytes: event.data.byteLength, replyPort: event.port };
        }, { url: env.bridge.url, loginPort, worldPort });

        const { errors } = result;
        assert.equal(errors.oversize.name, 'RangeError');
        assert.equal(errors.oversize.message, 'payload is 4097 bytes; one datagram carries at most 4096 bytes');
        assert.equal(errors.oversizeBuffer.message, 'payload is 10000 bytes; one datagram carries at most 4096 bytes');
        for (const key of ['negativePort', 'bigPort', 'fractionPort', 'stringPort']) {
          assert.equal(errors[key].name, 'RangeError', key);
          assert.match(errors[key].message, /^port must be an integer from 0 to 65535, got /, key);
        }
        for (const key of ['stringPayload', 'arrayPayload', 'nullPayload']) {
          assert.equal(errors[key].name, 'TypeError', key);
          assert.match(errors[key].message, /^payload must be a Uint8Array, an ArrayBuffer or another ArrayBufferView/, key);
        }
        assert.equal(result.stateAfter, 'open');
        assert.equal(result.replyBytes, 4096);
        assert.equal(result.replyPort, loginPort);
        assert.deepEqual(env.echo.received.slice(receivedBefore).map((d) => d.bytes), [4096]);
      });

      it('sees the connection drop after sending to a port off the allowlist', { timeout: TEST_TIMEOUT }, async () => {
        const { loginPort, worldPort } = env.echo;
        const offList = [1, 2, 3].find((p) => p !== loginPort && p !== worldPort);
        const receivedBefore = env.echo.received.length;
        const result = await page.evaluate(async ({ url, loginPort, worldPort, offList }) => {
          const { WsBridgeClient } = window.wsbridge;
          const { within, thrown, nextEvent } = window.testing;
          const client = new WsBridgeClient(url);
          await within(client.connect({ host: '127.0.0.1', loginPort, worldPort }), 5000, 'connect');
          const closing = nextEvent(client, 'close', 5000);
          client.send(offList, new TextEncoder().encode('not for you'));
          const close = await closing;
          return {
            close: { code: close.code, reason: close.reason, wasClean: close.wasClean, error: close.error },
            state: client.state,
            sendAfter: thrown(() => client.send(loginPort, new Uint8Array(1))),
          };
        }, { url: env.bridge.url, loginPort, worldPort, offList });

        // The bridge drops the TCP connection without a Close message.
        assert.deepEqual(result.close, { code: 1006, reason: '', wasClean: false, error: null });
        assert.equal(result.state, 'closed');
        assert.equal(result.sendAfter.code, 'CLOSED');
        await env.bridge.waitForLog(
          `ws frame destination port ${offList} not on allowlist (login=${loginPort}, world=${worldPort})`);
        assert.equal(env.echo.received.length, receivedBefore, 'nothing reached the echo server');
      });

      it('closes cleanly from the client side', { timeout: TEST_TIMEOUT }, async () => {
        const { loginPort, worldPort } = env.echo;
        const before = logCount('] connection closed');
        const result = await page.evaluate(async ({ url, loginPort, worldPort }) => {
          const { WsBridgeClient } = window.wsbridge;
          const { within } = window.testing;
          const client = new WsBridgeClient(url);
          await within(client.connect({ host: '127.0.0.1', loginPort, worldPort }), 5000, 'connect');
          let viaProperty = null;
          client.onclose = (event) => { viaProperty = event.code; };
          client.close();
          const closingState = client.state;
          client.close(); // a second call does nothing
          const closed = await within(client.closed, 5000, 'close');
          return { closingState, closed, state: client.state, viaProperty };
        }, { url: env.bridge.url, loginPort, worldPort });

        assert.equal(result.closingState, 'closing');
        assert.equal(result.state, 'closed');
        // The bridge's WebSocket layer answers the Close before the connection ends.
        assert.deepEqual(result.closed, { code: 1000, reason: '', wasClean: true, error: null });
        assert.equal(result.viaProperty, result.closed.code);
        await env.bridge.waitForLog(() => logCount('] connection closed') > before);
      });
    });
  });
}
