// Shared set-up for the browser tests: the real bridge binary on 127.0.0.1:0, a UDP
// echo server (login and world sockets), the demo's static server with the installed
// client package at /client/, and a headless browser: Chromium driven by playwright-core,
// or Firefox ESR driven by puppeteer-core over WebDriver BiDi (Playwright cannot drive
// Debian's Firefox). Every wait here has a deadline, and everything started is stopped
// again by stop().

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import puppeteer from 'puppeteer-core';

import { startStaticServer } from '../../clients/browser-demo/serve.mjs';
import { startUdpEcho } from '../../clients/browser-demo/udp-echo.mjs';
import { clientPackage } from './client-package.mjs';

export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(HERE, '..', '..');
export const BRIDGE_BIN = process.env.QUILLMERE_WSBRIDGE_BIN
  ?? path.join(REPO_ROOT, 'build', 'apps', 'quillmere-wsbridge', 'quillmere-wsbridge');
export const CHROMIUM_BIN = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
export const FIREFOX_BIN = process.env.FIREFOX_PATH ?? '/usr/bin/firefox-esr';

/** The engines the client's tests run in: WSBRIDGE_BROWSERS (comma-separated) or both. */
export const ENGINES = (process.env.WSBRIDGE_BROWSERS || 'chromium,firefox').split(',').map((e) => e.trim());
for (const engine of ENGINES) {
  if (engine !== 'chromium' && engine !== 'firefox') throw new Error(`WSBRIDGE_BROWSERS: unknown engine ${engine}`);
}

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-dev-shm-usage',
];

/** Chromium gathers loopback candidates for a peer connection only with these. */
export const CHROMIUM_WEBRTC_ARGS = ['--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream'];

// Firefox's preferences on top of puppeteer's own, which turn off updates, telemetry,
// safe browsing and the first-run pages. Remote Settings still looks its server's name up
// at start-up: Firefox honours another server only with MOZ_REMOTE_SETTINGS_DEVTOOLS=1 in
// its environment (launchFirefox sets it), so point it at a loopback port where nothing
// listens. With that, Firefox resolves no name during the suite.
export const FIREFOX_PREFS = {
  'services.settings.server': 'http://127.0.0.1:9/v1',
};

// Firefox gathers WebRTC candidates on its default route's address only, never on
// loopback: scripts/test.d/20-browser gives the suite's namespace a veth with this address
// and a default route through it. Chromium's peer connections stay on loopback.
const NAMESPACE_ADDRESS = process.env.WSBRIDGE_NAMESPACE_ADDRESS || null;

/**
 * The address a bridge's --webrtc binds for `engine`'s peer connections, or null when the
 * engine cannot reach one here (Firefox outside the suite's namespace).
 */
export function webrtcHost(engine) {
  return engine === 'firefox' ? NAMESPACE_ADDRESS : '127.0.0.1';
}

/** Rejects with `message` when `promise` has not settled within `ms`. */
export function withTimeout(promise, ms, message) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${message}`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const LISTENING = /listening on (wss?):\/\/127\.0\.0\.1:(\d+) {2}\(per-connection routing; default world-port offset = [-+]\d+\)/;
// Start failures that mean the binary is being rebuilt: gone for a moment, or still being
// written by the linker.
const REBUILDING = new Set(['ENOENT', 'ETXTBSY']);

/**
 * Starts the bridge on 127.0.0.1:0 and resolves once it has logged its listening line.
 * Resolves with { url, port, stderr(), waitForLog(text, ms), stop() }. While the binary is
 * being rebuilt the start is tried again, for up to 30 s; any other failure rejects at once.
 */
export async function startBridge({ args = [], timeoutMs = 10_000 } = {}) {
  const retryUntil = Date.now() + 30_000;
  for (;;) {
    const bridge = spawnBridge(args);
    try {
      const [, scheme, port] = await bridge.waitForLog(LISTENING, timeoutMs);
      const { stderr, waitForLog, stop } = bridge;
      return { url: `${scheme}://127.0.0.1:${port}/`, port: Number(port), stderr, waitForLog, stop };
    } catch (err) {
      await bridge.stop();
      const code = bridge.startError()?.code;
      if (!REBUILDING.has(code)) throw err;
      if (Date.now() > retryUntil) {
        throw new Error(`bridge binary at ${BRIDGE_BIN} could not be started (${code}): build the project first (scripts/build)`);
      }
      await sleep(200);
    }
  }
}

