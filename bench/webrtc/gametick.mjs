#!/usr/bin/env node
// The game-tick load from a headless Chromium page through the real bridge to a UDP
// echo server on loopback, once over the WebSocket and once over the WebRTC data channel
// (--webrtc): the bridge's CPU per relayed datagram, the echoes' round trips, and loss.
//
//   node bench/webrtc/gametick.mjs [--bridge PATH] [--players 50] [--seconds 20] [--reps 2]
//                                  [--paths websocket,webrtc]
//
// The figures are the bridge's own (utime + stime from /proc over the timed phase);
// the page, Chromium and the echo server share the same cores. A run in which the page
// fell behind its schedule (a tick more than one period late) says so.

import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import { existsSync, readFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';

import { startStaticServer } from '../../clients/browser-demo/serve.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..');
const { values: options } = parseArgs({
  options: {
    bridge: { type: 'string', default: path.join(ROOT, 'bench', 'build', 'apps', 'quillmere-wsbridge', 'quillmere-wsbridge') },
    players: { type: 'string', default: '50' },
    seconds: { type: 'string', default: '20' },
    reps: { type: 'string', default: '2' },
    hz: { type: 'string', default: '30' },
    paths: { type: 'string', default: 'websocket,webrtc' },
  },
});
const players = Number(options.players);
const seconds = Number(options.seconds);
const hz = Number(options.hz);
const TICKS_PER_SECOND = os.sysconf?.('SC_CLK_TCK') ?? 100;

function udpEcho() {
  const sockets = ['login', 'world'].map(() => dgram.createSocket('udp4'));
  for (const socket of sockets) socket.on('message', (message, from) => socket.send(message, from.port, from.address));
  return Promise.all(sockets.map((s) => new Promise((resolve) => s.bind(0, '127.0.0.1', resolve))))
    .then(() => ({ ports: sockets.map((s) => s.address().port), close: () => sockets.forEach((s) => s.close()) }));
}

function startBridge() {
  const child = spawn(options.bridge, ['--listen', '127.0.0.1:0', '--webrtc', '127.0.0.1:0'], {
    stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, QUILLMERE_LOG: 'warn,quillmere_wsbridge::bridge=info' },
  });
  let log = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the bridge did not start: ${log}`)), 10_000);
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const listening = log.match(/listening on ws:\/\/127\.0\.0\.1:(\d+)/);
      if (listening) {
        clearTimeout(timer);
        child.stderr.removeAllListeners('data');
        child.stderr.resume();
        resolve({ url: `ws://127.0.0.1:${listening[1]}/`, pid: child.pid, stop: () => child.kill('SIGTERM') });
      }
    });
    child.on('exit', (code) => reject(new Error(`the bridge exited (${code}): ${log}`)));
  });
}

// The bridge's CPU so far, in seconds.
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND;
}

async function main() {
  if (!existsSync(options.bridge)) throw new Error(`no bridge at ${options.bridge}: build it (bench/run builds bench/build)`);
  const echo = await udpEcho();
  const web = await startStaticServer({ host: '127.0.0.1', port: 0, mounts: { '/bench/': HERE } });
  const profile = await mkdtemp(path.join(os.tmpdir(), 'wsbridge-bench-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream',
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding'],
  });
  const results = [];
  try {
    const page = await browser.newPage();
    await page.goto(`${web.url}bench/page.html`);
    await page.waitForSelector('html[data-ready="true"]');
    for (let rep = 0; rep < Number(options.reps); rep++) {
      const transports = options.paths.split(',').map((p) => (p === 'webrtc' ? 'auto' : p));
      for (const transport of transports) {
        const bridge = await startBridge();
        try {
          const before = { cpu: cpuSeconds(bridge.pid), at: Date.now() };
          const run = await page.evaluate((args) => window.tick(args), {
            url: bridge.url, loginPort: echo.ports[0], worldPort: echo.ports[1], transport, players, hz, seconds,
          });
          const cpu = cpuSeconds(bridge.pid) - before.cpu;
          // Each echo is two relayed datagrams: to the server and back.
          const relayed = run.sent + run.received;
          results.push({
            path: transport === 'auto' ? 'webrtc' : 'websocket', ...run,
            bridgeCpuSeconds: cpu, microsPerDatagram: (cpu * 1e6) / relayed,
          });
          const r = results.at(-1);
          console.log(`${r.path.padEnd(9)} ${r.players} players (${r.onChannel} on the channel): ` +
            `${(r.microsPerDatagram).toFixed(1)} µs bridge CPU per relayed datagram, ` +
            `lost ${r.sent - r.received} of ${r.sent}, rtt p50 ${r.p50.toFixed(2)} p99 ${r.p99.toFixed(2)} p99.9 ${r.p999.toFixed(2)} ms` +
            `${r.late ? `, ${r.late} ticks late: not a result` : ''}`);
        } finally {
          bridge.stop();
        }
      }
    }
  } finally {
    await browser.close();
    await rm(profile, { recursive: true, force: true });
    await web.close();
    echo.close();
  }
  console.log(JSON.stringify(results));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
