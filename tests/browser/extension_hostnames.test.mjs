// The host-name check the popup applies before it sends a name, and the
// site of a tab.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { isDomainName, normalizeName, parseNameList, siteOfUrl } from '../../extension/lib/hostnames.js';

const label63 = 'a'.repeat(63);
// 4 labels of 63 and one dot each, then a last label: 253 and 254 bytes.
const name253 = `${label63}.${label63}.${label63}.${'b'.repeat(61)}`;

test('isDomainName takes what the relay takes, exactly as given', () => {
  const cases = [
    ['example.com', true],
    ['target.test', true],
    ['a.b-c.d.example', true],
    ['0.example', true],
    ['xn--80ak6aa92e.xn--p1ai', true],
    [`${label63}.com`, true],
    [`a.${label63}`, true],
    [name253, true],
    [`${name253}b`, false],                 // 254 bytes
    [`${label63}a.com`, false],             // a label of 64
    ['Example.com', false],                 // upper case
    ['example.com.', false],                // trailing dot
    ['example.com\n', false],               // a line end after it
    ['\nexample.com', false],
    ['10.173.46.20', false],                // IPv4 literal
    ['[::1]', false],
    ['example', false],                     // a single label
    ['-a.com', false],
    ['a-.com', false],
    ['a..com', false],
    ['.example.com', false],
    ['example.1com', false],                // last label starts with a digit
    ['exa mple.com', false],
    ['exa_mple.com', false],
    ['пример.рф', false],
    ['', false],
    [null, false],
    [42, false],
  ];
  for (const [name, expected] of cases) {
    assert.equal(isDomainName(name), expected, JSON.stringify(name));
  }
});

test('normalizeName turns what people type into the relay\'s form', () => {
  const cases = [
    ['  Example.COM.  ', 'example.com'],
    ['https://Sub.Example.com/path?q=1', 'sub.example.com'],
    ['http://example.com:8080/', 'example.com'],
    ['example.com..', 'example.com'],
    ['http://[::1]/', '[::1]'],
    ['http://', 'http://'],
  ];
  for (const [typed, expected] of cases) {
    assert.equal(normalizeName(typed), expected, typed);
  }
  assert.equal(isDomainName(normalizeName('http://[::1]/')), false);
});

test('parseNameList splits a pasted list and keeps the bad entries apart', () => {
  assert.deepEqual(
    parseNameList('a.com, b.com\nA.com;  bad_name\r\n\thttps://c.com/x  10.0.0.1 '),
    { names: ['a.com', 'b.com', 'c.com'], invalid: ['bad_name', '10.0.0.1'] });
  assert.deepEqual(parseNameList('  \n '), { names: [], invalid: [] });
});

test('siteOfUrl gives the host of web pages only', () => {
  const cases = [
    ['https://www.Example.com/x?y', 'www.example.com'],
    ['http://example.com.:8080/', 'example.com'],
    ['http://target.test/', 'target.test'],
    ['http://10.173.46.20/', null],
    ['http://[::1]:80/', null],
    ['http://localhost:3000/', null],
    ['chrome://extensions/', null],
    ['chrome-extension://abcdefghijklmnopabcdefghijklmnop/popup.html', null],
    ['file:///tmp/a.html', null],
    ['ftp://example.com/', null],
    ['about:blank', null],
    ['not a url', null],
  ];
  for (const [url, expected] of cases) {
    assert.equal(siteOfUrl(url), expected, url);
  }
});
