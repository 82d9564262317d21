// The official client's other storage calls: uploads of a FormData, File or
// Blob body (sent as multipart/form-data) beside raw bodies, listing a
// folder, removing objects, signed download addresses, and what the
// bug-report screenshots bucket takes.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { describe, test } from 'node:test';
import { backend, newUser, UUID } from '../lib/clients.mjs';

const ATTACHMENTS = 'support-attachments';
const SCREENSHOTS = 'bug-reports';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The smallest PNG header: enough to be a picture's bytes for the server.
const pngBytes = () => Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), randomBytes(2048)]);

function uploaded(result, what) {
  assert.equal(result.error, null, `${what}: ${result.error?.message} ${JSON.stringify(result.error)}`);
  return result.data;
}

describe('storage calls of the official client', () => {
  test('FormData, File and Blob bodies are sent as forms and stored like raw bodies', async () => {
    const account = await newUser('forms');
    const bucket = account.client.storage.from(ATTACHMENTS);
    const bytes = pngBytes();

    const form = new FormData();
    form.append('file', new Blob([bytes], { type: 'image/png' }), 'shot.png');
    const cases = [
      ['form.png', form, 'image/png'],
      ['file.png', new File([bytes], 'file.png', { type: 'image/png' }), 'image/png'],
      ['blob.bin', new Blob([bytes]), 'application/octet-stream'],
      ['raw.png', bytes, 'image/png'],
    ];
    for (const [name, body, type] of cases) {
      const key = `${account.user.id}/${name}`;
      const data = uploaded(await bucket.upload(key, body, { contentType: type }), name);
      assert.match(data.id, UUID, `${name}: id ${data.id}`);
      assert.equal(data.path, key);
      assert.equal(data.fullPath, `${ATTACHMENTS}/${key}`);
      const exchange = account.client.lastExchange('POST', `/storage/v1/object/${ATTACHMENTS}/${key}`);
      const sentType = exchange.requestHeaders.get('content-type') ?? '';
      if (name === 'raw.png') assert.equal(sentType, 'image/png');
      else assert.match(sentType, /^multipart\/form-data; boundary=/, `${name} went as a form`);

      const response = await fetch(bucket.getPublicUrl(key).data.publicUrl);
      assert.equal(response.status, 200, name);
      assert.equal(response.headers.get('content-type'), type, `${name}: the file part's own type`);
      assert.equal(sha256(Buffer.from(await response.arrayBuffer())), sha256(bytes), `${name}: the file part's bytes only`);
    }
    // The client puts cacheControl before a Blob's bytes: it applies.
    const blob = await fetch(bucket.getPublicUrl(`${account.user.id}/blob.bin`).data.publicUrl);
    assert.equal(blob.headers.get('cache-control'), 'max-age=3600');
  });

  test('list answers the folder with its objects\' metadata and subfolders, under the bucket\'s rules', async () => {
    const account = await newUser('lister');
    const other = await newUser('otherlister');
    const bucket = account.client.storage.from(ATTACHMENTS);
    for (const name of ['b.txt', 'a.txt', 'sub/c.txt']) {
      uploaded(await bucket.upload(`${account.user.id}/${name}`, `text of ${name}`, { contentType: 'text/plain' }), name);
    }
    uploaded(await other.client.storage.from(ATTACHMENTS).upload(`${other.user.id}/x.txt`, 'x', { contentType: 'text/plain' }), 'other');

    const { data, error } = await bucket.list(account.user.id);
    assert.equal(error, null, error?.message);
    assert.deepEqual(data.map((o) => o.name), ['a.txt', 'b.txt', 'sub']);
    const a = data[0];
    assert.match(a.id, UUID);
    assert.ok(!Number.isNaN(Date.parse(a.created_at)), `created_at ${a.created_at}`);
    assert.ok(!Number.isNaN(Date.parse(a.updated_at)), `updated_at ${a.updated_at}`);
    assert.equal(a.metadata.size, 'text of a.txt'.length);
    assert.equal(a.metadata.mimetype, 'text/plain');
    assert.deepEqual(data[2], { name: 'sub', id: null, updated_at: null, created_at: null, last_accessed_at: null, metadata: null });

    const exchange = account.client.lastExchange('POST', `/storage/v1/object/list/${ATTACHMENTS}`);
    assert.equal(exchange.status, 200);

    const page = await bucket.list(account.user.id, { limit: 1, offset: 1, sortBy: { column: 'name', order: 'desc' } });
    assert.deepEqual(page.data.map((o) => o.name), ['b.txt']);
    const searched = await bucket.list(account.user.id, { search: 'a' });
    assert.deepEqual(searched.data.map((o) => o.name), ['a.txt']);
    // Another account's folder is not listed to this one.
    const foreign = await bucket.list(other.user.id);
    assert.deepEqual(foreign.data, []);
  });

  test('remove deletes the caller\'s objects among those named and answers them', async () => {
    const account = await newUser('remover');
    const other = await newUser('otherremover');
    const bucket = account.client.storage.from(ATTACHMENTS);
    const mine = `${account.user.id}/gone.txt`;
    const kept = `${account.user.id}/kept.txt`;
    const theirs = `${other.user.id}/theirs.txt`;
    uploaded(await bucket.upload(mine, 'gone', { contentType: 'text/plain' }), mine);
    uploaded(await bucket.upload(kept, 'kept', { contentType: 'text/plain' }), kept);
    uploaded(await other.client.storage.from(ATTACHMENTS).upload(theirs, 'theirs', { contentType: 'text/plain' }), theirs);

    const { data, error } = await bucket.remove([mine, theirs, `${account.user.id}/never.txt`]);
    assert.equal(error, null, error?.message);
    assert.deepEqual(data.map((o) => o.name), [mine]);
    assert.equal(account.client.lastExchange('DELETE', `/storage/v1/object/${ATTACHMENTS}`).status, 200);

    assert.notEqual((await fetch(bucket.getPublicUrl(mine).data.publicUrl)).status, 200, 'the removed object is gone');
    assert.equal((await fetch(bucket.getPublicUrl(kept).data.publicUrl)).status, 200, 'an object not named stays');
    assert.equal((await fetch(bucket.getPublicUrl(theirs).data.publicUrl)).status, 200, 'another account\'s object stays');
  });

  test('createSignedUrl answers an address that serves the object until it expires', async () => {
    const account = await newUser('signer');
    const bucket = account.client.storage.from(ATTACHMENTS);
    const key = `${account.user.id}/signed.txt`;
    uploaded(await bucket.upload(key, 'signed text', { contentType: 'text/plain' }), key);

    const { data, error } = await bucket.createSignedUrl(key, 60);
    assert.equal(error, null, error?.message);
    assert.ok(data.signedUrl.startsWith(`${backend().url}/storage/v1/object/sign/${ATTACHMENTS}/${key}?token=`), data.signedUrl);
    const response = await fetch(data.signedUrl);
    assert.equal(response.status, 200);
    assert.equal(await response.text(), 'signed text');

    const download = await bucket.createSignedUrl(key, 60, { download: 'report.txt' });
    const attachment = await fetch(download.data.signedUrl);
    assert.equal(attachment.headers.get('content-disposition'), 'attachment; filename="report.txt"');

    const missing = await bucket.createSignedUrl(`${account.user.id}/none.txt`, 60);
    assert.equal(missing.data, null);
    assert.equal(missing.error?.statusCode, '404');
  });

  test('the screenshots bucket takes PNG and JPEG pictures and nothing a browser could run', async () => {
    const account = await newUser('screens');
    const bucket = account.client.storage.from(SCREENSHOTS);
    const png = uploaded(await bucket.upload(`${account.user.id}/1_0.png`, new Blob([pngBytes()], { type: 'image/png' })), 'png');
    assert.equal(png.path, `${account.user.id}/1_0.png`);
    uploaded(await bucket.upload(`${account.user.id}/1_1.jpg`, randomBytes(4096), { contentType: 'image/jpeg' }), 'jpeg');

    for (const [name, type] of [['page.html', 'text/html'], ['drawing.svg', 'image/svg+xml'], ['notes.txt', 'text/plain']]) {
      const { data, error } = await bucket.upload(`${account.user.id}/${name}`, '<script>alert(1)</script>', { contentType: type });
      assert.equal(data, null, name);
      assert.equal(error?.name, 'StorageApiError', `${name}: ${error}`);
      assert.equal(error.statusCode, '415', name);
    }
    const big = await bucket.upload(`${account.user.id}/big.png`, Buffer.alloc(10 * 1024 * 1024 + 1), { contentType: 'image/png' });
    assert.equal(big.data, null);
    assert.equal(big.error?.statusCode, '413');

    // A bucket that must keep any file serves a page as an attachment.
    const attachments = account.client.storage.from(ATTACHMENTS);
    const key = `${account.user.id}/page.html`;
    uploaded(await attachments.upload(key, '<script>alert(1)</script>', { contentType: 'text/html' }), key);
    const page = await fetch(attachments.getPublicUrl(key).data.publicUrl);
    assert.equal(page.headers.get('content-disposition'), 'attachment; filename="page.html"');
    assert.equal(page.headers.get('x-content-type-options'), 'nosniff');
  });
});

describe('edge functions called by an unknown name', () => {
  test('answer 404 with the platform\'s JSON body', async () => {
    const account = await newUser('nofunction');
    const result = await account.client.functions.invoke('no-such-function', { body: { a: 1 } });
    assert.equal(result.data, null);
    assert.equal(result.error?.name, 'FunctionsHttpError');
    assert.equal(result.response.status, 404);
    assert.match(result.response.headers.get('content-type'), /^application\/json/);
    assert.deepEqual(await result.error.context.json(), { code: 'NOT_FOUND', message: 'Requested function was not found' });
  });
});
