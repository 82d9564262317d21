// Tables through the official client's query builder: select with column
// lists and filters, insert, upsert, update and delete, each under the row
// rules (two users; neither sees nor changes the other's rows).

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { before, describe, test } from 'node:test';
import {
  backend, forgeClaims, forgeSignature, newClient, newUser, ok, rejected,
} from '../lib/clients.mjs';

// A `devices` row as this computer's registration writes it.
function deviceRow(overrides = {}) {
  const stamp = new Date().toISOString().replace('Z', '');
  return {
    device_id: `hw-${randomBytes(6).toString('hex')}`,
    name: 'Desk',
    short_name: 'DK',
    icon: 'laptop',
    color: 'ff2196f3',
    platform: 'macos',
    device_fingerprint: `macos_${randomBytes(4).toString('hex')}_${Date.now()}`,
    device_model: 'Mac14,2',
    device_brand: 'Unknown',
    device_name: 'Desk',
    system_version: '14.5',
    is_online: true,
    push_enabled: true,
    fcm_token: null,
    created_at: stamp,
    updated_at: stamp,
    ...overrides,
  };
}

const ids = (rows) => rows.map((row) => row.id).sort();

describe('tables under row rules', () => {
  let alice;
  let bob;
  // Alice's rows by name, as the server answered them.
  const mine = {};

  before(async () => {
    [alice, bob] = await Promise.all([newUser('alice'), newUser('bob')]);
    const rows = [
      deviceRow({ name: 'alpha', short_name: 'A', platform: 'macos', is_online: true, color: 'ff4caf50' }),
      deviceRow({ name: 'bravo', short_name: null, platform: 'linux', is_online: false, icon: 'tv' }),
      deviceRow({ name: 'charlie', short_name: 'C', platform: 'linux', is_online: true, fcm_token: 'tok-1' }),
      deviceRow({ name: 'delta', short_name: null, platform: 'windows', is_online: false }),
      deviceRow({ name: 'x,y (z).w', short_name: 'Q', platform: 'macos', is_online: true }),
    ];
    const inserted = ok(await alice.client.from('devices').insert(rows).select(), 'insert of five devices', 201);
    for (const row of inserted) mine[row.name] = row;
  });

  test('insert answers the new rows with server-set id and the owner from the token', () => {
    assert.deepEqual(Object.keys(mine).sort(), ['alpha', 'bravo', 'charlie', 'delta', 'x,y (z).w']);
    const seen = new Set();
    for (const row of Object.values(mine)) {
      assert.ok(row.id !== undefined && row.id !== null && row.id !== '', 'an id is assigned');
      assert.ok(!seen.has(row.id), 'ids are distinct');
      seen.add(row.id);
      assert.equal(row.user_id, alice.user.id, 'the owner is the caller');
    }
    // Values come back with their JSON types.
    assert.equal(mine.alpha.is_online, true);
    assert.equal(mine.bravo.is_online, false);
    assert.equal(mine.bravo.short_name, null);
    assert.equal(mine.alpha.fcm_token, null);
    assert.equal(mine.charlie.fcm_token, 'tok-1');
    assert.equal(mine.alpha.color, 'ff4caf50');
    assert.equal(mine.bravo.icon, 'tv');
  });

  test('insert without a representation answers 201 and no body', async () => {
    const result = await alice.client.from('devices').insert(deviceRow({ name: 'quiet' }));
    assert.equal(ok(result, 'minimal insert', 201), null);
    const found = ok(await alice.client.from('devices').select('name').eq('name', 'quiet'), 'read back');
    assert.deepEqual(found, [{ name: 'quiet' }]);
    ok(await alice.client.from('devices').delete().eq('name', 'quiet'), 'clean up', 204);
  });

  test('select with a column list answers only those columns', async () => {
    const rows = ok(await alice.client.from('devices').select('id,name').eq('id', mine.alpha.id), 'column list', 200);
    assert.deepEqual(rows, [{ id: mine.alpha.id, name: 'alpha' }]);
  });

  test('filters select exactly the matching rows', async () => {
    const names = (rows) => rows.map((row) => row.name).sort();
    const cases = [
      ['eq', (q) => q.eq('platform', 'linux'), ['bravo', 'charlie']],
      ['neq', (q) => q.neq('platform', 'linux'), ['alpha', 'delta', 'x,y (z).w']],
      ['gt', (q) => q.gt('name', 'bravo'), ['charlie', 'delta', 'x,y (z).w']],
      ['gte', (q) => q.gte('name', 'bravo'), ['bravo', 'charlie', 'delta', 'x,y (z).w']],
      ['lt', (q) => q.lt('name', 'charlie'), ['alpha', 'bravo']],
      ['lte', (q) => q.lte('name', 'charlie'), ['alpha', 'bravo', 'charlie']],
      ['like', (q) => q.like('name', '%ar%'), ['charlie']],
      ['like is case-sensitive', (q) => q.like('name', '%AR%'), []],
      ['ilike', (q) => q.ilike('name', '%RAV%'), ['bravo']],
      ['in', (q) => q.in('name', ['alpha', 'delta', 'nobody']), ['alpha', 'delta']],
      ['in with reserved characters', (q) => q.in('name', ['x,y (z).w']), ['x,y (z).w']],
      ['eq with reserved characters', (q) => q.eq('name', 'x,y (z).w'), ['x,y (z).w']],
      ['is null', (q) => q.is('short_name', null), ['bravo', 'delta']],
      ['not is null', (q) => q.not('short_name', 'is', null), ['alpha', 'charlie', 'x,y (z).w']],
      ['is true', (q) => q.is('is_online', true), ['alpha', 'charlie', 'x,y (z).w']],
      ['is false', (q) => q.is('is_online', false), ['bravo', 'delta']],
      ['eq on a boolean', (q) => q.eq('is_online', false), ['bravo', 'delta']],
      ['not in', (q) => q.not('name', 'in', '(alpha,bravo)'), ['charlie', 'delta', 'x,y (z).w']],
      ['or', (q) => q.or('name.eq.alpha,platform.eq.windows'), ['alpha', 'delta']],
      ['or with nested and', (q) => q.or('name.eq.alpha,and(platform.eq.linux,is_online.is.true)'), ['alpha', 'charlie']],
      ['two or groups are ANDed', (q) => q.or('platform.eq.linux,platform.eq.macos').or('is_online.is.false,name.eq.alpha'), ['alpha', 'bravo']],
      ['filters are ANDed', (q) => q.eq('platform', 'linux').eq('is_online', true), ['charlie']],
      ['no match', (q) => q.eq('name', 'nobody'), []],
    ];
    for (const [what, filter, expected] of cases) {
      const rows = ok(await filter(alice.client.from('devices').select('name')), what, 200);
      assert.deepEqual(names(rows), expected, what);
    }
  });

  test('order, nulls placement, limit and offset', async () => {
    const query = () => alice.client.from('devices').select('name,short_name');
    const desc = ok(await query().order('name', { ascending: false }), 'order desc');
    assert.deepEqual(desc.map((row) => row.name), ['x,y (z).w', 'delta', 'charlie', 'bravo', 'alpha']);

    const nullsFirst = ok(await query().order('short_name', { ascending: true, nullsFirst: true }).order('name'), 'nulls first');
    assert.deepEqual(nullsFirst.map((row) => row.name), ['bravo', 'delta', 'alpha', 'charlie', 'x,y (z).w']);
    const nullsLast = ok(await query().order('short_name', { ascending: false, nullsFirst: false }).order('name'), 'nulls last');
    assert.deepEqual(nullsLast.map((row) => row.name), ['x,y (z).w', 'charlie', 'alpha', 'bravo', 'delta']);

    const limited = ok(await query().order('name').limit(2), 'limit');
    assert.deepEqual(limited.map((row) => row.name), ['alpha', 'bravo']);
    const ranged = ok(await query().order('name').range(1, 3), 'range (offset + limit)');
    assert.deepEqual(ranged.map((row) => row.name), ['bravo', 'charlie', 'delta']);
    const exchange = alice.client.lastExchange('GET', '/rest/v1/devices');
    assert.equal(exchange.query.get('offset'), '1');
    assert.equal(exchange.query.get('limit'), '3');
  });

  test('exact counts, with and without rows', async () => {
    const counted = await alice.client.from('devices').select('name', { count: 'exact' }).eq('platform', 'macos').order('name').limit(1);
    assert.deepEqual(ok(counted, 'count with a limit'), [{ name: 'alpha' }]);
    assert.equal(counted.count, 2, 'the count covers every matching row, not only the page');
    const head = await alice.client.from('devices').select('*', { count: 'exact', head: true });
    assert.equal(ok(head, 'head count', 200), null);
    assert.equal(head.count, 5);
    const foreign = await bob.client.from('devices').select('*', { count: 'exact', head: true });
    assert.equal(foreign.count, 0, 'rows of others are not counted');
  });

  test('single and maybe-single', async () => {
    const one = ok(await alice.client.from('devices').select('id,name').eq('id', mine.charlie.id).single(), 'single', 200);
    assert.deepEqual(one, { id: mine.charlie.id, name: 'charlie' });
    assert.match(alice.client.lastExchange('GET', '/rest/v1/devices').responseHeaders.get('content-type'),
      /^application\/vnd\.pgrst\.object\+json/);

    rejected(await alice.client.from('devices').select('id').eq('name', 'nobody').single(),
      { status: 406, code: 'PGRST116' }, 'single with no row');
    rejected(await alice.client.from('devices').select('id').eq('platform', 'linux').single(),
      { status: 406, code: 'PGRST116' }, 'single with two rows');

    assert.equal(ok(await alice.client.from('devices').select('id').eq('name', 'nobody').maybeSingle(), 'maybe-single, none'), null);
    const maybe = ok(await alice.client.from('devices').select('name').eq('name', 'delta').maybeSingle(), 'maybe-single, one');
    assert.deepEqual(maybe, { name: 'delta' });
  });

  test('update changes the matching rows only and answers them', async () => {
    const target = ok(await alice.client.from('devices').insert(deviceRow({ name: 'echo', icon: 'tv' })).select().single(), 'insert', 201);
    const updated = ok(await alice.client.from('devices').update({ name: 'echo-2', push_enabled: false })
      .eq('id', target.id).select(), 'update with representation', 200);
    assert.equal(updated.length, 1);
    assert.equal(updated[0].id, target.id);
    assert.equal(updated[0].name, 'echo-2');
    assert.equal(updated[0].push_enabled, false);
    assert.equal(updated[0].icon, 'tv', 'columns not named stay');
    assert.equal(updated[0].user_id, alice.user.id);

    assert.equal(ok(await alice.client.from('devices').update({ icon: 'watch' }).eq('id', target.id), 'minimal update', 204), null);
    const read = ok(await alice.client.from('devices').select('name,icon,push_enabled').eq('id', target.id).single(), 'read back');
    assert.deepEqual(read, { name: 'echo-2', icon: 'watch', push_enabled: false });
    // The other rows kept their names.
    const others = ok(await alice.client.from('devices').select('name').neq('id', target.id), 'others');
    assert.equal(others.some((row) => row.name.startsWith('echo')), false);
    ok(await alice.client.from('devices').delete().eq('id', target.id), 'clean up', 204);
  });

  test('delete removes the matching rows only and answers them', async () => {
    const rows = ok(await alice.client.from('devices').insert([deviceRow({ name: 'foxtrot' }), deviceRow({ name: 'golf' })]).select(), 'insert', 201);
    const deleted = ok(await alice.client.from('devices').delete().eq('name', 'foxtrot').select(), 'delete with representation', 200);
    assert.deepEqual(ids(deleted), [rows.find((row) => row.name === 'foxtrot').id]);
    assert.deepEqual(ok(await alice.client.from('devices').select('id').eq('name', 'foxtrot'), 'gone'), []);

    assert.equal(ok(await alice.client.from('devices').delete().eq('name', 'golf'), 'minimal delete', 204), null);
    assert.deepEqual(ok(await alice.client.from('devices').select('id').in('name', ['foxtrot', 'golf']), 'both gone'), []);
    const rest = ok(await alice.client.from('devices').select('name'), 'the rest');
    assert.equal(rest.length, 5, 'the five rows of the fixture are still there');
  });

  test('another user sees none of the rows', async () => {
    assert.deepEqual(ok(await bob.client.from('devices').select('*'), 'bob reads every visible row', 200), []);
    assert.deepEqual(ok(await bob.client.from('devices').select('id').eq('id', mine.alpha.id), 'bob asks by id'), []);
    rejected(await bob.client.from('devices').select('id').eq('id', mine.alpha.id).single(),
      { status: 406, code: 'PGRST116' }, 'bob asks for one of alice\'s rows as a single object');
  });

  test('another user can neither update nor delete the rows', async () => {
    const updated = ok(await bob.client.from('devices').update({ name: 'hijacked' }).eq('id', mine.alpha.id).select(), 'bob updates by id');
    assert.deepEqual(updated, []);
    const everything = ok(await bob.client.from('devices').update({ name: 'hijacked' }).neq('name', '').select(), 'bob updates without a real filter');
    assert.deepEqual(everything, []);
    const deleted = ok(await bob.client.from('devices').delete().eq('id', mine.bravo.id).select(), 'bob deletes by id');
    assert.deepEqual(deleted, []);

    const rows = ok(await alice.client.from('devices').select('id,name').in('id', [mine.alpha.id, mine.bravo.id]).order('name'), 'alice reads back');
    assert.deepEqual(rows, [{ id: mine.alpha.id, name: 'alpha' }, { id: mine.bravo.id, name: 'bravo' }]);
  });

  test('an owner column in the body does not make a row someone else\'s', async () => {
    const result = await bob.client.from('devices').insert(deviceRow({ name: 'planted', user_id: alice.user.id })).select();
    if (result.error) {
      rejected(result, { status: 403, code: '42501' }, 'insert naming another owner');
    } else {
      assert.equal(result.data[0].user_id, bob.user.id, 'the owner is taken from the token');
    }
    assert.deepEqual(ok(await alice.client.from('devices').select('id').eq('name', 'planted'), 'alice looks for it'), []);
    ok(await bob.client.from('devices').delete().eq('name', 'planted'), 'clean up');
  });

  test('an anonymous caller sees no rows', async () => {
    const result = await newClient().from('devices').select('*');
    if (result.error) {
      assert.equal(result.status, 401, `anonymous read: ${JSON.stringify(result.error)}`);
    } else {
      assert.deepEqual(result.data, []);
    }
  });

  test('a forged token reads nothing and writes nothing', async () => {
    const token = alice.session.access_token;
    const forgeries = [
      ['changed signature', forgeSignature(token)],
      ['another subject under the same signature', forgeClaims(token, { sub: bob.user.id })],
      ['role raised under the same signature', forgeClaims(token, { role: 'service_role' })],
      ['garbage token', 'not-a-jwt'],
    ];
    for (const [what, forged] of forgeries) {
      const client = newClient(backend(), { accessToken: forged });
      rejected(await client.from('devices').select('id'), { status: 401, code: 'PGRST301' }, `select with a ${what}`);
      rejected(await client.from('devices').insert(deviceRow({ name: 'forged' })), { status: 401, code: 'PGRST301' }, `insert with a ${what}`);
      rejected(await client.from('devices').delete().eq('id', mine.alpha.id), { status: 401, code: 'PGRST301' }, `delete with a ${what}`);
    }
    const rows = ok(await alice.client.from('devices').select('name').order('name'), 'alice reads back');
    assert.deepEqual(rows.map((row) => row.name), ['alpha', 'bravo', 'charlie', 'delta', 'x,y (z).w']);
  });

  test('bad requests get the platform\'s error answers and change nothing', async () => {
    rejected(await alice.client.from('devices').select('id,no_such_column'), { status: 400, code: '42703' }, 'unknown column in select');
    rejected(await alice.client.from('devices').select('id').eq('no_such_column', 1), { status: 400, code: '42703' }, 'unknown column in a filter');
    rejected(await alice.client.from('devices').insert(deviceRow({ no_such_column: 1 })), { status: 400, code: 'PGRST204' }, 'unknown column in a body');
    rejected(await alice.client.from('no_such_table').select('*'), { status: 404, code: 'PGRST205' }, 'unknown table');
    rejected(await alice.client.from('devices').select('id').filter('name', 'nosuchop', 'x'), { status: 400, code: 'PGRST100' }, 'unknown operator');
    rejected(await alice.client.from('devices').insert({ ...deviceRow(), id: mine.alpha.id }), { status: 409, code: '23505' }, 'duplicate key');
    const rows = ok(await alice.client.from('devices').select('id'), 'after the bad requests');
    assert.equal(rows.length, 5);
  });
});

