// Helpers of the realtime scenarios: a device of an account, a text sent to
// one of its devices (whose notification row is the change a channel sees),
// and waiting for what the channel's callbacks collect.

import assert from 'node:assert/strict';
import { ok } from './clients.mjs';

export async function addDevice(account, hardwareId, name) {
  const row = ok(await account.client.from('devices')
    .insert({ device_id: hardwareId, name, color: 'ff2196f3', platform: 'linux' })
    .select('id').single(), `inserting the device ${name}`, 201);
  return row.id;
}

// A text transfer from `origin` (a hardware id) to the device row `target`,
// and its notification; `title` is the notification row's title.
export async function sendText(account, origin, target, text, title = 'New Text') {
  const created = await account.client.functions.invoke('create-transfer', {
    body: { kind: 'text', text_payload: text, file_name: null, file_url: null, file_size: 0, mime_type: 'text/plain',
            r2_key: null, target_device_ids: [target], origin_device_id: origin },
  });
  assert.equal(created.error, null, `create-transfer: ${created.error?.message}`);
  const notified = await account.client.functions.invoke('notifications', {
    body: { transfer_id: created.data.transfer_id, target_device_ids: [target], kind: 'text', text_payload: text,
            origin_device_id: origin, sender_name: 'someone', title, body: text },
  });
  assert.equal(notified.error, null, `notifications: ${notified.error?.message}`);
  return created.data.transfer_id;
}

// Resolves once `condition()` holds; fails after a generous bound.
export function until(condition, what, limitMs = 30_000) {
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
