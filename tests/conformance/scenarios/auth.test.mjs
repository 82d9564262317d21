// Authentication through the official client: sign-up, password sign-in,
// refresh with rotating tokens, get / update user, sign-out.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  UUID, assertClientError, backend, forgeClaims, forgeSignature, jwtClaims, newClient, newUser, nowSeconds,
  signedInClient, strongPassword, uniqueEmail,
} from '../lib/clients.mjs';

function assertSession(session, user, what) {
  assert.ok(session, `${what}: no session`);
  assert.equal(typeof session.access_token, 'string', `${what}: access_token`);
  assert.equal(session.token_type, 'bearer', `${what}: token_type`);
  assert.ok(Number.isInteger(session.expires_in) && session.expires_in > 0, `${what}: expires_in ${session.expires_in}`);
  assert.ok(typeof session.refresh_token === 'string' && session.refresh_token.length > 0, `${what}: refresh_token`);
  const claims = jwtClaims(session.access_token);
  // Seconds, not milliseconds, and the same instant as the token's exp. The
  // server's clock may run ahead of ours (tests can advance it), so times are
  // compared with each other and only loosely with the local clock.
  assert.equal(session.expires_at, claims.exp, `${what}: expires_at must equal the JWT exp`);
  assert.ok(Math.abs(claims.exp - claims.iat - session.expires_in) <= 2, `${what}: exp ${claims.exp} - iat ${claims.iat} vs expires_in ${session.expires_in}`);
  assert.ok(claims.iat > nowSeconds() - 60 && claims.iat < nowSeconds() + 86400, `${what}: iat ${claims.iat} is not a time in seconds`);
  assert.equal(claims.sub, user.id, `${what}: sub`);
  assert.equal(claims.aud, 'authenticated', `${what}: aud`);
  assert.equal(claims.role, 'authenticated', `${what}: role`);
  assert.equal(claims.email, user.email, `${what}: email claim`);
  assert.match(claims.session_id, UUID, `${what}: session_id`);
  assert.equal(claims.aal, 'aal1', `${what}: aal`);
  assert.ok(Array.isArray(claims.amr) && claims.amr.length > 0, `${what}: amr`);
  assert.equal(session.user.id, user.id, `${what}: session.user`);
  return claims;
}

describe('sign-up', () => {
  test('answers a session and the new, unconfirmed user with its metadata', async () => {
    const client = newClient();
    const email = uniqueEmail('signup');
    const password = strongPassword();
    const { data, error } = await client.auth.signUp({
      email, password, options: { data: { first_name: 'Ada', country: 'Norway' } },
    });
    assert.equal(error, null, error?.message);
    const { user, session } = data;

    assert.match(user.id, UUID);
    assert.equal(user.email, email);
    assert.equal(user.aud, 'authenticated');
    assert.equal(user.role, 'authenticated');
    assert.equal(user.phone, '', 'phone is an empty string when unset');
    assert.deepEqual(pick(user.user_metadata, ['first_name', 'country']), { first_name: 'Ada', country: 'Norway' });
    assert.equal(user.app_metadata.provider, 'email');
    assert.deepEqual(user.app_metadata.providers, ['email']);
    assert.equal(user.email_confirmed_at, undefined, 'a new address is unconfirmed (field omitted)');
    assert.ok(!Number.isNaN(Date.parse(user.created_at)), `created_at ${user.created_at}`);
    assert.equal(user.identities.length, 1);
    assert.equal(user.identities[0].provider, 'email');
    assert.equal(user.identities[0].user_id, user.id);
    assert.equal(user.identities[0].identity_data.email, email);
    assert.equal(user.is_anonymous, false);

    const claims = assertSession(session, user, 'sign-up');
    assert.equal(claims.user_metadata?.first_name, 'Ada');

    const exchange = client.lastExchange('POST', '/auth/v1/signup');
    assert.equal(exchange.status, 200);
  });

  test('a second sign-up with the same address makes no second account', async () => {
    const first = await newUser('dup');
    const client = newClient();
    const { data, error } = await client.auth.signUp({ email: first.email, password: strongPassword() });
    if (error) {
      assertClientError(error, { name: 'AuthApiError', status: 422, code: 'user_already_exists', message: 'User already registered' });
    } else {
      // The anti-enumeration answer: a made-up user without identities and no session.
      assert.equal(data.session, null);
      assert.deepEqual(data.user.identities, []);
      assert.notEqual(data.user.id, first.user.id);
    }
    // The first password still signs in, the second one does not.
    const again = await client.auth.signInWithPassword({ email: first.email, password: first.password });
    assert.equal(again.error, null, again.error?.message);
    assert.equal(again.data.user.id, first.user.id);
  });

  test('rejects a sign-up without a password or with a malformed address', async () => {
    const client = newClient();
    const cases = [
      { email: uniqueEmail('nopw'), password: '', status: 400 },
      { email: 'not-an-address', password: strongPassword(), status: 400 },
    ];
    for (const { email, password, status } of cases) {
      const { data, error } = await client.auth.signUp({ email, password });
      assertClientError(error, { name: 'AuthApiError', status }, `sign-up of "${email}" / "${password}"`);
      assert.equal(data.session, null);
      assert.equal(data.user, null);
    }
  });
});