describe('upsert', () => {
  test('inserts a row, then merges into the row with the same key', async () => {
    const account = await newUser('upsert');
    const users = () => account.client.from('users');
    const id = account.user.id;

    const first = ok(await users().upsert({ id, email: account.email, first_name: 'Ada', country: 'Norway', is_online: true }).select(),
      'first upsert', 201);
    assert.equal(first.length, 1);
    assert.equal(first[0].id, id);
    assert.equal(first[0].first_name, 'Ada');

    const second = ok(await users().upsert({ id, first_name: 'Ada Mae', last_name: 'Lovelace' }).select(), 'second upsert', 201);
    assert.equal(second.length, 1);
    assert.equal(second[0].first_name, 'Ada Mae');
    assert.equal(second[0].last_name, 'Lovelace');
    assert.equal(second[0].country, 'Norway', 'merge-duplicates leaves unnamed columns as they were');
    assert.equal(second[0].email, account.email);
    const prefer = account.client.lastExchange('POST', '/rest/v1/users').requestHeaders.get('prefer');
    assert.match(prefer, /resolution=merge-duplicates/);

    const ignored = await users().upsert({ id, first_name: 'Ignored' }, { ignoreDuplicates: true }).select();
    assert.deepEqual(ok(ignored, 'upsert ignoring duplicates', 201), []);

    const rows = ok(await users().select('id,first_name,last_name,country').eq('id', id), 'read back');
    assert.deepEqual(rows, [{ id, first_name: 'Ada Mae', last_name: 'Lovelace', country: 'Norway' }]);
  });

  test('upsert on a named conflict column', async () => {
    const account = await newUser('upsertdev');
    const row = deviceRow({ name: 'hotel' });
    const first = ok(await account.client.from('devices').upsert(row).select(), 'upsert of a new device', 201);
    const again = ok(await account.client.from('devices').upsert({ ...row, id: first[0].id, name: 'hotel-2' }, { onConflict: 'id' }).select(),
      'upsert on id', 201);
    assert.equal(again.length, 1);
    assert.equal(again[0].id, first[0].id);
    assert.equal(again[0].name, 'hotel-2');
    assert.equal(account.client.lastExchange('POST', '/rest/v1/devices').query.get('on_conflict'), 'id');
    const rows = ok(await account.client.from('devices').select('id,name'), 'read back');
    assert.deepEqual(rows, [{ id: first[0].id, name: 'hotel-2' }]);
  });

  test('another user\'s upsert on the same key changes nothing', async () => {
    const [owner, other] = await Promise.all([newUser('owner'), newUser('other')]);
    ok(await owner.client.from('users').upsert({ id: owner.user.id, email: owner.email, first_name: 'Grace' }), 'owner upsert', 201);

    const result = await other.client.from('users').upsert({ id: owner.user.id, first_name: 'Mallory' }).select();
    if (result.error) {
      assert.ok([401, 403, 409].includes(result.status), `unexpected status ${result.status}: ${JSON.stringify(result.error)}`);
    } else {
      assert.ok(result.data.every((row) => row.first_name !== 'Mallory' || row.id !== owner.user.id));
    }
    const rows = ok(await owner.client.from('users').select('id,first_name').eq('id', owner.user.id), 'owner reads back');
    assert.deepEqual(rows, [{ id: owner.user.id, first_name: 'Grace' }]);
  });
});
