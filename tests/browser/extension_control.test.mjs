// How the extension reads the relay's answers, and that each outcome has a
// sentence of its own. fetch is replaced by a script of answers.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { extensionModule, i18nOf } from './extension_fakes.mjs';

const { editDomains, fetchDomains, probeHealth } = await extensionModule('lib/control.js');
const { domainsFailure, healthSentence, text } = await extensionModule('lib/messages.js');

function domainsFailureSentence(result) {
  const { key, substitutions } = domainsFailure(result);
  return text(key, ...substitutions);
}
globalThis.chrome = { i18n: i18nOf('en') };

const realFetch = globalThis.fetch;
let sent = [];

function answer(status, headers = {}, body = null) {
  return () => new Response(body, { status, headers });
}
function refused() {
  throw new TypeError('Failed to fetch');
}
function useFetch(reply) {
  sent = [];
  globalThis.fetch = async (url, init) => {
    sent.push({ url, init });
    return reply();
  };
}
afterEach(() => { globalThis.fetch = realFetch; });

test('probeHealth reads the stage header with its status', async () => {
  const cases = [
    [answer(204, { 'X-ZEL-Stage': 'ready' }), { stage: 'ready' }],
    [answer(503, { 'x-zel-stage': 'adapter-missing' }), { stage: 'adapter-missing' }],
    [answer(503, { 'X-ZEL-Stage': 'vps-unconfirmed' }), { stage: 'vps-unconfirmed' }],
    [answer(503, { 'X-ZEL-Stage': 'proxy-request-failed' }), { stage: 'proxy-request-failed' }],
    [answer(429), { stage: 'busy' }],
    [refused, { stage: 'relay-down' }],
    [answer(503, { 'X-ZEL-Stage': 'ready' }), { stage: 'unexpected', status: 503 }],
    [answer(204, { 'X-ZEL-Stage': 'adapter-missing' }), { stage: 'unexpected', status: 204 }],
    [answer(503, { 'X-ZEL-Stage': 'other' }), { stage: 'unexpected', status: 503 }],
    [answer(403), { stage: 'unexpected', status: 403 }],
  ];
  for (const [reply, expected] of cases) {
    useFetch(reply);
    assert.deepEqual(await probeHealth(), expected, JSON.stringify(expected));
    assert.equal(sent[0].url, 'http://127.0.0.1:18735/health');
    assert.equal(sent[0].init.method, 'GET');
    assert.equal(sent[0].init.headers, undefined, 'a probe carries no token');
  }
});

test('a list call sends the token as a bearer and reads the list', async () => {
  const token = 'ab'.repeat(24);
  useFetch(answer(200, { 'Content-Type': 'application/json' }, '["a.test","b.test"]\n'));
  assert.deepEqual(await fetchDomains(token), { ok: true, names: ['a.test', 'b.test'] });
  assert.equal(sent[0].init.headers.Authorization, `Bearer ${token}`);

  useFetch(answer(200, {}, '["a.test"]\n'));
  assert.deepEqual(await editDomains(token, 'add', ['a.test']), { ok: true, names: ['a.test'] });
  assert.equal(sent[0].url, 'http://127.0.0.1:18735/domains');
  assert.equal(sent[0].init.method, 'POST');
  assert.deepEqual(JSON.parse(sent[0].init.body), { action: 'add', domains: ['a.test'] });
});

test('every failure of a list call is told apart, each with its own sentence', async () => {
  const cases = [
    [answer(400), { ok: false, failure: 'status', status: 400 }],
    [answer(401), { ok: false, failure: 'status', status: 401 }],
    [answer(403), { ok: false, failure: 'status', status: 403 }],
    [answer(404, {}, '404 page not found\n'), { ok: false, failure: 'status', status: 404 }],
    [answer(409), { ok: false, failure: 'status', status: 409 }],
    [answer(500), { ok: false, failure: 'status', status: 500 }],
    [refused, { ok: false, failure: 'unreachable' }],
    [answer(200, {}, 'null\n'), { ok: false, failure: 'bad-answer' }],
    [answer(200, {}, '[1]\n'), { ok: false, failure: 'bad-answer' }],
    [answer(200, {}, '["a.test"'), { ok: false, failure: 'bad-answer' }],
  ];
  const sentences = new Set();
  for (const [reply, expected] of cases.slice(0, 7)) {
    useFetch(reply);
    const result = await editDomains('ab'.repeat(24), 'merge', ['a.test']);
    assert.deepEqual(result, expected);
    sentences.add(domainsFailureSentence(result));
  }
  assert.equal(sentences.size, 7, 'one sentence for each of 400, 401, 403, 404, 409, 500 and no relay');
  for (const [reply, expected] of cases.slice(7)) {
    useFetch(reply);
    assert.deepEqual(await fetchDomains('ab'.repeat(24)), expected);
  }
  assert.match(domainsFailureSentence({ ok: false, failure: 'status', status: 401 }), /link the extension again/);
  assert.match(domainsFailureSentence({ ok: false, failure: 'status', status: 418 }), /418/);
});

test('each health outcome has its own sentence, in both languages', () => {
  const stages = ['ready', 'adapter-missing', 'vps-unconfirmed', 'proxy-request-failed', 'busy', 'relay-down', 'timeout'];
  for (const language of ['en', 'ru']) {
    globalThis.chrome = { i18n: i18nOf(language) };
    const sentences = new Set(stages.map((stage) => healthSentence({ stage })));
    assert.equal(sentences.size, stages.length, language);
    assert.match(healthSentence({ stage: 'unexpected', status: 403 }), /403/, language);
  }
  globalThis.chrome = { i18n: i18nOf('en') };
});
