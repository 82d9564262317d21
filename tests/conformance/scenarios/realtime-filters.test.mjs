// Realtime filters through the official client: bindings with every
// operator the platform's server takes (eq, neq, lt, lte, gt, gte, in), some
// written by the client's own filter builder, each receive exactly the
// notification rows they pass, their values compared by the column's type
// (UUIDs in upper case, timestamps in other zones); and a refused filter
// is told in the channel's system message.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { postgresChangesFilter } from '@supabase/realtime-js';
import { backend, newClient, newUser } from '../lib/clients.mjs';
import { addDevice, sendText, until } from '../lib/realtime.mjs';

// `ms` as an ISO 8601 time in the zone `offsetMinutes` east of UTC.
function zoned(ms, offsetMinutes) {
  const local = new Date(ms + offsetMinutes * 60_000).toISOString().replace('Z', '');
  const sign = offsetMinutes < 0 ? '-' : '+';
  const abs = Math.abs(offsetMinutes);
  return `${local}${sign}${String(Math.floor(abs / 60)).padStart(2, '0')}:${String(abs % 60).padStart(2, '0')}`;
}

async function signedInListener(account, options) {
  const listener = newClient(backend(), options ? { realtime: options } : {});
  const { error } = await listener.auth.signInWithPassword({ email: account.email, password: account.password });
  assert.equal(error, null);
  const { data: { session } } = await listener.auth.getSession();
  await listener.realtime.setAuth(session.access_token);
  return listener;
}

const protocols = [
  { label: 'at the client\'s default protocol', options: undefined },
  { label: 'at protocol 1.0.0', options: { vsn: '1.0.0' } },
];

describe('realtime filters', () => {
  for (const [index, protocol] of protocols.entries()) {
    test(`${protocol.label}: each binding receives exactly the rows its filter passes`, async () => {
      const alice = await newUser(`rtf${index}`);
      const bob = await newUser(`rtfb${index}`);
      const origin = `hw-rtf-origin-${index}`;
      await addDevice(alice, origin, 'Origin');
      const here = await addDevice(alice, `hw-rtf-here-${index}`, 'Here');
      const there = await addDevice(alice, `hw-rtf-there-${index}`, 'There');
      const third = await addDevice(alice, `hw-rtf-third-${index}`, 'Third');
      const bobs = await addDevice(bob, `hw-rtf-bob-${index}`, 'Bobs');
      const listener = await signedInListener(alice, protocol.options);

      // The rows: one text to each of three devices, each with its own title.
      const rows = [
        { device: here, title: 'Plain' },
        { device: there, title: 'New, Text' },
        { device: third, title: 'Other' },
      ];
      const now = Date.now();
      const hour = 3_600_000;
      // Each filter, and the titles of the rows it passes. The times are an
      // hour off in zones that put their wall-clock text on the other side
      // of the rows' own: compared as text they would pass the wrong rows.
      const bindings = [
        { name: 'eq, upper case', filter: `device_id=eq.${here.toUpperCase()}`, passes: ['Plain'] },
        { name: 'neq', filter: postgresChangesFilter().neq('device_id', here), passes: ['New, Text', 'Other'] },
        { name: 'in, upper case', filter: postgresChangesFilter().in('device_id', [there.toUpperCase(), bobs]), passes: ['New, Text'] },
        { name: 'in, quoted item', filter: postgresChangesFilter().in('title', ['New, Text', 'Other']), passes: ['New, Text', 'Other'] },
        { name: 'gt, an hour ago east of UTC', filter: postgresChangesFilter().gt('created_at', zoned(now - hour, 300)), passes: ['Plain', 'New, Text', 'Other'] },
        { name: 'lt, in an hour west of UTC', filter: postgresChangesFilter().lt('created_at', zoned(now + hour, -300)), passes: ['Plain', 'New, Text', 'Other'] },
        { name: 'gte, in an hour west of UTC', filter: postgresChangesFilter().gte('created_at', zoned(now + hour, -300)), passes: [] },
        { name: 'lte, an hour ago east of UTC', filter: postgresChangesFilter().lte('created_at', zoned(now - hour, 300)), passes: [] },
      ];
      const received = new Map(bindings.map((b) => [b.name, []]));
      const statuses = [];
      let channel = listener.channel(`filters-${index}`);
      for (const b of bindings) {
        channel = channel.on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'realtime_notifications', filter: b.filter },
          (change) => received.get(b.name).push(change.new.title));
      }
      // A second channel whose filters the server refuses.
      const systems = [];
      const refused = listener.channel(`refused-${index}`)
        .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'realtime_notifications', filter: `device_id=like.${here}` }, () => {})
        .on('system', {}, (message) => systems.push(message));
      channel.subscribe((status, err) => statuses.push([status, err?.message]));
      refused.subscribe();
      try {
        await until(() => statuses.some(([s]) => s === 'SUBSCRIBED'), `SUBSCRIBED (got ${JSON.stringify(statuses)})`);
        await until(() => systems.length > 0, 'the refused channel\'s system message');
        assert.equal(systems[0].status, 'error', JSON.stringify(systems));
        assert.equal(systems[0].message, `Error parsing \`filter\` params: device_id=like.${here}`);

        for (const row of rows) await sendText(alice, origin, row.device, `for ${row.title}`, row.title);
        // Every row passes the 'gt' binding: once it has all three, every
        // frame of these rows has come (one frame a row carries all its bindings).
        await until(() => received.get('gt, an hour ago east of UTC').length === rows.length, 'the rows on the gt binding');
        for (const b of bindings) {
          assert.deepEqual([...received.get(b.name)].sort(), [...b.passes].sort(), `${b.name}: ${typeof b.filter === 'string' ? b.filter : b.filter.build()}`);
        }
      } finally {
        await listener.removeChannel(channel);
        await listener.removeChannel(refused);
        listener.realtime.disconnect();
      }
    });
  }
});
