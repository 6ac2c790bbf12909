// The demo page (clients/browser-demo/) driven through its own UI in Chromium, as a
// person would: fill the fields, pick the transport, click Connect, click Send, wait for
// the reply rows. The page loads the client package as installed from its tarball. Takes
// the screenshot used in the docs, with the WebRTC data channel open.
//
// The screenshot goes to a temporary folder; with UPDATE_SCREENSHOTS=1 it replaces
// docs/images/browser-demo.png.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { REPO_ROOT, startAll } from './harness.mjs';

const TEST_TIMEOUT = 30_000;
const UI_TIMEOUT = 15_000;  // a loaded machine's page may be slow to change

let env;
let shotDir;

before(async () => {
  // The bridge also offers the data channel; the page picks the transport.
  env = await startAll({ engine: 'chromium', bridgeArgs: ['--webrtc', '127.0.0.1:0'], webrtc: true });
  shotDir = await mkdtemp(path.join(os.tmpdir(), 'wsbridge-demo-shot-'));
}, { timeout: 90_000 });

after(async () => {
  try {
    await env?.stop();
  } finally {
    if (shotDir) await rm(shotDir, { recursive: true, force: true });
  }
}, { timeout: 30_000 });

async function openDemo() {
  const page = await env.context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  await page.goto(env.web.url);
  await page.waitForSelector('html[data-ready="true"]', { state: 'attached', timeout: UI_TIMEOUT });
  return { page, problems };
}

async function fillConnection(page, { login, world, transport = 'websocket' }) {
  await page.getByLabel('Bridge URL').fill(env.bridge.url);
  await page.getByLabel('Server host').fill('127.0.0.1');
  await page.getByLabel('Login port').fill(String(login));
  await page.getByLabel(/World port/).fill(world === undefined ? '' : String(world));
  await page.getByLabel('Transport').selectOption(transport);
}

/** Sends one datagram through the UI and waits for the `n`-th received row. */
async function sendAndAwaitReply(page, { target, format, payload, n }) {
  await page.locator(`label:has(input[name="target"][value="${target}"])`).click();
  await page.locator(`label:has(input[name="format"][value="${format}"])`).click();
  await page.getByRole('textbox', { name: /^Payload/ }).fill(payload);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  const row = page.locator('#log li.received').nth(n - 1);
  await row.waitFor({ state: 'visible', timeout: UI_TIMEOUT });
  return row;
}

