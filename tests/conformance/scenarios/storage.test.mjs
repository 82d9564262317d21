// Object storage through the official client: upload into a public bucket,
// read through the public address without credentials, download, and the
// refusal to overwrite an existing key.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { describe, test } from 'node:test';
import { backend, forgeSignature, newClient, newUser } from '../lib/clients.mjs';

const BUCKET = 'support-attachments';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

describe('storage', () => {
  test('an upload answers its id and key, and the public address serves the same bytes', async () => {
    const account = await newUser('store');
    const key = `${account.user.id}/report-${randomBytes(4).toString('hex')}.txt`;
    const text = 'Steps: open the app\nExpected: it works\nActual: ünïcödé ✓\n';

    const { data, error } = await account.client.storage.from(BUCKET).upload(key, text, { contentType: 'text/plain' });
    assert.equal(error, null, `upload failed: ${error?.message}`);
    assert.match(data.id, /^[0-9a-f-]{36}$/i, `id ${data.id}`);
    assert.equal(data.path, key);
    assert.equal(data.fullPath, `${BUCKET}/${key}`, 'Key includes the bucket');
    const exchange = account.client.lastExchange('POST', `/storage/v1/object/${BUCKET}/${key}`);
    assert.equal(exchange.status, 200);
    assert.equal(exchange.requestHeaders.get('x-upsert'), 'false');

    const { data: { publicUrl } } = account.client.storage.from(BUCKET).getPublicUrl(key);
    assert.equal(publicUrl, `${backend().url}/storage/v1/object/public/${BUCKET}/${key}`);
    const response = await fetch(publicUrl);   // no apikey, no bearer
    assert.equal(response.status, 200);
    assert.match(response.headers.get('content-type'), /^text\/plain/);
    assert.equal(await response.text(), text);

    const downloaded = await account.client.storage.from(BUCKET).download(key);
    assert.equal(downloaded.error, null, downloaded.error?.message);
    assert.equal(await downloaded.data.text(), text);
  });

  test('binary objects come back byte for byte', async () => {
    const account = await newUser('binary');
    const cases = [
      ['every byte value', Buffer.from(Array.from({ length: 512 }, (_, i) => i % 256))],
      ['empty', Buffer.alloc(0)],
      ['3 MiB of noise', randomBytes(3 * 1024 * 1024 + 17)],
    ];
    for (const [what, bytes] of cases) {
      const key = `${account.user.id}/${what.replace(/\W+/g, '-')}.bin`;
      const { error } = await account.client.storage.from(BUCKET).upload(key, bytes, { contentType: 'application/octet-stream' });
      assert.equal(error, null, `${what}: upload failed: ${error?.message}`);
      const { data: { publicUrl } } = account.client.storage.from(BUCKET).getPublicUrl(key);
      const response = await fetch(publicUrl);
      assert.equal(response.status, 200, what);
      const body = Buffer.from(await response.arrayBuffer());
      assert.equal(body.length, bytes.length, `${what}: length`);
      assert.equal(sha256(body), sha256(bytes), `${what}: content`);
      assert.equal(response.headers.get('content-type'), 'application/octet-stream', what);
    }
  });

  test('uploading to an existing key is refused and keeps the first object', async () => {
    const account = await newUser('dupobj');
    const key = `${account.user.id}/once.txt`;
    const bucket = account.client.storage.from(BUCKET);
    assert.equal((await bucket.upload(key, 'first', { contentType: 'text/plain' })).error, null);

    const { data, error } = await bucket.upload(key, 'second', { contentType: 'text/plain' });
    assert.equal(data, null);
    assert.equal(error?.name, 'StorageApiError', `error ${error}`);
    assert.equal(error.status, 400, 'storage sends most failures as HTTP 400');
    assert.equal(error.statusCode, '409', 'the real status is a string in the body');
    assert.equal(error.message, 'The resource already exists');

    const response = await fetch(bucket.getPublicUrl(key).data.publicUrl);
    assert.equal(await response.text(), 'first');
  });

  test('missing objects and buckets answer the storage error body', async () => {
    const account = await newUser('missing');
    const missing = await fetch(`${backend().url}/storage/v1/object/public/${BUCKET}/${account.user.id}/nothing.txt`);
    assert.equal(missing.status, 400);
    const body = await missing.json();
    assert.equal(body.statusCode, '404');
    assert.equal(body.code, 'NoSuchKey');

    const download = await account.client.storage.from(BUCKET).download(`${account.user.id}/nothing.txt`);
    assert.equal(download.data, null);
    assert.equal(download.error?.name, 'StorageApiError', `error ${download.error}`);

    const noBucket = await account.client.storage.from('no-such-bucket').upload('x.txt', 'x');
    assert.equal(noBucket.data, null);
    assert.equal(noBucket.error?.statusCode, '404', `error ${JSON.stringify(noBucket.error)}`);
  });

  test('a signed-out caller cannot upload into the bucket', async () => {
    const key = `anonymous/${randomBytes(4).toString('hex')}.txt`;
    const client = newClient();
    const { data, error } = await client.storage.from(BUCKET).upload(key, 'nope');
    assert.equal(data, null);
    assert.equal(error?.name, 'StorageApiError', `error ${error}`);
    assert.equal(error.statusCode, '403');
    const response = await fetch(client.storage.from(BUCKET).getPublicUrl(key).data.publicUrl);
    assert.notEqual(response.status, 200, 'nothing was stored');
  });

  test('a forged token cannot upload', async () => {
    const account = await newUser('forgedobj');
    const key = `${account.user.id}/forged.txt`;
    const client = newClient(backend(), { accessToken: forgeSignature(account.session.access_token) });
    const { data, error } = await client.storage.from(BUCKET).upload(key, 'forged');
    assert.equal(data, null);
    assert.equal(error?.name, 'StorageApiError', `error ${error}`);
    assert.equal(error.status, 400);
    assert.equal(error.statusCode, '403');
    const response = await fetch(client.storage.from(BUCKET).getPublicUrl(key).data.publicUrl);
    assert.notEqual(response.status, 200, 'nothing was stored');
  });
});
