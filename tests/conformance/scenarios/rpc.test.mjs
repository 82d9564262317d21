// RPCs through the official client: named parameters in, object and scalar
// answers out, the caller's identity applied, unknown functions refused.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { describe, test } from 'node:test';
import { newUser, ok, rejected } from '../lib/clients.mjs';

function device(name) {
  return {
    device_id: `hw-${randomBytes(6).toString('hex')}`,
    name,
    short_name: name.slice(0, 2).toUpperCase(),
    icon: 'computer',
    color: 'ff009688',
    platform: 'macos',
    is_online: true,
    push_enabled: true,
  };
}

describe('rpc', () => {
  test('dud answers the caller\'s own devices and nobody else\'s', async () => {
    const [owner, other] = await Promise.all([newUser('dud'), newUser('dudother')]);
    const inserted = ok(await owner.client.from('devices').insert([device('kilo'), device('lima')]).select('id'), 'insert', 201);

    const answer = ok(await owner.client.rpc('dud'), 'dud as the owner', 200);
    assert.equal(typeof answer, 'object');
    assert.ok(Array.isArray(answer.devices), `answer ${JSON.stringify(answer)}`);
    assert.deepEqual(answer.devices.map((row) => row.id).sort(), inserted.map((row) => row.id).sort());
    const kilo = answer.devices.find((row) => row.name === 'kilo');
    assert.equal(kilo.short_name, 'KI');
    assert.equal(kilo.is_online, true);
    assert.equal(kilo.push_enabled, true);
    assert.equal(kilo.color, 'ff009688');
    assert.equal(owner.client.lastExchange('POST', '/rest/v1/rpc/dud').method, 'POST');

    const foreign = ok(await other.client.rpc('dud'), 'dud as another user', 200);
    assert.deepEqual(foreign.devices ?? [], []);
  });

  test('a scalar answer arrives as a bare JSON value', async () => {
    const account = await newUser('totp');
    const answer = ok(await account.client.rpc('user_totp_enabled', { p_user_id: account.user.id }), 'user_totp_enabled', 200);
    assert.equal(answer, false, 'a new account has no authenticator');
  });

  test('an unknown function answers PGRST202', async () => {
    const account = await newUser('norpc');
    rejected(await account.client.rpc('no_such_function', { a: 1 }), { status: 404, code: 'PGRST202' }, 'unknown RPC');
  });

  // The platform finds a function by its name and argument names, so an
  // argument the function does not take means no such function.
  test('an unknown argument name answers PGRST202', async () => {
    const account = await newUser('noarg');
    rejected(await account.client.rpc('user_totp_enabled', { no_such_argument: 1 }), { status: 404, code: 'PGRST202' },
      'POST /rest/v1/rpc/user_totp_enabled {"no_such_argument":1}');
  });
});
