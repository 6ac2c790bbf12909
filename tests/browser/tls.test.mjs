// The client module on an https:// page reaching the bridge over wss:// (--tls-cert,
// --tls-key), in headless Chromium. The certificate is made for this run by a test
// authority; Chromium is told to accept its public key and nothing else.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startUdpEcho } from '../../clients/browser-demo/udp-echo.mjs';
import { launchChromium, startBridge, startWebServer } from './harness.mjs';

const TEST_TIMEOUT = 30_000;

/** A test authority and a server pair for 127.0.0.1 it signs, in `dir`. */
function makeServerPair(dir) {
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=wsbridge-browser-test-ca', '-keyout', file('ca.key'), '-out', file('ca.pem'));
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', '/CN=127.0.0.1', '-keyout', file('server.key'), '-out', file('server.csr'));
  writeFileSync(file('server.ext'), 'subjectAltName=IP:127.0.0.1\n');
  openssl('x509', '-req', '-days', '2', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-extfile', file('server.ext'), '-out', file('server.pem'));
  return { cert: file('server.pem'), key: file('server.key') };
}

/** What --ignore-certificate-errors-spki-list takes: base64 of SHA-256 over the SPKI. */
function spkiHash(certPem) {
  const spki = new X509Certificate(certPem).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(spki).digest('base64');
}

const started = [];
let dir;
let bridge;
let echo;
let page;
let pageUrl;

before(async () => {
  dir = await mkdtemp(path.join(os.tmpdir(), 'wsbridge-tls-'));
  const pair = makeServerPair(dir);
  const certPem = readFileSync(pair.cert, 'utf8');
  bridge = await startBridge({ args: ['--tls-cert', pair.cert, '--tls-key', pair.key] });
  started.push(() => bridge.stop());
  echo = await startUdpEcho({ host: '127.0.0.1', loginPort: 0, worldPort: 0 });
  started.push(() => echo.close());
  const web = await startWebServer({ tls: { cert: certPem, key: readFileSync(pair.key, 'utf8') } });
  started.push(() => web.close());
  const chromium = await launchChromium({ extraArgs: [`--ignore-certificate-errors-spki-list=${spkiHash(certPem)}`] });
  started.push(() => chromium.stop());
  page = await chromium.context.newPage();
  pageUrl = `${web.url}fixtures/client.html`;
  await page.goto(pageUrl);
  await page.waitForSelector('html[data-ready="true"]', { state: 'attached', timeout: 10_000 });
}, { timeout: 90_000 });

after(async () => {
  for (const stop of started.reverse()) await stop().catch(() => {});
  if (dir) await rm(dir, { recursive: true, force: true });
}, { timeout: 30_000 });

describe('wss:// from an https:// page', () => {
  it('relays datagrams both ways on the login and world ports', { timeout: TEST_TIMEOUT }, async () => {
    assert.match(pageUrl, /^https:\/\/127\.0\.0\.1:\d+\//);
    assert.match(bridge.url, /^wss:\/\/127\.0\.0\.1:\d+\/$/);
    const { loginPort, worldPort } = echo;
    const result = await page.evaluate(async ({ url, loginPort, worldPort }) => {
      const { WsBridgeClient } = window.wsbridge;
      const { within, nextEvent } = window.testing;
      const client = new WsBridgeClient(url);
      const route = await within(client.connect({ host: '127.0.0.1', loginPort, worldPort }), 5000, 'connect');
      const echoes = [];
      for (const port of [loginPort, worldPort]) {
        const reply = nextEvent(client, 'datagram', 5000);
        client.send(port, Uint8Array.from([port & 0xff, 1, 2, 3]));
        const event = await reply;
        echoes.push({ port: event.port, bytes: Array.from(event.data) });
      }
      client.close();
      await within(client.closed, 5000, 'close');
      return { secure: window.isSecureContext, origin: location.origin, route, echoes };
    }, { url: bridge.url, loginPort, worldPort });

    assert.equal(result.secure, true);
    assert.match(result.origin, /^https:/);
    assert.deepEqual(result.route, { ip: '127.0.0.1', loginPort, worldPort });
    assert.deepEqual(result.echoes, [
      { port: loginPort, bytes: [loginPort & 0xff, 1, 2, 3] },
      { port: worldPort, bytes: [worldPort & 0xff, 1, 2, 3] },
    ]);
    await bridge.waitForLog(/\] connection closed/, 15_000);
  });
});
