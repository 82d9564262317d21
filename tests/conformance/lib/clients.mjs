// Shared helpers of the conformance scenarios: the backend a run started (from
// the environment run.mjs sets), private backends for scenarios that move the
// server's clock, official clients that record what went over the wire, and
// fresh users. Helpers that talk to a server take it as an optional last
// argument ({ url, anonKey, dataDir }); the default is the run's backend.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { createClient } from '@supabase/supabase-js';
import { startBackend } from './backend.mjs';

export function backend() {
  const url = process.env.VELMORA_CONFORMANCE_URL;
  const anonKey = process.env.VELMORA_CONFORMANCE_ANON_KEY;
  const dataDir = process.env.VELMORA_CONFORMANCE_DATA_DIR;
  if (!url || !anonKey || !dataDir) {
    throw new Error('no backend: run the scenarios through tests/conformance/run.mjs --backend <velmora-backend>');
  }
  return { url, anonKey, dataDir };
}

// A backend of the calling scenario file's own, with the test control on, so
// that moving its clock touches no other scenario. The caller stops it
// (`stop()`, then `cleanup()`).
export async function privateBackend() {
  const binary = process.env.VELMORA_CONFORMANCE_BACKEND_BIN;
  if (!binary) throw new Error('no backend binary: run the scenarios through tests/conformance/run.mjs');
  if (process.env.VELMORA_CONFORMANCE_TEST_CONTROL !== '1') {
    throw new Error('this scenario moves the server clock and needs the backend\'s test control, ' +
      'but `velmora-backend --help` offers no --test-control option');
  }
  return startBackend(binary, { extraArgs: ['--test-control'] });
}

// Moves the server's clock forward (test control only); answers its new time.
export async function advanceClock(server, seconds) {
  const response = await fetch(`${server.url}/__test/clock`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ advance_seconds: seconds }),
  });
  assert.equal(response.status, 200, `advancing the server clock: HTTP ${response.status}`);
  return (await response.json()).now;
}

// Every exchange a client made: { method, url, path, query, status, requestHeaders,
// responseHeaders, body (error answers only) }.
function recordingFetch(wire) {
  return async (input, init = {}) => {
    const request = new Request(input, init);
    const response = await fetch(request);
    const url = new URL(request.url);
    // Error answers are small; keep their text so scenarios can check the
    // body the client turned into an error object.
    const body = response.status >= 400 ? await response.clone().text() : undefined;
    wire.push({
      method: request.method,
      url: request.url,
      path: url.pathname,
      query: url.searchParams,
      status: response.status,
      requestHeaders: request.headers,
      responseHeaders: response.headers,
      body,
    });
    return response;
  };
}

// A client as an application would create it, without persistence or timers
// so scenarios stay deterministic. `client.wire` lists its exchanges. With
// `accessToken`, tables, storage and functions are called with that bearer
// token whatever it is (the client's auth methods are then off).
export function newClient(server = backend(), { accessToken, realtime } = {}) {
  const { url, anonKey } = server;
  const wire = [];
  const client = createClient(url, anonKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    global: { fetch: recordingFetch(wire) },
    ...(accessToken ? { accessToken: async () => accessToken } : {}),
    ...(realtime ? { realtime } : {}),
  });
  client.wire = wire;
  client.lastExchange = (method, pathSuffix) => {
    for (let i = wire.length - 1; i >= 0; --i) {
      if (wire[i].method === method && wire[i].path.endsWith(pathSuffix)) return wire[i];
    }
    assert.fail(`no ${method} request to …${pathSuffix} was sent`);
  };
  return client;
}

export function uniqueEmail(tag) {
  return `${tag}-${Date.now().toString(36)}-${randomBytes(4).toString('hex')}@example.com`;
}

export function strongPassword() {
  return `Pw-${randomBytes(9).toString('base64url')}9!`;
}

// Signs a new account up and answers { client, email, password, user, session }.
export async function newUser(tag, data = {}, server = backend()) {
  const client = newClient(server);
  const email = uniqueEmail(tag);
  const password = strongPassword();
  const { data: result, error } = await client.auth.signUp({ email, password, options: { data } });
  assert.equal(error, null, `sign-up of ${email} failed: ${error?.message}`);
  assert.ok(result.session, `sign-up of ${email} answered no session`);
  return { client, email, password, user: result.user, session: result.session };
}

