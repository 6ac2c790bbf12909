// The browser client as a site gets it: clients/browser packed by `npm pack`, and the
// tarball installed by `npm install` into a fixture project. The pages under test load
// the installed copy, so a file left out of the package fails them, and the package
// test resolves the package's name through its `exports`.
//
//   node client-package.mjs DIR     installs into DIR (made when missing)
//
// scripts/test.d/20-browser installs once per run and names the folder in
// WSBRIDGE_CLIENT_FIXTURE; a test file run on its own installs into a temporary folder.

import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const CLIENT_SOURCE_DIR = path.resolve(HERE, '..', '..', 'clients', 'browser');
export const PACKAGE_NAME = '@quillmere/wsbridge-client';

const npm = (args, cwd) => execFileSync('npm', [...args, '--no-audit', '--no-fund', '--loglevel=error'], {
  cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], timeout: 120_000,
});

/** Packs the client into `fixture` and installs the tarball there, offline. */
export function installClientPackage(fixture) {
  mkdirSync(fixture, { recursive: true });
  const [packed] = JSON.parse(npm(['pack', CLIENT_SOURCE_DIR, '--pack-destination', fixture, '--json'], fixture));
  writeFileSync(path.join(fixture, 'package.json'),
    `${JSON.stringify({ name: 'wsbridge-client-fixture', private: true, type: 'module' }, null, 2)}\n`);
  npm(['install', '--offline', `./${packed.filename}`], fixture);
  return describeFixture(fixture);
}

/**
 * What a fixture holds: { fixture, tarball, packageDir } (packageDir: the installed
 * package, in the fixture's node_modules).
 */
export function describeFixture(fixture) {
  const manifest = JSON.parse(readFileSync(path.join(fixture, 'package.json'), 'utf8'));
  const spec = manifest.dependencies?.[PACKAGE_NAME];
  if (!spec?.startsWith('file:')) throw new Error(`${fixture} has not installed ${PACKAGE_NAME}`);
  return {
    fixture,
    tarball: path.resolve(fixture, spec.slice('file:'.length)),
    packageDir: path.join(fixture, 'node_modules', ...PACKAGE_NAME.split('/')),
  };
}

let installed = null;

/**
 * The installed client for this process: the run's fixture (WSBRIDGE_CLIENT_FIXTURE), or
 * one made in a temporary folder that goes away when the process exits.
 */
export function clientPackage() {
  if (installed) return installed;
  if (process.env.WSBRIDGE_CLIENT_FIXTURE) {
    installed = describeFixture(process.env.WSBRIDGE_CLIENT_FIXTURE);
  } else {
    const fixture = mkdtempSync(path.join(os.tmpdir(), 'wsbridge-client-fixture-'));
    process.once('exit', () => rmSync(fixture, { recursive: true, force: true }));
    installed = installClientPackage(fixture);
  }
  return installed;
}

if (process.argv[1] && realpathSync(fileURLToPath(import.meta.url)) === realpathSync(process.argv[1])) {
  if (process.argv.length !== 3) {
    console.error('usage: node client-package.mjs DIR');
    process.exit(2);
  }
  const { tarball, packageDir } = installClientPackage(path.resolve(process.argv[2]));
  console.log(`installed ${path.basename(tarball)} as ${packageDir}`);
}