describe('demo page', () => {
  // The screenshot shows the data channel open.
  const transports = [
    { transport: 'websocket', path: 'WebSocket', screenshot: false },
    { transport: 'auto', path: 'WebRTC data channel', screenshot: true },
  ];
  for (const { transport, path: shownPath, screenshot } of transports) {
    it(`connects (transport ${transport}), round-trips text and hex datagrams on both ports, and shows RTTs`, { timeout: TEST_TIMEOUT }, async (t) => {
      const { loginPort, worldPort } = env.echo;
      const { page, problems } = await openDemo();
      try {
        await fillConnection(page, { login: loginPort, world: worldPort, transport });
        await page.getByRole('button', { name: 'Connect', exact: true }).click();
        await page.waitForSelector('#status[data-state="open"]', { timeout: UI_TIMEOUT });
        assert.equal(await page.locator('#status-text').textContent(), 'Connected · 127.0.0.1');
        assert.equal(await page.locator('#route-login').textContent(), String(loginPort));
        assert.equal(await page.locator('#route-world').textContent(), String(worldPort));
        assert.equal(await page.locator('#route-path').textContent(), shownPath);

        const first = await sendAndAwaitReply(page, { target: 'login', format: 'text', payload: 'hello from the browser', n: 1 });
        assert.equal(await first.getAttribute('data-port'), String(loginPort));
        assert.equal(await first.locator('.text').textContent(), '“hello from the browser”');
        assert.equal(await first.locator('.bytes').textContent(), '22');
        assert.match(await first.locator('.rtt').textContent(), /^\d+(\.\d+)? (ms|s)$/);

        const second = await sendAndAwaitReply(page, { target: 'world', format: 'hex', payload: 'de ad be ef 00 01 02 03', n: 2 });
        assert.equal(await second.getAttribute('data-port'), String(worldPort));
        assert.equal(await second.locator('.hex').textContent(), 'de ad be ef 00 01 02 03');
        assert.equal(await second.locator('.bytes').textContent(), '8');

        const third = await sendAndAwaitReply(page, { target: 'login', format: 'text', payload: '{"op":"ping","seq":3}', n: 3 });
        assert.equal(await third.getAttribute('data-port'), String(loginPort));

        assert.equal(await page.locator('#stat-sent').textContent(), '3');
        assert.equal(await page.locator('#stat-received').textContent(), '3');
        assert.match(await page.locator('#stat-avg').textContent(), /ms|s$/);
        assert.equal(await page.locator('#log li.sent').count(), 3);
        assert.deepEqual(problems, []);

        // Still on the path it opened with: nothing fell back.
        assert.equal(await page.locator('#route-path').textContent(), shownPath);

        if (screenshot) {
          await page.getByRole('textbox', { name: /^Payload/ }).blur();
          await page.evaluate(() => window.scrollTo(0, 0));
          const shot = path.join(shotDir, 'browser-demo.png');
          await page.screenshot({ path: shot, fullPage: true, timeout: UI_TIMEOUT });
          const png = await readFile(shot);
          assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
          if (process.env.UPDATE_SCREENSHOTS === '1') {
            const dest = path.join(REPO_ROOT, 'docs', 'images', 'browser-demo.png');
            await mkdir(path.dirname(dest), { recursive: true });
            await page.screenshot({ path: dest, fullPage: true, timeout: UI_TIMEOUT });
            t.diagnostic(`screenshot written to ${path.relative(REPO_ROOT, dest)}`);
          }
        }

        await page.getByRole('button', { name: 'Disconnect' }).click();
        await page.waitForSelector('#status[data-state="idle"]', { timeout: UI_TIMEOUT });
        assert.equal(await page.getByRole('button', { name: 'Send', exact: true }).isDisabled(), true);
      } finally {
        await page.close();
      }
    });
  }

  it('shows the bridge\'s error text when it refuses the handshake', { timeout: TEST_TIMEOUT }, async () => {
    const { loginPort } = env.echo;
    const { page } = await openDemo();
    try {
      await fillConnection(page, { login: loginPort, world: loginPort });
      await page.getByRole('button', { name: 'Connect', exact: true }).click();
      const expected = `handshake login_port and world_port must differ (got ${loginPort} for both)`;
      const alert = page.locator('#connect-error');
      await alert.waitFor({ state: 'visible', timeout: UI_TIMEOUT });
      assert.equal(await alert.textContent(), expected);
      await page.waitForSelector('#status[data-state="error"]', { timeout: UI_TIMEOUT });
      assert.equal(await page.locator('#status-text').textContent(), 'Handshake refused');
      const errorRow = page.locator('#log li.error').first();
      assert.equal(await errorRow.locator('.payload').textContent(), `bridge refused the handshake: ${expected}`);
      // The form is usable again once the bridge has closed the connection.
      await page.waitForFunction(() => !document.getElementById('connect').disabled, null, { timeout: UI_TIMEOUT });
    } finally {
      await page.close();
    }
  });

  it('shows the client\'s error for a payload over 4096 bytes and stays connected', { timeout: TEST_TIMEOUT }, async () => {
    const { loginPort, worldPort } = env.echo;
    const { page } = await openDemo();
    try {
      await fillConnection(page, { login: loginPort, world: worldPort });
      await page.getByRole('button', { name: 'Connect', exact: true }).click();
      await page.waitForSelector('#status[data-state="open"]', { timeout: UI_TIMEOUT });
      await page.getByRole('textbox', { name: /^Payload/ }).fill('x'.repeat(4097));
      assert.equal(await page.locator('#payload-size').textContent(), '4097 bytes (max 4096)');
      await page.getByRole('button', { name: 'Send', exact: true }).click();
      const alert = page.locator('#send-error');
      await alert.waitFor({ state: 'visible', timeout: UI_TIMEOUT });
      assert.equal(await alert.textContent(), 'payload is 4097 bytes; one datagram carries at most 4096 bytes');
      assert.equal(await page.locator('#status').getAttribute('data-state'), 'open');

      await page.getByRole('textbox', { name: /^Payload/ }).fill('x'.repeat(4096));
      await page.getByRole('button', { name: 'Send', exact: true }).click();
      const row = page.locator('#log li.received').first();
      await row.waitFor({ state: 'visible', timeout: UI_TIMEOUT });
      assert.equal(await row.locator('.bytes').textContent(), '4096');
    } finally {
      await page.close();
    }
  });
});
