// Scenarios that move the server's clock: refresh-token reuse outside the
// reuse window, and expired access tokens on every service. They run against
// a backend of their own, so the clock jump touches no other scenario.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  advanceClock, assertClientError, jwtClaims, newClient, newUser, ok, privateBackend, rejected,
} from '../lib/clients.mjs';

describe('with the server clock moved on', () => {
  let server;
  before(async () => {
    server = await privateBackend();
  });
  after(async () => {
    if (!server) return;
    await server.stop();
    await server.cleanup();
  });

  test('a refresh token replayed after the reuse window revokes the whole session', async () => {
    const account = await newUser('reuse', {}, server);
    const first = account.session.refresh_token;
    const second = (await account.client.auth.refreshSession()).data.session;
    const third = (await account.client.auth.refreshSession()).data.session;
    assert.ok(second && third, 'two refreshes in a row succeed');

    // Well past any reuse window, still far from the access token's expiry.
    await advanceClock(server, 120);
    const replay = await newClient(server).auth.refreshSession({ refresh_token: first });
    assertClientError(replay.error, {
      name: 'AuthApiError', status: 400, code: 'refresh_token_already_used', message: 'Invalid Refresh Token: Already Used',
    }, 'replaying a refresh token two rotations old');
    assert.equal(replay.data.session, null);

    // The legitimate holder is signed out as well: the token family is gone.
    const holder = await newClient(server).auth.refreshSession({ refresh_token: third.refresh_token });
    assert.ok(holder.error, 'the newest refresh token of a revoked session must stop working');
    assert.equal(holder.error.status, 400);
    const user = await newClient(server).auth.getUser(third.access_token);
    assert.ok(user.error, 'the access token of a revoked session must stop working');
  });

  test('an expired access token is refused by auth, tables and storage in their own ways', async () => {
    const account = await newUser('expiry', {}, server);
    const token = account.session.access_token;
    const lifetime = jwtClaims(token).exp - jwtClaims(token).iat;
    await advanceClock(server, lifetime + 60);

    // Auth: 403 bad_jwt.
    const user = await newClient(server).auth.getUser(token);
    assertClientError(user.error, { name: 'AuthApiError', status: 403, code: 'bad_jwt', message: /expired/ }, 'get user with an expired token');

    // Tables: 401 PGRST303 "JWT expired". The client still believes its
    // session valid (its own clock did not move), so it sends the token.
    const rows = await account.client.from('devices').select('id');
    rejected(rows, { status: 401, code: 'PGRST303', message: 'JWT expired' }, 'select with an expired token');
    const exchange = account.client.lastExchange('GET', '/rest/v1/devices');
    assert.match(exchange.responseHeaders.get('www-authenticate') ?? '', /^Bearer error="invalid_token"/);

    // Storage: HTTP 400 with the real status as a string in the body.
    const upload = await account.client.storage.from('bug-reports').upload(`${account.user.id}/late.txt`, 'late');
    assert.equal(upload.data, null);
    assert.equal(upload.error?.name, 'StorageApiError', `error ${upload.error}`);
    assert.equal(upload.error.status, 400);
    assert.equal(upload.error.statusCode, '403');

    // The refresh token outlives the access token and brings the session back.
    const refreshed = await account.client.auth.refreshSession();
    assert.equal(refreshed.error, null, refreshed.error?.message);
    const fresh = refreshed.data.session.access_token;
    assert.ok(jwtClaims(fresh).exp > jwtClaims(token).exp + lifetime - 5, 'the new token is valid on the moved clock');
    assert.deepEqual(ok(await account.client.from('devices').select('id'), 'select after the refresh', 200), []);
  });
});