describe('password sign-in', () => {
  test('answers a new session of the same user, with the auth error format of the version header', async () => {
    const account = await newUser('signin');
    const { client, session, user } = await signedInClient(account.email, account.password);

    assert.equal(user.id, account.user.id);
    assert.equal(user.email, account.email);
    assert.ok(user.last_sign_in_at && !Number.isNaN(Date.parse(user.last_sign_in_at)), 'last_sign_in_at');
    const claims = assertSession(session, user, 'sign-in');
    assert.notEqual(claims.session_id, jwtClaims(account.session.access_token).session_id, 'a sign-in opens a new session');
    assert.ok(claims.amr.some((entry) => entry.method === 'password'), `amr ${JSON.stringify(claims.amr)}`);
    assert.notEqual(session.refresh_token, account.session.refresh_token);

    const exchange = client.lastExchange('POST', '/auth/v1/token');
    assert.equal(exchange.query.get('grant_type'), 'password');
    assert.equal(exchange.requestHeaders.get('x-supabase-api-version'), '2024-01-01');
  });

  test('answers invalid_credentials for a wrong password and for an unknown address alike', async () => {
    const account = await newUser('badpw');
    const client = newClient();
    for (const [email, password] of [[account.email, `${account.password}x`], [uniqueEmail('nobody'), account.password]]) {
      const { data, error } = await client.auth.signInWithPassword({ email, password });
      assertClientError(error, {
        name: 'AuthApiError', status: 400, code: 'invalid_credentials', message: 'Invalid login credentials',
      }, `sign-in of ${email}`);
      assert.equal(data.session, null);
      const exchange = client.lastExchange('POST', '/auth/v1/token');
      assert.equal(exchange.responseHeaders.get('x-supabase-api-version'), '2024-01-01',
        'the answer echoes the API version it was written in');
      assert.deepEqual(JSON.parse(exchange.body), { code: 'invalid_credentials', message: 'Invalid login credentials' });
    }
  });
});

