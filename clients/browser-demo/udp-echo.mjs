#!/usr/bin/env node
// A stand-in game server for trying the bridge: two UDP sockets, a "login" and a
// "world" one, each sending every datagram straight back to whoever sent it, from
// the same socket (so the reply's source port is the port the datagram went to).
//
//   node clients/browser-demo/udp-echo.mjs [--host 127.0.0.1] [--login-port 9000] [--world-port 9001] [--quiet]
//
// Port 0 lets the system choose. Stops on Ctrl-C (SIGINT) or SIGTERM.
// Also usable as a module: `const echo = await startUdpEcho({ loginPort: 0, worldPort: 0 })`.

import dgram from 'node:dgram';
import { realpathSync } from 'node:fs';
import net from 'node:net';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

/**
 * Binds the two echo sockets. Resolves with
 * { host, loginPort, worldPort, received: [{ socket, port, bytes }...], close() }.
 * `received` records each datagram's arrival socket ('login' or 'world'), sender port and size.
 */
export async function startUdpEcho({ host = '127.0.0.1', loginPort = 0, worldPort = 0, log = () => {} } = {}) {
  const family = net.isIPv6(host) ? 'udp6' : 'udp4';
  const received = [];
  const sockets = [];

  const bind = (name, port) => new Promise((resolve, reject) => {
    const socket = dgram.createSocket(family);
    const onError = (err) => reject(err);
    socket.once('error', onError);
    socket.on('message', (msg, rinfo) => {
      received.push({ socket: name, port: rinfo.port, bytes: msg.length });
      log(`${name} ${socket.address().port}: ${msg.length} bytes from ${rinfo.address}:${rinfo.port}, echoing`);
      socket.send(msg, rinfo.port, rinfo.address);
    });
    socket.bind(port, host, () => {
      socket.off('error', onError);
      socket.on('error', (err) => log(`${name} socket error: ${err.message}`));
      sockets.push(socket);
      resolve(socket.address().port);
    });
  });

  try {
    const boundLogin = await bind('login', loginPort);
    const boundWorld = await bind('world', worldPort);
    return {
      host,
      loginPort: boundLogin,
      worldPort: boundWorld,
      received,
      close: () => Promise.all(sockets.map((s) => new Promise((resolve) => s.close(resolve)))),
    };
  } catch (err) {
    for (const s of sockets) s.close();
    throw err;
  }
}

async function main() {
  const { values } = parseArgs({
    options: {
      host: { type: 'string', default: '127.0.0.1' },
      'login-port': { type: 'string', default: '9000' },
      'world-port': { type: 'string', default: '9001' },
      quiet: { type: 'boolean', default: false },
      help: { type: 'boolean', short: 'h', default: false },
    },
  });
  if (values.help) {
    console.log('usage: udp-echo.mjs [--host 127.0.0.1] [--login-port 9000] [--world-port 9001] [--quiet]');
    return;
  }
  const port = (name) => {
    const text = values[name];
    const value = Number(text);
    if (!/^\d+$/.test(text) || value > 65535) throw new Error(`--${name} must be a port from 0 to 65535, got ${text}`);
    return value;
  };
  const echo = await startUdpEcho({
    host: values.host,
    loginPort: port('login-port'),
    worldPort: port('world-port'),
    log: values.quiet ? () => {} : (line) => console.log(line),
  });
  const where = echo.host.includes(':') ? `[${echo.host}]` : echo.host;
  console.log(`udp echo on ${where}:${echo.loginPort} (login) and ${where}:${echo.worldPort} (world); Ctrl-C stops it`);
  const stop = () => echo.close().then(() => process.exit(0));
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
}

if (process.argv[1] && realpathSync(fileURLToPath(import.meta.url)) === realpathSync(process.argv[1])) {
  main().catch((err) => {
    console.error(`udp-echo: ${err.message}`);
    process.exit(1);
  });
}
