// The WebRTC data channel across two bridge instances behind the shipped HAProxy
// configuration (deploy/haproxy/quillmere-wsbridge.cfg, run by deploy/test/haproxy_run.py
// with a test certificate), in headless Chromium. The WebSocket goes through the
// balancer; each instance has a --webrtc port of its own, and a channel's UDP goes
// straight to the port the answer names. Several clients with transport 'auto' land on
// both instances; each one's channel must open to the instance that holds its WebSocket,
// also after a reconnect that lands on the other instance.
//
// Which instance carried a datagram: the echo server below puts the sender's port (the
// connection's own UDP socket) in front of each reply, and each instance's log says
// which connection bound that port ("[label] udp socket bound to ..."), which candidate
// it answered that connection's offer with, and whether its channel opened. Each
// instance's metrics say how many datagrams it relayed each way, and how many of them
// over the data channel: all of them.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import dgram from 'node:dgram';
import { readFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { REPO_ROOT, launchChromium, startBridge, startWebServer, withTimeout } from './harness.mjs';

const CLIENTS = 4;
const WEBRTC_FLAGS = ['--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream'];
const WEBRTC_LISTENING = /webrtc listening on udp:\/\/(127\.0\.0\.1:\d+)/;
const METRICS_LISTENING = /metrics on http:\/\/(127\.0\.0\.1:\d+)/;
// Debian's python3, which has python3-websockets (the proxy tests' helpers import it).
const PYTHON = '/usr/bin/python3';
const HAPROXY_RUN = path.join(REPO_ROOT, 'deploy', 'test', 'haproxy_run.py');

/**
 * A UDP echo with a login and a world socket: each reply is the sender's port
 * (big-endian) followed by the datagram, sent back from the socket it arrived on.
 */
async function startTaggingEcho() {
  const sockets = await Promise.all([0, 1].map(() => new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', reject);
    socket.on('message', (msg, from) => {
      const tag = Buffer.alloc(2);
      tag.writeUInt16BE(from.port);
      socket.send(Buffer.concat([tag, msg]), from.port, from.address);
    });
    socket.bind(0, '127.0.0.1', () => resolve(socket));
  })));
  const [loginPort, worldPort] = sockets.map((s) => s.address().port);
  return { loginPort, worldPort, close: () => Promise.all(sockets.map((s) => new Promise((r) => s.close(r)))) };
}

/**
 * HAProxy with the shipped configuration in front of the bridges on `ports`, with a
 * certificate for 127.0.0.1 made in `dir`. Resolves with { url, ca, cert, log, stop() }.
 */