/** Spawns the bridge and collects its log; startBridge() waits for its listening line. */
function spawnBridge(args) {
  const child = spawn(BRIDGE_BIN, ['--listen', '127.0.0.1:0', ...args], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, QUILLMERE_LOG: 'info', QUILLMERE_LOG_STYLE: 'never' },
  });
  let stderr = '';
  const watchers = new Set();
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
    for (const w of watchers) w();
  });
  let exited = null;
  const exitPromise = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      exited = { code, signal };
      for (const w of watchers) w();
      resolve(exited);
    });
  });
  child.on('error', (err) => {
    exited = { code: null, signal: null, error: err };
    for (const w of watchers) w();
  });

  const killOnExit = () => child.kill('SIGKILL');
  process.once('exit', killOnExit);

  /**
   * Resolves with the first match of `pattern` in the bridge's log: a string, a RegExp, or
   * a function of the whole log text returning a truthy value.
   */
  const waitForLog = (pattern, ms = 15_000) => new Promise((resolve, reject) => {
    const check = () => {
      let match;
      if (typeof pattern === 'string') match = stderr.includes(pattern) ? [pattern] : null;
      else if (typeof pattern === 'function') match = pattern(stderr) || null;
      else match = stderr.match(pattern);
      if (match) {
        done();
        resolve(match);
      } else if (exited) {
        done();
        reject(new Error(`bridge exited (${JSON.stringify(exited)}) before logging ${pattern}; its log:\n${stderr}`));
      }
    };
    const timer = setTimeout(() => {
      done();
      reject(new Error(`bridge did not log ${pattern} within ${ms} ms; its log:\n${stderr}`));
    }, ms);
    const done = () => {
      clearTimeout(timer);
      watchers.delete(check);
    };
    watchers.add(check);
    check();
  });

  const stop = async () => {
    process.removeListener('exit', killOnExit);
    if (exited) return exited;
    child.kill('SIGTERM');
    try {
      return await withTimeout(exitPromise, 5_000, 'bridge exit after SIGTERM');
    } catch {
      child.kill('SIGKILL');
      return withTimeout(exitPromise, 5_000, 'bridge exit after SIGKILL');
    }
  };

  return { stderr: () => stderr, startError: () => exited?.error, waitForLog, stop };
}

/**
 * Launches headless Chromium with a fresh profile, and `extraArgs` after the usual ones;
 * with `quic`, without --disable-quic (WebTransport runs over QUIC). Resolves with
 * { context, stop() }.
 */
export async function launchChromium({ extraArgs = [], quic = false } = {}) {
  if (!existsSync(CHROMIUM_BIN)) {
    throw new Error(`Chromium not found at ${CHROMIUM_BIN}: install Debian's chromium package (scripts/setup test chromium)`);
  }
  const profile = await mkdtemp(path.join(os.tmpdir(), 'wsbridge-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_BIN,
    headless: true,
    args: [...CHROMIUM_ARGS.filter((arg) => !(quic && arg === '--disable-quic')), ...extraArgs],
    timeout: 30_000,
    viewport: { width: 1280, height: 800 },
    deviceScaleFactor: 1,
    colorScheme: 'light',
    handleSIGINT: true,
    handleSIGTERM: true,
  });
  browser.setDefaultTimeout(10_000);
  browser.setDefaultNavigationTimeout(15_000);
  return {
    context: browser,
    async stop() {
      try {
        await withTimeout(browser.close(), 10_000, 'closing Chromium');
      } finally {
        await rm(profile, { recursive: true, force: true });
      }
    },
  };
}