describe('refresh', () => {
  test('rotates the refresh token and keeps the session', async () => {
    const account = await newUser('refresh');
    const before = account.session;
    const { data, error } = await account.client.auth.refreshSession();
    assert.equal(error, null, error?.message);
    const after = data.session;
    assertSession(after, account.user, 'refresh');
    assert.notEqual(after.refresh_token, before.refresh_token, 'a refresh answers a new refresh token');
    assert.equal(jwtClaims(after.access_token).session_id, jwtClaims(before.access_token).session_id);
    assert.equal(data.user.id, account.user.id);
    assert.equal(account.client.lastExchange('POST', '/auth/v1/token').query.get('grant_type'), 'refresh_token');

    // The client now holds the new session and uses it.
    const current = await account.client.auth.getSession();
    assert.equal(current.data.session.access_token, after.access_token);
    const user = await account.client.auth.getUser();
    assert.equal(user.error, null, user.error?.message);
    assert.equal(user.data.user.id, account.user.id);
  });

  test('a retried refresh with the parent of the active token is tolerated', async () => {
    // A refresh whose answer was lost is retried with the same token: the
    // server must not treat that as theft, and the session must go on.
    const account = await newUser('retry');
    const sessionId = jwtClaims(account.session.access_token).session_id;
    const first = account.session.refresh_token;
    const second = (await account.client.auth.refreshSession()).data.session;
    assert.ok(second, 'the first refresh succeeds');

    const retry = await newClient().auth.refreshSession({ refresh_token: first });
    assert.equal(retry.error, null, retry.error?.message);
    assert.equal(jwtClaims(retry.data.session.access_token).session_id, sessionId);
    assert.equal(retry.data.user.id, account.user.id);

    // Whoever holds the newest token can still go on.
    const holder = await account.client.auth.refreshSession();
    assert.equal(holder.error, null, holder.error?.message);
    assert.equal(jwtClaims(holder.data.session.access_token).session_id, sessionId);
    const user = await account.client.auth.getUser();
    assert.equal(user.error, null, user.error?.message);
  });

  test('answers refresh_token_not_found for an unknown token', async () => {
    const client = newClient();
    const { data, error } = await client.auth.refreshSession({ refresh_token: 'no-such-token-0123456789' });
    assertClientError(error, {
      name: 'AuthApiError', status: 400, code: 'refresh_token_not_found', message: 'Invalid Refresh Token: Refresh Token Not Found',
    }, 'refresh with an unknown token');
    assert.equal(data.session, null);
  });
});

describe('get and update user', () => {
  test('get user answers the signed-in user', async () => {
    const account = await newUser('getuser', { first_name: 'Lin' });
    const { data, error } = await account.client.auth.getUser();
    assert.equal(error, null, error?.message);
    assert.equal(data.user.id, account.user.id);
    assert.equal(data.user.email, account.email);
    assert.equal(data.user.user_metadata.first_name, 'Lin');
    assert.equal(account.client.lastExchange('GET', '/auth/v1/user').requestHeaders.get('authorization'),
      `Bearer ${account.session.access_token}`);
  });

  test('update merges metadata key by key and null deletes a key', async () => {
    const account = await newUser('update', { first_name: 'Lin', hear_about: 'friend' });
    const first = await account.client.auth.updateUser({ data: { last_name: 'Park', country: 'Chile' } });
    assert.equal(first.error, null, first.error?.message);
    assert.deepEqual(
      pick(first.data.user.user_metadata, ['first_name', 'hear_about', 'last_name', 'country']),
      { first_name: 'Lin', hear_about: 'friend', last_name: 'Park', country: 'Chile' });

    const second = await account.client.auth.updateUser({ data: { hear_about: null, first_name: 'Lina' } });
    assert.equal(second.error, null, second.error?.message);
    assert.equal(second.data.user.user_metadata.first_name, 'Lina');
    assert.equal('hear_about' in second.data.user.user_metadata, false, 'a key set to null is deleted');
    assert.equal(second.data.user.user_metadata.last_name, 'Park');

    // Read back by another session of the same account.
    const other = await signedInClient(account.email, account.password);
    const read = await other.client.auth.getUser();
    assert.equal(read.data.user.user_metadata.first_name, 'Lina');
    assert.equal(read.data.user.user_metadata.country, 'Chile');
    assert.equal('hear_about' in read.data.user.user_metadata, false);
  });

  test('a password change takes effect for the next sign-in', async () => {
    const account = await newUser('passwd');
    const newPassword = strongPassword();
    const { data, error } = await account.client.auth.updateUser({ password: newPassword });
    assert.equal(error, null, error?.message);
    assert.equal(data.user.id, account.user.id);

    const client = newClient();
    const old = await client.auth.signInWithPassword({ email: account.email, password: account.password });
    assertClientError(old.error, { status: 400, code: 'invalid_credentials' }, 'sign-in with the old password');
    const fresh = await client.auth.signInWithPassword({ email: account.email, password: newPassword });
    assert.equal(fresh.error, null, fresh.error?.message);
    assert.equal(fresh.data.user.id, account.user.id);

    const same = await account.client.auth.updateUser({ password: newPassword });
    assertClientError(same.error, { name: 'AuthApiError', status: 422, code: 'same_password' }, 'setting the same password');
  });

  test('a forged or altered token is refused with bad_jwt', async () => {
    const account = await newUser('forged');
    const token = account.session.access_token;
    const client = newClient();
    for (const [what, forged] of [
      ['changed signature', forgeSignature(token)],
      ['changed subject', forgeClaims(token, { sub: '00000000-0000-4000-8000-000000000000' })],
      ['pushed expiry', forgeClaims(token, { exp: jwtClaims(token).exp + 86400 })],
    ]) {
      const { data, error } = await client.auth.getUser(forged);
      assertClientError(error, { name: 'AuthApiError', status: 403, code: 'bad_jwt' }, `get user with a ${what}`);
      assert.equal(data.user, null);
    }
    const { url, anonKey } = backend();
    const missing = await fetch(`${url}/auth/v1/user`, { headers: { apikey: anonKey, 'X-Supabase-Api-Version': '2024-01-01' } });
    assert.equal(missing.status, 401, 'no bearer at all');
    assert.equal((await missing.json()).code, 'no_authorization');
  });
});

