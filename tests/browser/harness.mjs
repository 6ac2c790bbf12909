// Shared set-up for the browser tests: the real bridge binary on 127.0.0.1:0, a UDP
// echo server (login and world sockets), the static server for clients/browser/, and
// headless Chromium driven by playwright-core. Every wait here has a deadline, and
// everything started is stopped again by stop().

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { startStaticServer } from '../../clients/browser/serve.mjs';
import { startUdpEcho } from '../../clients/browser/tools/udp-echo.mjs';

export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(HERE, '..', '..');
export const BRIDGE_BIN = process.env.QUILLMERE_WSBRIDGE_BIN
  ?? path.join(REPO_ROOT, 'build', 'apps', 'quillmere-wsbridge', 'quillmere-wsbridge');
export const CHROMIUM_BIN = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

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
  const waitForLog = (pattern, ms = 5_000) => new Promise((resolve, reject) => {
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
 * resolves with { context, stop() }.
 */
export async function launchChromium({ extraArgs = [] } = {}) {
  if (!existsSync(CHROMIUM_BIN)) {
    throw new Error(`Chromium not found at ${CHROMIUM_BIN}: install Debian's chromium package (scripts/setup test chromium)`);
  }
  const profile = await mkdtemp(path.join(os.tmpdir(), 'wsbridge-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_BIN,
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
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
 * Starts everything a test file needs. Resolves with
 * { bridge, echo, web, chromium, stop() } where web.url serves clients/browser/ and
 * web.url + 'fixtures/' serves tests/browser/fixtures/.
 */
export async function startAll() {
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
    const bridge = await startBridge();
    started.push(() => bridge.stop());
    const echo = await startUdpEcho({ host: '127.0.0.1', loginPort: 0, worldPort: 0 });
    started.push(() => echo.close());
    const web = await startStaticServer({
      host: '127.0.0.1',
      port: 0,
      mounts: { '/fixtures/': path.join(HERE, 'fixtures') },
    });
    started.push(() => web.close());
    const browser = await launchChromium();
    started.push(() => browser.stop());
    return { bridge, echo, web, context: browser.context, stop };
  } catch (err) {
    await stop().catch(() => {});
    throw err;
  }
}
