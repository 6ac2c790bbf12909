// The browser client as an npm package: what `npm pack` puts in the tarball, and the
// package's name resolving through its `exports` once the tarball is installed. No
// browser: the pages under test load the same installed copy (client-package.mjs).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';

import { CLIENT_SOURCE_DIR, PACKAGE_NAME, clientPackage } from './client-package.mjs';
import { REPO_ROOT } from './harness.mjs';

const { fixture, tarball, packageDir } = clientPackage();
const manifest = JSON.parse(readFileSync(path.join(packageDir, 'package.json'), 'utf8'));

/** What `node` prints for `script` (an ES module) run in the fixture project. */
const nodeIn = (script, args = []) => execFileSync(process.execPath, [...args, '--input-type=module', '-e', script], {
  cwd: fixture, encoding: 'utf8', timeout: 20_000,
}).trim();

describe('the packed client', () => {
  it('holds the three modules, their types, the README and the licence, and nothing else', () => {
    const files = execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8' }).trim().split('\n').sort();
    assert.deepEqual(files, [
      'package/LICENSE', 'package/README.md', 'package/package.json',
      'package/webrtc-path.js', 'package/webtransport-path.js', 'package/wsbridge-client.d.ts',
      'package/wsbridge-client.js',
    ]);
  });

  it('is a private, side-effect-free ES module package under the MIT licence', () => {
    assert.equal(manifest.name, PACKAGE_NAME);
    assert.match(manifest.version, /^\d+\.\d+\.\d+$/);
    assert.equal(manifest.private, true, 'never published');
    assert.equal(manifest.type, 'module');
    assert.equal(manifest.sideEffects, false);
    assert.equal(manifest.license, 'MIT');
    assert.deepEqual(manifest.exports['.'], { types: './wsbridge-client.d.ts', default: './wsbridge-client.js' });
    assert.equal(manifest.types, manifest.exports['.'].types);
    const licence = readFileSync(path.join(packageDir, 'LICENSE'), 'utf8');
    assert.equal(licence, readFileSync(path.join(REPO_ROOT, 'LICENSE'), 'utf8'), 'the project\'s LICENSE');
    assert.match(licence, /^MIT License\n\nCopyright \(c\) \d{4} the quillmere-wsbridge authors\n/);
    assert.equal(readFileSync(path.join(CLIENT_SOURCE_DIR, 'LICENSE'), 'utf8'), licence);
  });
});

describe('the installed client, by its package name', () => {
  it('resolves to the module for code and to the declarations for types', () => {
    const resolve = `console.log(import.meta.resolve(${JSON.stringify(PACKAGE_NAME)}))`;
    const installed = (file) => pathToFileURL(path.join(packageDir, file)).href;
    assert.equal(nodeIn(resolve), installed('wsbridge-client.js'));
    assert.equal(nodeIn(resolve, ['--conditions=types']), installed('wsbridge-client.d.ts'));
  });

  it('exports what its declarations declare, and its frame codec works', () => {
    const out = JSON.parse(nodeIn(`
      const client = await import(${JSON.stringify(PACKAGE_NAME)});
      const frame = client.encodeFrame(9000, new Uint8Array([1, 2]));
      const decoded = client.decodeFrame(frame);
      console.log(JSON.stringify({
        names: Object.keys(client).sort(),
        frame: [...frame],
        decoded: { port: decoded.port, data: [...decoded.data] },
      }));
    `));
    const declarations = readFileSync(path.join(packageDir, manifest.types), 'utf8');
    const declared = [...declarations.matchAll(/^export declare (?:const|class|function) (\w+)/gm)].map((m) => m[1]);
    assert.deepEqual(out.names, [...new Set(declared)].sort());
    assert.ok(out.names.includes('WsBridgeClient'));
    assert.deepEqual(out.frame, [0x23, 0x28, 1, 2]);  // port 9000 big-endian, then the payload
    assert.deepEqual(out.decoded, { port: 9000, data: [1, 2] });
  });
});