describe('sign-out', () => {
  test('global sign-out ends every session of the account on the server', async () => {
    const account = await newUser('signout');
    const other = await signedInClient(account.email, account.password);
    const accessToken = account.session.access_token;

    const { error } = await account.client.auth.signOut();
    assert.equal(error, null, error?.message);
    assert.equal(account.client.lastExchange('POST', '/auth/v1/logout').status, 204);
    assert.equal((await account.client.auth.getSession()).data.session, null, 'the client forgets its session');

    // The old access token names a session that no longer exists.
    const probe = newClient();
    const user = await probe.auth.getUser(accessToken);
    assert.ok(user.error, 'get user with the signed-out token must fail');
    const exchange = probe.lastExchange('GET', '/auth/v1/user');
    assert.equal(exchange.status, 403);
    assert.equal(JSON.parse(exchange.body).code, 'session_not_found');

    // Neither refresh token works any more, and the other session is gone too.
    for (const token of [account.session.refresh_token, other.session.refresh_token]) {
      const refreshed = await newClient().auth.refreshSession({ refresh_token: token });
      assert.ok(refreshed.error, 'refresh after a global sign-out must fail');
      assert.equal(refreshed.error.status, 400);
    }
    const otherUser = await newClient().auth.getUser(other.session.access_token);
    assert.ok(otherUser.error, 'the other session was signed out too');
  });

  test('local sign-out ends only this session', async () => {
    const account = await newUser('local');
    const other = await signedInClient(account.email, account.password);

    const { error } = await account.client.auth.signOut({ scope: 'local' });
    assert.equal(error, null, error?.message);
    const exchange = account.client.lastExchange('POST', '/auth/v1/logout');
    assert.equal(exchange.query.get('scope'), 'local');
    assert.equal(exchange.status, 204);

    const gone = await newClient().auth.refreshSession({ refresh_token: account.session.refresh_token });
    assert.ok(gone.error, 'the signed-out session cannot refresh');

    const still = await other.client.auth.getUser();
    assert.equal(still.error, null, still.error?.message);
    assert.equal(still.data.user.id, account.user.id);
    const refreshed = await other.client.auth.refreshSession();
    assert.equal(refreshed.error, null, refreshed.error?.message);
  });
});

function pick(object, keys) {
  return Object.fromEntries(keys.map((key) => [key, object[key]]));
}
