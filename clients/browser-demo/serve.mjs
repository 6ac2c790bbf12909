#!/usr/bin/env node
// Serves the demo page (this folder) at / and the client package's files at /client/,
// over plain HTTP, for trying the demo by hand and for the browser tests. Static files
// only, read-only. The page imports the client by its package name; its import map points
// that name at /client/. By default /client/ is the package's source folder
// (clients/browser); --client serves another copy of it, such as the one `npm install`
// put in a node_modules folder.
// As a module it can serve HTTPS too (`tls: { cert, key }`, PEM texts), for a page that
// reaches a bridge over wss://.
//
//   node clients/browser-demo/serve.mjs [--host 127.0.0.1] [--port 8000] [--client DIR]
//
// Port 0 lets the system choose; the URL is printed either way. Ctrl-C stops it.
// Also usable as a module: `const server = await startStaticServer({ port: 0 })`.

import { createReadStream, realpathSync } from 'node:fs';
import { stat } from 'node:fs/promises';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const HERE = path.dirname(fileURLToPath(import.meta.url));
/** The client package's source folder, served at /client/ unless another is given. */
export const CLIENT_SOURCE_DIR = path.resolve(HERE, '..', 'browser');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.md': 'text/markdown; charset=utf-8',
  '.ts': 'text/plain; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

function send(res, status, text) {
  res.writeHead(status, { 'content-type': 'text/plain; charset=utf-8', 'cache-control': 'no-store' });
  res.end(`${text}\n`);
}

/**
 * Starts the server. Resolves with { url, host, port, close() }; `url` ends with '/'.
 * A path naming a directory serves its index.html. `clientDir` is served at /client/;
 * `mounts` maps further URL prefixes to folders, e.g. { '/fixtures/': '/path/to/fixtures' }.
 */
export function startStaticServer({
  root = HERE, clientDir = CLIENT_SOURCE_DIR, host = '127.0.0.1', port = 0, mounts = {}, log = () => {}, tls = null,
} = {}) {
  const rootDir = path.resolve(root);
  const mountList = Object.entries({ '/client/': clientDir, ...mounts }).map(([prefix, dir]) => ({
    prefix: prefix.endsWith('/') ? prefix : `${prefix}/`,
    dir: path.resolve(dir),
  }));
  const handle = async (req, res) => {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      send(res, 405, 'only GET and HEAD');
      return;
    }
    let pathname;
    try {
      pathname = decodeURIComponent(new URL(req.url, 'http://localhost').pathname);
    } catch {
      send(res, 400, 'bad request path');
      return;
    }
    let baseDir = rootDir;
    let relative = pathname;
    const mount = mountList.find((m) => pathname.startsWith(m.prefix));
    if (mount) {
      baseDir = mount.dir;
      relative = pathname.slice(mount.prefix.length - 1);
    }
    let file = path.resolve(baseDir, `.${relative}`);
    if (file !== baseDir && !file.startsWith(baseDir + path.sep)) {
      send(res, 403, 'outside the served folder');
      return;
    }
    // The served folder itself may sit in a node_modules folder (an installed client):
    // only a node_modules folder below it is kept out.
    if (path.relative(baseDir, file).split(path.sep).includes('node_modules')) {
      send(res, 404, 'not found');
      return;
    }
    try {
      let info = await stat(file);
      if (info.isDirectory()) {
        if (!pathname.endsWith('/')) {
          res.writeHead(301, { location: `${pathname}/` });
          res.end();
          return;
        }
        file = path.join(file, 'index.html');
        info = await stat(file);
      }
      const type = CONTENT_TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream';
      res.writeHead(200, { 'content-type': type, 'content-length': info.size, 'cache-control': 'no-store' });
      log(`${req.method} ${pathname} 200`);
      if (req.method === 'HEAD') {
        res.end();
        return;
      }
      createReadStream(file).on('error', () => res.destroy()).pipe(res);
    } catch {
      log(`${req.method} ${pathname} 404`);
      send(res, 404, 'not found');
    }
  };
  const server = tls ? https.createServer({ cert: tls.cert, key: tls.key }, handle) : http.createServer(handle);

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      const bound = server.address();
      const where = bound.family === 'IPv6' || bound.family === 6 ? `[${bound.address}]` : bound.address;
      resolve({
        url: `${tls ? 'https' : 'http'}://${where}:${bound.port}/`,
        host: bound.address,
        port: bound.port,
        close: () => new Promise((done) => {
          server.close(() => done());
          server.closeAllConnections?.();
        }),
      });
    });
  });
}

async function main() {
  const { values } = parseArgs({
    options: {
      host: { type: 'string', default: '127.0.0.1' },
      port: { type: 'string', default: '8000' },
      client: { type: 'string', default: CLIENT_SOURCE_DIR },
      quiet: { type: 'boolean', default: false },
      help: { type: 'boolean', short: 'h', default: false },
    },
  });
  if (values.help) {
    console.log('usage: serve.mjs [--host 127.0.0.1] [--port 8000] [--client DIR] [--quiet]');
    return;
  }
  if (!/^\d+$/.test(values.port) || Number(values.port) > 65535) {
    throw new Error(`--port must be a port from 0 to 65535, got ${values.port}`);
  }
  const clientDir = path.resolve(values.client);
  try {
    await stat(path.join(clientDir, 'wsbridge-client.js'));
  } catch {
    throw new Error(`--client ${values.client}: no wsbridge-client.js there`);
  }
  const server = await startStaticServer({
    clientDir,
    host: values.host,
    port: Number(values.port),
    log: values.quiet ? () => {} : (line) => console.log(line),
  });
  const shown = (dir) => path.relative(process.cwd(), dir) || '.';
  console.log(`serving the demo page on ${server.url} (client from ${shown(clientDir)}); Ctrl-C stops it`);
  const stop = () => server.close().then(() => process.exit(0));
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
}

if (process.argv[1] && realpathSync(fileURLToPath(import.meta.url)) === realpathSync(process.argv[1])) {
  main().catch((err) => {
    console.error(`serve: ${err.message}`);
    process.exit(1);
  });
}
