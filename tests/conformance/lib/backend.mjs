// Starts one velmora-backend for a conformance run: a fresh temporary data
// folder, a loopback address on port 0, and the URL the server prints once it
// listens. The anonymous key is read from the data folder.

import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm, open } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

// Far beyond a start on a busy machine: only a server that never says where
// it listens fails.
const START_TIMEOUT_MS = 120_000;
const STOP_TIMEOUT_MS = 5_000;
const URL_PATTERN = /\bhttps?:\/\/(?:127\.0\.0\.1|localhost|\[::1\]):(\d+)\b/;

function wait(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function readAnonKey(dataDir) {
  try {
    return (await readFile(path.join(dataDir, 'anon_key'), 'utf8')).trim();
  } catch {
    return '';
  }
}

// Resolves with { url, anonKey, dataDir, logFile, stop() }; rejects with the
// server's own output when it exits or stays silent.
export async function startBackend(binary, { extraArgs = [], env = {} } = {}) {
  const root = await mkdtemp(path.join(tmpdir(), 'velmora-conformance-'));
  const dataDir = path.join(root, 'data');
  const logFile = path.join(root, 'backend.log');
  const log = await open(logFile, 'w');

  // No scenario checks what a password hash costs: the cheap cost keeps a
  // busy machine's sign-ups from taking seconds each.
  const args = ['--data-dir', dataDir, '--port', '0', '--host', '127.0.0.1', '--fast-password-hashing', ...extraArgs];
  const child = spawn(binary, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });

  let output = '';
  let exited = null;
  // Never outlive the process that started it.
  const killOnExit = () => {
    if (!exited) child.kill('SIGKILL');
  };
  process.once('exit', killOnExit);
  const onData = (chunk) => {
    output += chunk.toString('utf8');
    log.write(chunk).catch(() => {});
  };
  child.stdout.on('data', onData);
  child.stderr.on('data', onData);
  const exitPromise = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      process.removeListener('exit', killOnExit);
      exited = { code, signal };
      resolve(exited);
    });
    child.on('error', (error) => {
      exited = { code: null, signal: null, error };
      resolve(exited);
    });
  });

  const fail = async (why) => {
    if (!exited) child.kill('SIGKILL');
    await exitPromise;
    await log.close().catch(() => {});
    const message = `${why}\ncommand: ${binary} ${args.join(' ')}\n--- server output ---\n${output}`;
    await rm(root, { recursive: true, force: true });
    throw new Error(message);
  };

  const deadline = Date.now() + START_TIMEOUT_MS;
  let url = null;
  let anonKey = '';
  while (!url || !anonKey) {
    if (exited) {
      const how = exited.error ? exited.error.message : `code ${exited.code}, signal ${exited.signal}`;
      return fail(`velmora-backend exited before it was ready (${how})`);
    }
    if (Date.now() > deadline) {
      return fail(`velmora-backend was not ready within ${START_TIMEOUT_MS / 1000} s ` +
        `(needs to print the URL it listens on and to write ${path.join(dataDir, 'anon_key')})`);
    }
    const match = URL_PATTERN.exec(output);
    if (match) {
      if (Number(match[1]) === 0) return fail('velmora-backend printed port 0 instead of the port it listens on');
      url = match[0].replace('localhost', '127.0.0.1');
    }
    if (!anonKey) anonKey = await readAnonKey(dataDir);
    if (!url || !anonKey) await wait(50);
  }

  const stop = async () => {
    if (!exited) {
      child.kill('SIGTERM');
      const done = await Promise.race([exitPromise, wait(STOP_TIMEOUT_MS).then(() => null)]);
      if (!done) {
        child.kill('SIGKILL');
        await exitPromise;
      }
    }
    await log.close().catch(() => {});
    return { exit: exited, output };
  };
  const cleanup = () => rm(root, { recursive: true, force: true });

  return { url, anonKey, dataDir, logFile, stop, cleanup, exited: () => exited };
}