// A second client signed in with password as the same account.
export async function signedInClient(email, password, server = backend()) {
  const client = newClient(server);
  const { data, error } = await client.auth.signInWithPassword({ email, password });
  assert.equal(error, null, `password sign-in of ${email} failed: ${error?.message}`);
  assert.ok(data.session);
  return { client, session: data.session, user: data.user };
}

// The claims of a JWT, read without verification.
export function jwtClaims(token) {
  const parts = token.split('.');
  assert.equal(parts.length, 3, 'a JWT has three parts');
  return JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
}

export function jwtHeader(token) {
  return JSON.parse(Buffer.from(token.split('.')[0], 'base64url').toString('utf8'));
}

// The same token with its signature changed, so that only a server that checks
// signatures can tell.
export function forgeSignature(token) {
  const [header, payload, signature] = token.split('.');
  const bytes = Buffer.from(signature, 'base64url');
  bytes[0] ^= 0xff;
  return `${header}.${payload}.${bytes.toString('base64url')}`;
}

// The same token with a changed claim and the original signature.
export function forgeClaims(token, changes) {
  const [header, payload, signature] = token.split('.');
  const claims = { ...JSON.parse(Buffer.from(payload, 'base64url').toString('utf8')), ...changes };
  return `${header}.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.${signature}`;
}

export const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

// Asserts an error object of the official client: its class name, HTTP status
// and machine code (when given).
export function assertClientError(error, { name, status, code, message }, what = 'the call') {
  assert.ok(error, `${what} should have failed`);
  if (name !== undefined) assert.equal(error.name, name, `${what}: error class`);
  if (status !== undefined) assert.equal(error.status, status, `${what}: HTTP status`);
  if (code !== undefined) assert.equal(error.code, code, `${what}: error code`);
  if (message !== undefined) {
    if (message instanceof RegExp) assert.match(error.message, message, `${what}: message`);
    else assert.equal(error.message, message, `${what}: message`);
  }
}

// The data of a successful query of the official client (tables, RPCs), with
// the HTTP status it came with.
export function ok(result, what, status) {
  assert.equal(result.error, null, `${what} failed: ${JSON.stringify(result.error)}`);
  if (status !== undefined) assert.equal(result.status, status, `${what}: HTTP status`);
  return result.data;
}

// A failed query: its status and the PostgREST error code.
export function rejected(result, { status, code, message }, what) {
  assert.ok(result.error, `${what} should have failed, answered ${JSON.stringify(result.data)}`);
  if (status !== undefined) assert.equal(result.status, status, `${what}: HTTP status (error ${JSON.stringify(result.error)})`);
  if (code !== undefined) assert.equal(result.error.code, code, `${what}: error code (error ${JSON.stringify(result.error)})`);
  if (message !== undefined) {
    if (message instanceof RegExp) assert.match(result.error.message, message, `${what}: message`);
    else assert.equal(result.error.message, message, `${what}: message`);
  }
  assert.equal(result.data, null, `${what}: no data with an error`);
  return result.error;
}

// Mail the backend wrote to its outbox for `address`, oldest first:
// [{ to, subject, body }].
export async function mailTo(address, server = backend()) {
  const folder = path.join(server.dataDir, 'outbox');
  let names = [];
  try {
    names = (await readdir(folder)).filter((name) => name.endsWith('.eml')).sort();
  } catch {
    return [];
  }
  const messages = [];
  for (const name of names) {
    const text = await readFile(path.join(folder, name), 'utf8');
    const split = text.indexOf('\n\n');
    const head = split < 0 ? text : text.slice(0, split);
    const body = split < 0 ? '' : text.slice(split + 2);
    const header = (key) => head.split('\n').find((line) => line.startsWith(`${key}: `))?.slice(key.length + 2) ?? '';
    if (header('To').toLowerCase() === address.toLowerCase()) messages.push({ to: header('To'), subject: header('Subject'), body });
  }
  return messages;
}
