// The other hosts of a page, grouped by the name "add" would list.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { extensionModule } from './extension_fakes.mjs';

const { groupPageHosts } = await extensionModule('lib/pagehosts.js');

test('other hosts are grouped by registrable domain, unlisted ones first', () => {
  const addresses = [
    'https://www.example.com/style.css',            // the page's own host
    'https://cdn.example.com/app.js',               // same site, other host
    'https://fonts.gstatic.com/a.woff2',
    'https://www.gstatic.com/b.png',
    'https://static.xn--e1afmkfd.xn--p1ai/c.png',
    'https://images.cdn-b.net/x.jpg',
    'https://images.cdn-b.net/y.jpg',
    'https://user.github.io/lib.js',
    'http://10.0.0.1/tracker.gif',                   // no name to list
    'data:image/png;base64,AAAA',
    'blob:https://www.example.com/1234',
    'not an address',
  ];
  const groups = groupPageHosts(addresses, 'www.example.com', ['example.com', 'cdn-b.net']);
  assert.deepEqual(groups, [
    { name: 'gstatic.com', hosts: ['fonts.gstatic.com', 'www.gstatic.com'], listed: false },
    { name: 'user.github.io', hosts: ['user.github.io'], listed: false },
    { name: 'xn--e1afmkfd.xn--p1ai', hosts: ['static.xn--e1afmkfd.xn--p1ai'], listed: false },
    { name: 'cdn-b.net', hosts: ['images.cdn-b.net'], listed: true },
    { name: 'example.com', hosts: ['cdn.example.com'], listed: true },
  ]);
});

test('a group counts as listed only when every one of its hosts is covered', () => {
  const addresses = ['https://a.shop.test/1', 'https://b.shop.test/2'];
  assert.deepEqual(groupPageHosts(addresses, 'page.test', ['a.shop.test']),
    [{ name: 'shop.test', hosts: ['a.shop.test', 'b.shop.test'], listed: false }]);
  assert.deepEqual(groupPageHosts([], 'page.test', []), []);
});