/** Launches headless Firefox ESR with a fresh profile; resolves with { browser, stop() }. */
export async function launchFirefox() {
  if (!existsSync(FIREFOX_BIN)) {
    throw new Error(`Firefox not found at ${FIREFOX_BIN}: install Debian's firefox-esr package (scripts/setup test firefox-esr)`);
  }
  // Firefox takes 5 to 20 s to start on a loaded machine.
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX_BIN,
    headless: true,
    extraPrefsFirefox: FIREFOX_PREFS,
    env: { ...process.env, MOZ_REMOTE_SETTINGS_DEVTOOLS: '1' },
    timeout: 60_000,
    protocolTimeout: 30_000,
  });
  return {
    browser,
    stop: async () => {
      try {
        await withTimeout(browser.close(), 15_000, 'closing Firefox');
      } catch (err) {
        browser.process()?.kill('SIGKILL');
        throw err;
      }
    },
  };
}

/**
 * Launches `engine` ('chromium' or 'firefox'); with `webrtc`, Chromium also gets the flags
 * its peer connections on loopback need, and with `quic` it may speak QUIC (WebTransport). Resolves with { engine, context, open(url), stop() }
 * (context: Playwright's, Chromium only): open() loads a page and waits for it to set
 * html[data-ready="true"]. Both engines' pages
 * take goto(url), evaluate(fn, arg) and close() alike, and that is all the shared tests use.
 */
export async function launchBrowser(engine, { webrtc = false, quic = false, extraArgs = [] } = {}) {
  let newPage;
  let stop;
  let context = null;
  if (engine === 'chromium') {
    const launched = await launchChromium({ extraArgs: [...(webrtc ? CHROMIUM_WEBRTC_ARGS : []), ...extraArgs], quic });
    ({ context, stop } = launched);
    newPage = () => context.newPage();
  } else {
    const launched = await launchFirefox();
    newPage = async () => {
      const page = await launched.browser.newPage();
      page.setDefaultTimeout(10_000);
      page.setDefaultNavigationTimeout(15_000);
      return page;
    };
    stop = launched.stop;
  }
  return {
    engine,
    context,
    async open(url) {
      const page = await newPage();
      await page.goto(url);
      await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
      return page;
    },
    stop,
  };
}

/** Resolves with a port on 127.0.0.1 that nothing listens on (it was bound and released). */
export function unusedTcpPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/**
 * Starts the demo's static server with the installed client package at /client/ and
 * `mounts` (URL prefix to folder) besides; `tls` as startStaticServer takes it.
 */
export function startWebServer({ mounts = {}, tls = null } = {}) {
  return startStaticServer({
    host: '127.0.0.1',
    port: 0,
    clientDir: clientPackage().packageDir,
    mounts: { '/fixtures/': path.join(HERE, 'fixtures'), ...mounts },
    tls,
  });
}

/**
 * Starts everything a test file needs, in `engine`. Resolves with
 * { bridge, echo, web, browser, context, stop() } where web.url serves the demo page,
 * web.url + 'client/' the installed client package and web.url + 'fixtures/'
 * tests/browser/fixtures/; `browser` is launchBrowser's, and `context` Playwright's
 * browser context (Chromium only).
 */
export async function startAll({ engine = 'chromium', bridgeArgs = [], webrtc = false } = {}) {
  const started = [];
  const stop = async () => {
    const errors = [];
    for (const s of started.reverse()) {
      try {
        await s();
      } catch (err) {
        errors.push(err);
      }
    }
    if (errors.length) throw errors[0];
  };
  try {
    const bridge = await startBridge({ args: bridgeArgs });
    started.push(() => bridge.stop());
    const echo = await startUdpEcho({ host: '127.0.0.1', loginPort: 0, worldPort: 0 });
    started.push(() => echo.close());
    const web = await startWebServer();
    started.push(() => web.close());
    const browser = await launchBrowser(engine, { webrtc });
    started.push(() => browser.stop());
    return { bridge, echo, web, browser, context: browser.context, stop };
  } catch (err) {
    await stop().catch(() => {});
    throw err;
  }
}
