// Host names: the check the popup applies before it sends a name, how
// typed and pasted text is reduced to a name, international names, the
// registrable domain "add" offers, and the host of a tab.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { extensionModule } from './extension_fakes.mjs';

const {
  displayName, hostOfUrl, isDomainName, listText, normalizeName, parseNameList,
  registrableDomain, siteChoices,
} = await extensionModule('lib/hostnames.js');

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

test('normalizeName reduces what people type to the relay\'s form, or says why not', () => {
  const cases = [
    // typed, name or reason
    ['  Example.COM.  ', 'example.com'],
    ['example.com..', 'example.com'],
    ['*.example.com', 'example.com'],
    ['.example.com', 'example.com'],
    ['https://Sub.Example.com/path?q=1#x', 'sub.example.com'],
    ['http://user:secret@example.com/', 'example.com'],
    ['example.com:8080', 'example.com'],
    ['example.com:8080/path', 'example.com'],
    ['example.com/path?q', 'example.com'],
    ['ftp://files.example.org/', 'files.example.org'],
    ['пример.рф', 'xn--e1afmkfd.xn--p1ai'],
    ['ПРИМЕР.РФ', 'xn--e1afmkfd.xn--p1ai'],
    ['https://пример.рф/страница', 'xn--e1afmkfd.xn--p1ai'],
    ['*.bücher.de', 'xn--bcher-kva.de'],
    ['xn--e1afmkfd.xn--p1ai', 'xn--e1afmkfd.xn--p1ai'],
    [name253, name253],
    ['', 'empty'],
    ['   ', 'empty'],
    ['*.', 'empty'],
    ['10.173.46.20', 'ip-address'],
    ['http://10.0.0.1:80/', 'ip-address'],
    ['[::1]', 'ip-address'],
    ['http://[2001:db8::1]/', 'ip-address'],
    ['localhost', 'single-label'],
    ['bad_name', 'bad-characters'],
    ['exa mple.com', 'bad-characters'],
    ['a$b.com', 'bad-characters'],
    ['http://', 'bad-characters'],
    [`${name253}b`, 'too-long'],
    [`${label63}a.com`, 'label-too-long'],
    ['a..com', 'empty-label'],
    ['-a.com', 'hyphen-at-edge'],
    ['a-.com', 'hyphen-at-edge'],
    ['example.1com', 'bad-last-label'],
  ];
  for (const [typed, expected] of cases) {
    const result = normalizeName(typed);
    const got = result.ok ? result.name : result.reason;
    assert.equal(got, expected, JSON.stringify(typed));
    if (result.ok) assert.ok(isDomainName(result.name), typed);
  }
});

test('parseNameList splits a pasted list and keeps the bad entries apart, with reasons', () => {
  assert.deepEqual(
    parseNameList('a.com, b.com\nA.com;  bad_name\r\n\thttps://c.com/x  10.0.0.1 *.d.com пример.рф'),
    {
      names: ['a.com', 'b.com', 'c.com', 'd.com', 'xn--e1afmkfd.xn--p1ai'],
      invalid: [{ entry: 'bad_name', reason: 'bad-characters' }, { entry: '10.0.0.1', reason: 'ip-address' }],
    });
  assert.deepEqual(parseNameList('  \n '), { names: [], invalid: [] });
});

test('international names show in Unicode, and only when that stands for the stored name', () => {
  const cases = [
    ['xn--e1afmkfd.xn--p1ai', 'пример.рф'],
    ['www.xn--bcher-kva.de', 'www.bücher.de'],
    ['example.com', 'example.com'],
    ['xn--zz.com', 'xn--zz.com'],              // does not decode
    ['xn--a.com', 'xn--a.com'],                // decodes, but not back to itself
  ];
  for (const [name, shown] of cases) {
    assert.equal(displayName(name), shown, name);
  }
});

test('"Copy the list" gives text that "Paste a list" takes back as the same names', () => {
  const names = ['example.com', 'xn--e1afmkfd.xn--p1ai', 'xn--zz.com', 'www.xn--bcher-kva.de'];
  const copied = listText(names);
  assert.equal(copied, 'example.com\nпример.рф\nxn--zz.com\nwww.bücher.de\n');
  assert.deepEqual(parseNameList(copied), { names, invalid: [] });
  assert.equal(listText([]), '');
});

test('the registrable domain comes from the Public Suffix List', () => {
  const cases = [
    ['www.example.com', 'example.com'],
    ['example.com', 'example.com'],
    ['a.b.example.co.uk', 'example.co.uk'],
    ['cdn.shop.example.com.au', 'example.com.au'],
    ['www.xn--e1afmkfd.xn--p1ai', 'xn--e1afmkfd.xn--p1ai'],     // пример.рф
    ['news.xn--80aswg.xn--p1ai', 'xn--80aswg.xn--p1ai'],
    ['user.github.io', 'user.github.io'],        // a private suffix keeps users apart
    ['a.b.user.github.io', 'user.github.io'],
    ['www.target.test', 'target.test'],          // not on the list: the last label
    ['co.uk', null],                             // a public suffix itself
    ['github.io', null],
  ];
  for (const [host, expected] of cases) {
    assert.equal(registrableDomain(host), expected, host);
  }
});

test('"add" offers the registrable domain first and the exact host second', () => {
  const cases = [
    ['https://www.Example.com/x?y', { host: 'www.example.com', domain: 'example.com' }],
    ['http://example.com.:8080/', { host: 'example.com', domain: 'example.com' }],
    ['https://a.b.example.co.uk/', { host: 'a.b.example.co.uk', domain: 'example.co.uk' }],
    ['https://www.пример.рф/', { host: 'www.xn--e1afmkfd.xn--p1ai', domain: 'xn--e1afmkfd.xn--p1ai' }],
    ['https://co.uk/', { host: 'co.uk', domain: 'co.uk' }],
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
    assert.deepEqual(siteChoices(url), expected, url);
    assert.equal(hostOfUrl(url), expected && expected.host, url);
  }
});