async function startHaproxy(dir, ports) {
  const child = spawn(PYTHON, [HAPROXY_RUN, dir, ...ports.map(String)], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  child.stdin.on('error', () => {}); // closing it after the helper ended
  const exited = new Promise((resolve) => {
    child.on('close', (code, signal) => resolve({ code, signal }));
    child.on('error', (err) => resolve({ error: err.message })); // could not start
  });
  const stop = async () => {
    child.stdin.end();
    try {
      await withTimeout(exited, 10_000, 'haproxy_run.py to stop after its input closed');
    } catch {
      child.kill('SIGKILL');
    }
  };
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (!stdout.includes('\n')) return;
      const [line] = stdout.split('\n');
      try {
        resolve(JSON.parse(line));
      } catch {
        reject(new Error(`haproxy_run.py printed ${line}, not where HAProxy serves`));
      }
    });
    exited.then((how) => reject(new Error(`haproxy_run.py ended (${JSON.stringify(how)}) before HAProxy listened:\n${stderr}`)));
  });
  try {
    const served = await withTimeout(ready, 30_000, 'HAProxy to listen');
    return { ...served, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

/** What --ignore-certificate-errors-spki-list takes: base64 of SHA-256 over the SPKI. */
function spkiHash(certPem) {
  const spki = new X509Certificate(certPem).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(spki).digest('base64');
}

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/**
 * One connection as an instance's log tells it, found by the port of its UDP socket:
 * { label, candidate, iceFrom, channelOpen }, or null when that instance does not hold it.
 */
function connectionOn(instance, relayPort) {
  const log = instance.bridge.stderr();
  const bound = log.match(new RegExp(`\\] \\[([^\\]]+)\\] udp socket bound to Some\\(0\\.0\\.0\\.0:${relayPort}\\)`));
  if (!bound) return null;
  const label = escape(bound[1]);
  return {
    label: bound[1],
    candidate: log.match(new RegExp(`\\[${label}\\] webrtc offer answered; candidate (\\S+)`))?.[1] ?? null,
    iceFrom: log.match(new RegExp(`\\[${label}\\] webrtc ICE connected from (\\S+)`))?.[1] ?? null,
    channelOpen: log.includes(`[${bound[1]}] webrtc data channel open`),
  };
}

/** An instance's datagram counters: all relayed, and those over the data channel, by direction. */
async function datagramCounts(instance) {
  const text = await (await fetch(`http://${instance.metrics}/metrics`, { signal: AbortSignal.timeout(5000) })).text();
  const value = (name, direction) => {
    const found = text.match(new RegExp(`^quillmere_wsbridge_${name}\\{direction="${direction}"\\} (\\d+)$`, 'm'));
    assert.ok(found, `${instance.name}'s metrics have no ${name} ${direction}`);
    return Number(found[1]);
  };
  return {
    toServer: value('datagrams_total', 'to_server'),
    toClient: value('datagrams_total', 'to_client'),
    channelToServer: value('webrtc_datagrams_total', 'to_server'),
    channelToClient: value('webrtc_datagrams_total', 'to_client'),
  };
}

/**
 * Checks that each live instance relayed `expected[n]` datagrams each way since `before`
 * (its counts then), every one of them over the data channel. Scrapes again for up to
 * 5 s, as the counters may trail the page's receipt of the last echo a little.
 */
async function assertCountedOnChannels(before, expected, which) {
  const live = instances.map((inst, n) => [inst, n]).filter(([inst]) => !inst.stopped);
  const deadline = Date.now() + 15_000;
  for (;;) {
    const deltas = await Promise.all(live.map(async ([inst, n]) => {
      const now = await datagramCounts(inst);
      return Object.fromEntries(Object.entries(now).map(([k, v]) => [k, v - before[n][k]]));
    }));
    const wanted = live.map(([, n]) => ({ toServer: expected[n], toClient: expected[n], channelToServer: expected[n], channelToClient: expected[n] }));
    if (JSON.stringify(deltas) === JSON.stringify(wanted) || Date.now() > deadline) {
      assert.deepEqual(deltas, wanted, `${which}: datagrams relayed by ${live.map(([inst]) => inst.name)}`);
      return;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Every live instance's counts (null for a stopped one). */
const countsNow = () => Promise.all(instances.map((inst) => (inst.stopped ? null : datagramCounts(inst))));

const started = [];
let dir;
let instances; // [{ name, bridge, webrtc: 'address:port', metrics: 'address:port', stopped }]
let echo;
let haproxy;
let page;

before(async () => {
  dir = await mkdtemp(path.join(os.tmpdir(), 'wsbridge-scaleout-'));
  instances = [];
  for (const name of ['bridge-a', 'bridge-b']) {
    // As behind the shipped configuration: the client's address from HAProxy's PROXY
    // header; and a data channel port of the instance's own.
    const bridge = await startBridge({
      args: ['--trust-proxy', '127.0.0.1', '--proxy-protocol', '--webrtc', '127.0.0.1:0',
        '--metrics-listen', '127.0.0.1:0'],
    });
    started.push(() => bridge.stop());
    const [, webrtc] = await bridge.waitForLog(WEBRTC_LISTENING);
    const [, metrics] = await bridge.waitForLog(METRICS_LISTENING);
    instances.push({ name, bridge, webrtc, metrics });
  }
  assert.notEqual(instances[0].webrtc, instances[1].webrtc);
  echo = await startTaggingEcho();
  started.push(() => echo.close());
  haproxy = await startHaproxy(dir, instances.map((i) => i.bridge.port));
  started.push(() => haproxy.stop());
  const web = await startWebServer();
  started.push(() => web.close());
  const chromium = await launchChromium({
    extraArgs: [...WEBRTC_FLAGS, `--ignore-certificate-errors-spki-list=${spkiHash(readFileSync(haproxy.cert, 'utf8'))}`],
  });
  started.push(() => chromium.stop());
  page = await chromium.context.newPage();
  await page.goto(`${web.url}fixtures/client.html`);
  await page.waitForSelector('html[data-ready="true"]', { state: 'attached' });
}, { timeout: 60_000 });

after(async () => {
  for (const stop of started.reverse()) await stop().catch(() => {});
  if (dir) await rm(dir, { recursive: true, force: true });
}, { timeout: 30_000 });

/**
 * Connects client `i` of the page through the balancer with transport 'auto' (replacing
 * an earlier client `i`); resolves with its path and why there is no channel, if none.
 */
const open = (i) => page.evaluate(async ([url, index, target]) => {
  window.scaleClients ??= [];
  const client = new window.wsbridge.WsBridgeClient(url);
  await client.connect({ ...target, transport: 'auto', webrtcTimeoutMs: 10_000 });
  window.scaleClients[index] = client;
  return { path: client.path, webrtcError: client.webrtcError };
}, [haproxy.url, i, { host: '127.0.0.1', loginPort: echo.loginPort, worldPort: echo.worldPort }]);

/**
 * Sends one datagram from every open client to each port, and resolves with each
 * client's echoes: { path, port, relayPort, intact } (relayPort: the echo's tag).
 */
const exchange = (round) => page.evaluate(async ([loginPort, worldPort, tag]) => {
  const results = [];
  for (const [i, client] of window.scaleClients.entries()) {
    if (client.state !== 'open') {
      results.push(null);
      continue;
    }
    const got = [];
    const onDatagram = (e) => got.push(e);
    client.addEventListener('datagram', onDatagram);
    const sent = new Map();
    for (const port of [loginPort, worldPort]) {
      const payload = Uint8Array.from([tag, i, port >> 8, port & 0xff, ...Array(40).keys()]);
      sent.set(port, payload.join(','));
      client.send(port, payload);
    }
    const deadline = Date.now() + 15_000;
    while (got.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
    client.removeEventListener('datagram', onDatagram);
    results.push(got.map((e) => ({
      path: e.path,
      port: e.port,
      relayPort: (e.data[0] << 8) | e.data[1],
      intact: e.data.subarray(2).join(',') === sent.get(e.port),
    })));
  }
  return results;
}, [echo.loginPort, echo.worldPort, round]);

/**
 * Checks that every client's two echoes came back intact over the data channel, through
 * one UDP socket, and that the instance holding that connection answered its offer with
 * its own candidate and opened its channel. Returns { instance, relayPort } (the
 * instance's index) per client.
 */
function assertChannelsOnHolders(echoes, which) {
  return echoes.map((got, i) => {
    assert.ok(got, `${which}: client ${i} is not open`);
    assert.deepEqual(got.map((e) => e.port).sort(), [echo.loginPort, echo.worldPort].sort(), `${which}: client ${i}'s echoes: ${JSON.stringify(got)}`);
    for (const e of got) {
      assert.equal(e.path, 'webrtc', `${which}: client ${i}'s echo from :${e.port} came over the WebSocket`);
      assert.ok(e.intact, `${which}: client ${i}'s echo from :${e.port} is not what it sent`);
    }
    const { relayPort } = got[0];
    assert.equal(got[1].relayPort, relayPort, `${which}: client ${i}'s datagrams left from two sockets`);
    const holders = instances.map((inst) => (inst.stopped ? null : connectionOn(inst, relayPort)));
    const held = holders.flatMap((c, n) => (c ? [n] : []));
    assert.equal(held.length, 1, `${which}: client ${i}'s UDP port ${relayPort} is bound on instances [${held}]`);
    const [n] = held;
    const { name, webrtc } = instances[n];
    const connection = holders[n];
    assert.equal(connection.candidate, webrtc, `${which}: ${name} answered client ${i} (${connection.label}) with candidate ${connection.candidate}`);
    assert.match(connection.iceFrom ?? '', /^127\.0\.0\.1:\d+$/, `${which}: ${name} logged no ICE check from client ${i}`);
    assert.ok(connection.channelOpen, `${which}: ${name} logged no open channel for client ${i} (${connection.label})`);
    for (const other of instances.filter((inst, m) => m !== n && !inst.stopped)) {
      assert.ok(!other.bridge.stderr().includes(`[${connection.label}] webrtc`), `${which}: ${other.name} logged WebRTC lines for ${connection.label}`);
    }
    return { instance: n, relayPort };
  });
}

let firstRound; // per client: { instance, relayPort }

/** Runs `body`; when it fails, the end of each instance's log and HAProxy's come with the error. */
const showingLogs = (body) => async (t) => {
  try {
    await body(t);
  } catch (err) {
    const tail = (name, text) => `--- ${name} (last 30 lines)\n${text.trimEnd().split('\n').slice(-30).join('\n')}`;
    const logs = instances.map((inst) => tail(inst.name, inst.bridge.stderr()));
    logs.push(tail('haproxy', readFileSync(haproxy.log, 'utf8')));
    err.message += `\n${logs.join('\n')}`;
    throw err;
  }
};

// Each test's deadline, with the set-up's 60 s and the clean-up's 30 s, stays within the
// suite script's bound on the whole run.
const TEST_TIMEOUT = 45_000;

describe('the data channel across two instances behind HAProxy', () => {
  it('opens each client\'s channel to the instance that holds its WebSocket, on both instances', { timeout: TEST_TIMEOUT }, showingLogs(async (t) => {
    for (let i = 0; i < CLIENTS; i += 1) {
      const opened = await open(i);
      assert.deepEqual(opened, { path: 'webrtc', webrtcError: null }, `client ${i}`);
    }
    const before = await countsNow();
    firstRound = assertChannelsOnHolders(await exchange(1), 'first round');
    const counts = instances.map((_, n) => firstRound.filter((c) => c.instance === n).length);
    assert.ok(counts.every((c) => c >= 1), `leastconn left an instance without clients: ${counts}`);
    // Two datagrams each way per client, all over the channels, none over the WebSockets.
    await assertCountedOnChannels(before, counts.map((c) => 2 * c), 'first round');
    t.diagnostic(`clients per instance: ${counts}`);
  }));

  it('after one instance stops, its clients reconnect to the other and their channels open there', { timeout: TEST_TIMEOUT }, showingLogs(async () => {
    assert.ok(firstRound, 'the first round did not run');
    const [gone, survivor] = [0, 1];
    const onGone = firstRound.flatMap((c, i) => (c.instance === gone ? [i] : []));
    await instances[gone].bridge.stop(); // at once: no --drain-timeout
    instances[gone].stopped = true;
    const states = await page.evaluate(async ([expected, ms]) => {
      const sleep = (t) => new Promise((r) => setTimeout(r, t));
      const closed = () => window.scaleClients.filter((c) => c.state === 'closed').length;
      const deadline = Date.now() + ms;
      while (closed() < expected && Date.now() < deadline) await sleep(20);
      await sleep(300); // a late extra closure would show here
      return window.scaleClients.map((c) => c.state);
    }, [onGone.length, 10_000]);
    assert.deepEqual(states.flatMap((s, i) => (s === 'closed' ? [i] : [])), onGone, `client states: ${states}`);

    // What a game does on a dropped connection: a new client, which the balancer sends
    // to the survivor, and which offers there.
    for (const i of onGone) {
      const opened = await open(i);
      assert.deepEqual(opened, { path: 'webrtc', webrtcError: null }, `client ${i} after reconnecting`);
    }
    const before = await countsNow();
    const now = assertChannelsOnHolders(await exchange(2), 'after the reconnects');
    await assertCountedOnChannels(before, instances.map((_, n) => (n === survivor ? 2 * CLIENTS : 0)), 'after the reconnects');
    assert.deepEqual(now.map((c) => c.instance), firstRound.map(() => survivor));
    // The survivor's clients kept their connections.
    for (const [i, before] of firstRound.entries()) {
      if (before.instance === survivor) assert.equal(now[i].relayPort, before.relayPort, `client ${i}'s UDP port`);
    }
  }));
});
