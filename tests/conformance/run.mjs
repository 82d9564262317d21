#!/usr/bin/env node
// Conformance run: starts its own velmora-backend (temporary data folder,
// loopback, port 0), runs every scenario under scenarios/ with Node's test
// runner and the official JavaScript client, then stops the server.
//
//   node run.mjs --backend <path to velmora-backend> [scenario files...]
//
// Exits non-zero when a scenario fails, when the server cannot start or dies
// during the run, or when the client packages are not installed.

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startBackend } from './lib/backend.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function usage(message) {
  console.error(`conformance: ${message}`);
  console.error('usage: node run.mjs --backend <velmora-backend> [scenario files...]');
  process.exit(2);
}

function parseArgs(argv) {
  let binary = process.env.VELMORA_BACKEND_BIN ?? '';
  const files = [];
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--backend') {
      binary = argv[++i] ?? usage('--backend needs a path');
    } else if (argv[i].startsWith('--')) {
      usage(`unknown option ${argv[i]}`);
    } else {
      files.push(path.resolve(argv[i]));
    }
  }
  if (!binary) usage('no velmora-backend given');
  if (!existsSync(binary)) usage(`velmora-backend not found at ${binary}`);
  return { binary, files };
}

// The installed packages must be exactly those of package-lock.json;
// anything else fails the run with the command that fixes it.
function checkInstalledPackages() {
  const fix = 'run scripts/test-setup (npm ci in tests/conformance) first';
  const lock = JSON.parse(readFileSync(path.join(here, 'package-lock.json'), 'utf8'));
  const wanted = Object.entries(lock.packages ?? {}).filter(([key]) => key.startsWith('node_modules/'));
  if (wanted.length === 0) throw new Error('package-lock.json lists no packages');
  if (!existsSync(path.join(here, 'node_modules'))) {
    throw new Error(`the official client is not installed (tests/conformance/node_modules is missing): ${fix}`);
  }
  for (const [key, entry] of wanted) {
    const manifest = path.join(here, key, 'package.json');
    if (!existsSync(manifest)) {
      throw new Error(`${key} is missing: ${fix}`);
    }
    const installed = JSON.parse(readFileSync(manifest, 'utf8')).version;
    if (installed !== entry.version) {
      throw new Error(`${key} is ${installed}, package-lock.json pins ${entry.version}: ${fix}`);
    }
  }
}

// Whether this build of the backend can switch its test control on (fault
// injection, outbox, clock), as its --help tells.
function offersTestControl(binary) {
  const help = spawnSync(binary, ['--help'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 60_000 });
  return `${help.stdout ?? ''}${help.stderr ?? ''}`.includes('--test-control');
}

function scenarioFiles() {
  const dir = path.join(here, 'scenarios');
  return readdirSync(dir)
    .filter((name) => name.endsWith('.test.mjs'))
    .sort()
    .map((name) => path.join(dir, name));
}

// How long one scenario file (and each scenario in it) may run before it is
// cancelled as hung. Files run side by side and each signs many users up and
// in, and each of those hashes a password: on a loaded machine a sign-up has
// taken 9 s and a healthy file over a minute. The bound is there to end a
// hang, not to judge speed, so it is far beyond any healthy file; a hang
// still fails, and within the CTest time-out of the whole run.
const FILE_TIMEOUT_MS = 600_000;

function runTests(files, env) {
  // Node 20 has no WebSocket by default; the client's realtime part insists
  // on one at construction, so the built-in one is switched on.
  const args = ['--experimental-websocket', '--test', '--test-reporter=spec', `--test-timeout=${FILE_TIMEOUT_MS}`, ...files];
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args, { stdio: 'inherit', env: { ...process.env, ...env }, cwd: here });
    child.on('exit', (code, signal) => resolve(code ?? (signal ? 1 : 0)));
  });
}

async function main() {
  const { binary, files } = parseArgs(process.argv.slice(2));
  try {
    checkInstalledPackages();
  } catch (error) {
    console.error(`conformance: FAILED: ${error.message}`);
    return 1;
  }

  let server;
  try {
    // Every scenario's client is 127.0.0.1: the limits per client address
    // would count the whole run as one visitor, so only those are off.
    const perClientOff = ['sign-in', 'sign-up', 'mail', 'verify'].flatMap((kind) => ['--rate-limit', `${kind}.client=0/0`]);
    server = await startBackend(binary, { extraArgs: perClientOff });
  } catch (error) {
    console.error(`conformance: FAILED: ${error.message}`);
    return 1;
  }
  console.log(`conformance: velmora-backend at ${server.url} (data ${server.dataDir})`);

  let status = 1;
  try {
    status = await runTests(files.length ? files : scenarioFiles(), {
      VELMORA_CONFORMANCE_BACKEND_BIN: path.resolve(binary),
      VELMORA_CONFORMANCE_TEST_CONTROL: offersTestControl(binary) ? '1' : '0',
      VELMORA_CONFORMANCE_URL: server.url,
      VELMORA_CONFORMANCE_ANON_KEY: server.anonKey,
      VELMORA_CONFORMANCE_DATA_DIR: server.dataDir,
    });
  } finally {
    const diedEarly = server.exited();
    const { output } = await server.stop();
    if (diedEarly) {
      console.error(`conformance: FAILED: velmora-backend exited during the run ` +
        `(code ${diedEarly.code}, signal ${diedEarly.signal})`);
      status = status || 1;
    }
    if (status !== 0) {
      const tail = output.split('\n').slice(-80).join('\n');
      console.error(`--- last lines of the velmora-backend output ---\n${tail}`);
    }
    await server.cleanup();
  }
  return status;
}

process.exitCode = await main();
