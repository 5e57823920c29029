// The two languages: the same messages with the same substitutions, and
// every message the markup, the manifest and the scripts name exists.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { extensionDir, extensionModule, messagesOf } from './extension_fakes.mjs';

const en = messagesOf('en');
const ru = messagesOf('ru');
const read = (relative) => readFileSync(path.join(extensionDir, relative), 'utf8');
const substitutions = (message) => [...new Set(message.match(/\$[1-9]/g) ?? [])].sort();

test('English and Russian hold the same messages with the same substitutions', () => {
  assert.deepEqual(Object.keys(ru).sort(), Object.keys(en).sort());
  for (const [key, { message }] of Object.entries(en)) {
    assert.ok(message.trim() !== '' && ru[key].message.trim() !== '', key);
    assert.deepEqual(substitutions(ru[key].message), substitutions(message), key);
  }
  // Russian throughout: only the product's name and texts made of a
  // substitution alone may read the same in both.
  const same = Object.keys(en).filter((key) => !/[а-яё]/i.test(ru[key].message));
  assert.deepEqual(same.sort(), ['badgeTitle', 'extensionName']);
});

test('every message the manifest, the markup and the scripts name exists', async () => {
  const named = new Set();
  for (const [, key] of read('manifest.json').matchAll(/__MSG_([A-Za-z0-9_]+)__/g)) named.add(key);
  const html = read('popup.html');
  for (const [, key] of html.matchAll(/data-i18n="([^"]+)"/g)) named.add(key);
  for (const [, pairs] of html.matchAll(/data-i18n-attr="([^"]+)"/g)) {
    for (const pair of pairs.split(',')) named.add(pair.split(':')[1].trim());
  }
  const scripts = ['popup.js', 'background.js', ...readdirSync(path.join(extensionDir, 'lib'))
    .filter((name) => name.endsWith('.js')).map((name) => `lib/${name}`)];
  for (const script of scripts) {
    for (const [, key] of read(script).matchAll(/\b(?:say|text)\('([A-Za-z0-9]+)'/g)) named.add(key);
  }
  const { healthKeys, refusalKeys } = await extensionModule('lib/messages.js');
  for (const key of [...Object.values(healthKeys), ...Object.values(refusalKeys)]) named.add(key);
  assert.ok(named.size > 60, `only ${named.size} keys found: the patterns above miss some`);
  const missing = [...named].filter((key) => !(key in en));
  assert.deepEqual(missing, []);
});

test('the markup holds no text of its own outside the messages', () => {
  const html = read('popup.html').replace(/<head>[\s\S]*<\/head>/, '');
  const texts = [...html.matchAll(/>([^<]+)</g)].map(([, t]) => t.trim())
    .filter((t) => !/^[.,:;]?$/.test(t));
  // File and folder names are the same in every language.
  assert.deepEqual(texts, ['browser-token.txt', '%AppData%\\ZEL Tunnel']);
});
