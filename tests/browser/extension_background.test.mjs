// The service worker's schedule and what follows from storage, with faked
// time, a faked relay behind fetch and a stand-in for the chrome.* APIs.
// The tests below share one worker and one clock and run in order.
import assert from 'node:assert/strict';
import { mock, test } from 'node:test';

import { extensionModule, fakeChrome } from './extension_fakes.mjs';

const start = Date.UTC(2026, 0, 1);
mock.timers.enable({ apis: ['Date', 'setTimeout'], now: start });

const fake = fakeChrome({ language: 'ru' });
globalThis.chrome = fake.chrome;

// The relay: a probe takes `probeMs`; the list answers with `relayList`.
const relay = { probeMs: 3000, list: ['a.test'], down: false, requests: [] };
globalThis.fetch = async (url, init) => {
  const path = new URL(url).pathname;
  relay.requests.push({ path, at: Date.now() - start, auth: init.headers?.Authorization });
  if (relay.down) throw new TypeError('Failed to fetch');
  if (path === '/health') {
    await new Promise((resolve) => setTimeout(resolve, relay.probeMs));
    return new Response(null, { status: 204, headers: { 'X-ZEL-Stage': 'ready' } });
  }
  return new Response(`${JSON.stringify(relay.list)}\n`, { status: 200 });
};

const flush = () => new Promise((resolve) => setImmediate(resolve));

// Lets `ms` pass in steps of 100 ms, firing the alarm when it is due as
// Chromium does (a one-time alarm is gone once it fired).
async function pass(ms) {
  for (let left = ms; left > 0; left -= 100) {
    for (let i = 0; i < 5; i++) await flush();
    mock.timers.tick(Math.min(100, left));
    for (const [name, alarm] of fake.alarms) {
      if (alarm.scheduledTime <= Date.now()) {
        fake.alarms.delete(name);
        fake.chrome.alarms.onAlarm.fire({ name, scheduledTime: alarm.scheduledTime });
      }
    }
    for (let i = 0; i < 5; i++) await flush();
    await fake.settled();
  }
}

const probes = () => relay.requests.filter((r) => r.path === '/health').map((r) => r.at);
const listReads = () => relay.requests.filter((r) => r.path === '/domains').map((r) => r.at);
const token = 'ab'.repeat(24);

function lastProxy(scope) {
  return fake.calls.proxy.filter((call) => call.scope === scope).at(-1);
}

await extensionModule('background.js');
const { runCheck } = await extensionModule('lib/check.js');
const { badgeFor } = await extensionModule('lib/routing.js');

test('at start-up the worker checks at once, then one minute after each check started, however slow', async () => {
  fake.items.token = token;
  // Not awaited: a listener's check ends only as the clock moves on.
  fake.chrome.runtime.onStartup.fire();
  await pass(5 * 60 * 1000 - 100);
  // A probe of 3 s never pushes the next one back: 0, 60, 120, 180, 240 s.
  assert.deepEqual(probes(), [0, 60000, 120000, 180000, 240000]);
  assert.deepEqual(listReads(), probes(), 'the list is read with every check');
  assert.ok(relay.requests.every((r) => r.path === '/health' || r.auth === `Bearer ${token}`));
  assert.equal(fake.items.health.stage, 'ready');
  assert.deepEqual(fake.items.domains, ['a.test']);
});

test('a check the popup starts counts: the next one comes a minute after it', async () => {
  relay.requests = [];
  await pass(30 * 1000);
  const popupAt = Date.now() - start;
  const popupCheck = runCheck();
  await pass(2 * 60 * 1000 - 100);
  assert.equal((await popupCheck).health.stage, 'ready');
  // The background's at 5 min, the popup's, and the next a minute after it
  // (not a minute after the background's).
  assert.deepEqual(probes(), [300000, popupAt, popupAt + 60000]);
});

test('a list changed on the relay is stored and routed at the next check, incognito included', async () => {
  relay.requests = [];
  const writesBefore = fake.calls.proxy.length;
  relay.list = ['a.test', 'new.test'];
  await pass(60 * 1000);
  assert.equal(probes().length, 1);
  assert.deepEqual(fake.items.domains, ['a.test', 'new.test']);
  for (const scope of ['regular', 'incognito_persistent']) {
    const call = lastProxy(scope);
    assert.equal(call.op, 'set', scope);
    assert.match(call.value.pacScript.data, /"a\.test","new\.test"/, scope);
    assert.equal(call.value.pacScript.mandatory, true);
  }
  const writes = fake.calls.proxy.length;
  assert.ok(writes > writesBefore);
  await pass(60 * 1000);
  assert.equal(fake.calls.proxy.length, writes, 'an unchanged list changes no setting');
});

test('the pause lets go of the proxy setting with the relay down, and resuming routes again', async () => {
  relay.down = true;
  await fake.chrome.storage.local.set({ paused: true });
  await pass(100);
  for (const scope of ['regular', 'incognito_persistent']) assert.equal(lastProxy(scope).op, 'clear', scope);
  assert.equal(fake.calls.badge.filter((c) => 'text' in c).at(-1).text, '||');
  // A check with the relay down changes neither the list nor the pause.
  await pass(60 * 1000);
  assert.equal(fake.items.health.stage, 'relay-down');
  assert.deepEqual(fake.items.domains, ['a.test', 'new.test']);
  assert.equal(lastProxy('regular').op, 'clear');

  // A browser restart keeps the pause.
  fake.chrome.runtime.onStartup.fire();
  await pass(1000);
  assert.equal(lastProxy('regular').op, 'clear');

  await fake.chrome.storage.local.remove('paused');
  await pass(100);
  assert.equal(lastProxy('regular').op, 'set');
  assert.equal(lastProxy('incognito_persistent').op, 'set');
  assert.equal(fake.calls.badge.filter((c) => 'text' in c).at(-1).text, 'OFF');
});

test('the badge puts what keeps listed sites off the tunnel first', () => {
  const ready = { stage: 'ready', at: 1 };
  const allowed = { proxyTaken: false, incognitoAllowed: true };
  const cases = [
    // state, text
    [{ health: ready, environment: allowed }, 'ON'],
    [{ health: ready, environment: { ...allowed, incognitoAllowed: false } }, 'ON!'],
    [{ health: ready, environment: { ...allowed, proxyTaken: true } }, 'EXT'],
    [{ health: ready, environment: { proxyTaken: true, incognitoAllowed: false }, paused: true }, '||'],
    [{ health: { stage: 'relay-down' }, environment: { ...allowed, incognitoAllowed: false } }, 'OFF'],
    [{ health: { stage: 'adapter-missing' }, environment: allowed }, 'OFF'],
    [{ health: { stage: 'vps-unconfirmed' }, environment: allowed }, 'VPS'],
    [{ health: { stage: 'proxy-request-failed' }, environment: allowed }, 'PRX'],
    [{ health: { stage: 'unexpected', status: 418 }, environment: allowed }, '?'],
    [{ environment: allowed }, ''],
    [{}, ''],
  ];
  const titles = new Set();
  for (const [state, text] of cases) {
    const badge = badgeFor(state);
    assert.equal(badge.text, text, JSON.stringify(state));
    assert.match(badge.title, /^ZEL Tunnel/);
    titles.add(badge.title);
  }
  assert.match(badgeFor(cases[1][0]).title, /инкогнито/);
  assert.match(badgeFor(cases[3][0]).title, /пауза/);
  assert.ok(titles.size >= 8, 'each state has a title of its own');
});
