// Realtime through the official client, at its default protocol version
// (2.0.0, array frames) and at 1.0.0 (object frames, the one our own client
// speaks): a postgres_changes subscription on the notification rows receives
// the insert for its own device and nothing for a device of another account
// named in its filter.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { backend, newClient, newUser, ok } from '../lib/clients.mjs';

async function addDevice(account, hardwareId, name) {
  const row = ok(await account.client.from('devices')
    .insert({ device_id: hardwareId, name, color: 'ff2196f3', platform: 'linux' })
    .select('id').single(), `inserting the device ${name}`, 201);
  return row.id;
}

async function sendText(account, origin, target, text) {
  const created = await account.client.functions.invoke('create-transfer', {
    body: { kind: 'text', text_payload: text, file_name: null, file_url: null, file_size: 0, mime_type: 'text/plain',
            r2_key: null, target_device_ids: [target], origin_device_id: origin },
  });
  assert.equal(created.error, null, `create-transfer: ${created.error?.message}`);
  const notified = await account.client.functions.invoke('notifications', {
    body: { transfer_id: created.data.transfer_id, target_device_ids: [target], kind: 'text', text_payload: text,
            origin_device_id: origin, sender_name: 'someone', title: 'New Text', body: text },
  });
  assert.equal(notified.error, null, `notifications: ${notified.error?.message}`);
  return created.data.transfer_id;
}

// Waits for `condition` (checked every 20 ms); the limit is far beyond what
// a delivery takes, so only a delivery that never comes fails.
function until(condition, what, limitMs = 60_000) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const check = () => {
      if (condition()) return resolve();
      if (Date.now() - started > limitMs) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(check, 20);
    };
    check();
  });
}

const protocols = [
  { label: 'at the client\'s default protocol', options: undefined, vsn: '2.0.0' },
  { label: 'at protocol 1.0.0', options: { vsn: '1.0.0' }, vsn: '1.0.0' },
];

describe('realtime', () => {
  for (const [index, protocol] of protocols.entries()) {
    test(`${protocol.label}: the insert for its own device arrives; another account's device yields nothing`, async () => {
      const alice = await newUser(`rta${index}`);
      const bob = await newUser(`rtb${index}`);
      const here = await addDevice(alice, `hw-rt-here-${index}`, 'Here');
      await addDevice(alice, `hw-rt-there-${index}`, 'There');
      const bobsDevice = await addDevice(bob, `hw-rt-bob-${index}`, 'Bobs');

      const listener = newClient(backend(), protocol.options ? { realtime: protocol.options } : {});
      assert.equal(listener.realtime.vsn, protocol.vsn, 'the protocol version the client asks for');
      const { error } = await listener.auth.signInWithPassword({ email: alice.email, password: alice.password });
      assert.equal(error, null);
      const { data: { session } } = await listener.auth.getSession();
      await listener.realtime.setAuth(session.access_token);

      const own = [];
      const foreign = [];
      const statuses = [];
      const table = { event: 'INSERT', schema: 'public', table: 'realtime_notifications' };
      const channel = listener.channel('device_notifications')
        .on('postgres_changes', { ...table, filter: `device_id=eq.${bobsDevice}` }, (change) => foreign.push(change))
        .on('postgres_changes', { ...table, filter: `device_id=eq.${here}` }, (change) => own.push(change))
        .subscribe((status, err) => statuses.push([status, err?.message]));
      try {
        await until(() => statuses.some(([s]) => s === 'SUBSCRIBED'), `SUBSCRIBED (got ${JSON.stringify(statuses)})`);

        // Bob's row first: on the one socket it would arrive before alice's.
        await sendText(bob, `hw-rt-bob-${index}`, bobsDevice, 'for bob');
        const transfer = await sendText(alice, `hw-rt-there-${index}`, here, 'for alice');
        await until(() => own.length === 1, 'the insert for alice\'s device');
        assert.equal(foreign.length, 0, `delivered for another account's device: ${JSON.stringify(foreign)}`);
        const change = own[0];
        assert.equal(change.eventType, 'INSERT');
        assert.equal(change.table, 'realtime_notifications');
        assert.equal(change.new.device_id, here);
        assert.equal(change.new.data.transferId, transfer);
        assert.equal(change.new.data.textPayload, 'for alice');
        assert.equal(change.new.seen, false);
      } finally {
        await listener.removeChannel(channel);
        listener.realtime.disconnect();
      }
    });
  }
});
