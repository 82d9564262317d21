// Edge functions through the official client: a call that succeeds, calls
// the function refuses (non-2xx with a JSON body the caller reads), and an
// unknown function.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { mailTo, newClient, newUser } from '../lib/clients.mjs';

const SIX_DIGITS = /\b(\d{6})\b/;

describe('edge functions', () => {
  test('send-otp-email mails a code that verify-otp accepts, and refuses a wrong one', async () => {
    const account = await newUser('otp');
    const before = (await mailTo(account.email)).length;

    const sent = await account.client.functions.invoke('send-otp-email', {
      body: { email: account.email, type: 'registration' },
    });
    assert.equal(sent.error, null, `send-otp-email failed: ${sent.error?.message}`);
    assert.equal(sent.response.status, 200);
    assert.equal(sent.data.success, true, `answer ${JSON.stringify(sent.data)}`);
    const exchange = account.client.lastExchange('POST', '/functions/v1/send-otp-email');
    assert.equal(exchange.requestHeaders.get('authorization'), `Bearer ${account.session.access_token}`);
    assert.equal(exchange.requestHeaders.get('content-type'), 'application/json');

    const mail = (await mailTo(account.email)).slice(before);
    assert.equal(mail.length, 1, 'exactly one message went to the address');
    const code = SIX_DIGITS.exec(mail[0].body)?.[1];
    assert.ok(code, `the message carries a six-digit code: ${mail[0].body}`);

    // A wrong code: non-2xx, an HTTP error whose body the caller reads.
    const wrongCode = String((Number(code) + 1) % 1_000_000).padStart(6, '0');
    const refused = await account.client.functions.invoke('verify-otp', {
      body: { email: account.email, otp: wrongCode, type: 'registration' },
    });
    assert.equal(refused.data, null);
    assert.equal(refused.error?.name, 'FunctionsHttpError', `error ${refused.error}`);
    assert.equal(refused.error.message, 'Edge Function returned a non-2xx status code');
    assert.ok(refused.response.status >= 400 && refused.response.status < 500, `status ${refused.response.status}`);
    const reason = await refused.error.context.json();
    assert.equal(typeof reason.error, 'string', `body ${JSON.stringify(reason)}`);
    assert.ok(reason.error.length > 0);

    const verified = await account.client.functions.invoke('verify-otp', {
      body: { email: account.email, otp: code, type: 'registration' },
    });
    assert.equal(verified.error, null, `verify-otp failed: ${verified.error?.message}`);
    assert.equal(verified.response.status, 200);
    assert.equal(typeof verified.data, 'object');
    assert.notEqual(verified.data, null);
  });

  test('a malformed body is refused with a JSON error, not a crash', async () => {
    const account = await newUser('otpbad');
    const before = (await mailTo(account.email)).length;   // the sign-up confirmation
    for (const body of [{ type: 'registration' }, { email: account.email, type: 'noSuchKind' }, 'not json']) {
      const result = await account.client.functions.invoke('send-otp-email', { body });
      assert.equal(result.error?.name, 'FunctionsHttpError', `body ${JSON.stringify(body)}: ${result.error}`);
      assert.ok(result.response.status >= 400 && result.response.status < 500, `status ${result.response.status}`);
      const answer = await result.error.context.json();
      assert.equal(typeof answer.error, 'string', `answer ${JSON.stringify(answer)}`);
    }
    assert.deepEqual((await mailTo(account.email)).slice(before), [], 'no mail for a refused request');
  });

  test('an unknown function answers 404 as an HTTP error', async () => {
    const result = await newClient().functions.invoke('no-such-function', { body: {} });
    assert.equal(result.data, null);
    assert.equal(result.error?.name, 'FunctionsHttpError');
    assert.equal(result.response.status, 404);
  });
});
