// The routing script: which hosts go to the relay and which go direct.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import vm from 'node:vm';

import { extensionModule } from './extension_fakes.mjs';

const { buildPacScript, relayProxy, routedNames } = await extensionModule('lib/pac.js');

// Runs the script as a browser's proxy resolver would: in a context of its
// own, calling FindProxyForURL(url, host).
function resolver(list) {
  const context = vm.createContext({});
  vm.runInContext(buildPacScript(list), context);
  return (host, url = `http://${host}/`) => context.FindProxyForURL(url, host);
}

const PROXY = 'PROXY 127.0.0.1:18734';

test('routes listed names and their subdomains, nothing else', () => {
  const route = resolver(['example.com', 'target.test', 'deep.sub.example.org']);
  const cases = [
    // host, expected, why
    ['example.com', PROXY, 'the listed name itself'],
    ['www.example.com', PROXY, 'a subdomain'],
    ['a.b.c.example.com', PROXY, 'a deep subdomain'],
    ['target.test', PROXY, 'the second name'],
    ['EXAMPLE.COM', PROXY, 'upper case'],
    ['Www.Example.Com', PROXY, 'mixed case'],
    ['example.com.', PROXY, 'a trailing dot'],
    ['www.example.com..', PROXY, 'more than one trailing dot'],
    ['evilexample.com', 'DIRECT', 'a look-alike suffix'],
    ['example.com.evil.net', 'DIRECT', 'the name as a prefix'],
    ['example.co', 'DIRECT', 'a shorter name'],
    ['xample.com', 'DIRECT', 'a shorter first label'],
    ['com', 'DIRECT', 'only the last label'],
    ['sub.example.org', 'DIRECT', 'the parent of a listed subdomain'],
    ['x.deep.sub.example.org', PROXY, 'below a listed subdomain'],
    ['10.173.46.20', 'DIRECT', 'an IPv4 literal'],
    ['::1', 'DIRECT', 'an IPv6 literal'],
    ['[::1]', 'DIRECT', 'an IPv6 literal in brackets'],
    ['localhost', 'DIRECT', 'a single label'],
    ['', 'DIRECT', 'an empty host'],
  ];
  for (const [host, expected, why] of cases) {
    assert.equal(route(host), expected, `${host} (${why})`);
  }
});

test('a routed host is sent to the relay alone, never with a direct fallback', () => {
  assert.equal(relayProxy, PROXY);
  const route = resolver(['example.com']);
  for (const url of ['http://example.com/', 'https://example.com/', 'ws://example.com/', 'http://example.com:8080/']) {
    const answer = route('example.com', url);
    assert.equal(answer, PROXY, url);
    assert.doesNotMatch(answer, /DIRECT|;/, url);
  }
});

test('an empty list routes nothing, whatever the host', () => {
  for (const list of [[], null, undefined, 'example.com', [42, null, {}]]) {
    const route = resolver(list);
    for (const host of ['example.com', 'constructor', '__proto__', 'hasOwnProperty', 'toString']) {
      assert.equal(route(host), 'DIRECT', `${JSON.stringify(list)}: ${host}`);
    }
  }
});

test('the list is normalised the way hosts are compared', () => {
  assert.deepEqual(
    routedNames(['b.test', 'Example.COM.', ' a.test ', 'example.com', '', '.', 7, null]),
    ['a.test', 'b.test', 'example.com']);
  const route = resolver(['Example.COM.']);
  assert.equal(route('www.example.com'), PROXY);
});

test('names are data in the script, never code', () => {
  const hostile = [
    '"]; function FindProxyForURL() { return "DIRECT"; } //',
    '</script><script>x()</script>.test',
    '\u2028.test',
    '__proto__',
    'constructor',
    'x.test',
  ];
  const route = resolver(hostile);
  assert.equal(route('x.test'), PROXY);
  assert.equal(route('a.x.test'), PROXY);
  assert.equal(route('__proto__'), PROXY);
  assert.equal(route('constructor'), PROXY);
  assert.equal(route('toString'), 'DIRECT');
  assert.equal(route('other.test'), 'DIRECT');
});

test('the full list of 512 names of 253 bytes still builds and routes', () => {
  const label = 'a'.repeat(61);
  const names = Array.from({ length: 512 }, (_, i) =>
    `n${String(i).padStart(3, '0')}.${label}.${label}.${label}.${'b'.repeat(62)}`);
  assert.equal(names[0].length, 253);
  const route = resolver(names);
  assert.equal(route(names[511]), PROXY);
  assert.equal(route(`www.${names[0]}`), PROXY);
  assert.equal(route(`x${names[0]}`), 'DIRECT');
});
