// Host names as the relay's domain list takes them, as people type them,
// and as the popup shows them.
//
// The relay takes a name as one or more lower-case labels of 1 to 63
// letters, digits and inner hyphens, each followed by a dot, then a last
// label of 1 to 63 that begins with a letter; at most 253 bytes in all. So
// no upper case, no trailing dot, no bare IP address, and international
// names only in their ASCII (punycode) form: the relay answers 400 to
// anything else, and the popup says what is wrong before it sends.
//
// The registrable domain ("example.co.uk" for "a.b.example.co.uk") comes
// from the Public Suffix List as tldts compiles it; the build copies both
// tldts and punycode into lib/vendor.

import { getDomain } from './vendor/tldts.js';
import { toUnicode } from './vendor/punycode.js';

export const domainPattern = /^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z0-9-]{0,62}$/;
export const maxNameBytes = 253;
const maxLabelBytes = 63;

// True when the relay would accept `name` exactly as it is.
export function isDomainName(name) {
  // Names that can match are ASCII, so characters are bytes here.
  return typeof name === 'string' && name.length <= maxNameBytes && domainPattern.test(name);
}

const ipv4Pattern = /^[0-9.]+$/;

// The ASCII host of an address as the browser reads it, trailing dots
// dropped; null when the text is no address with a host.
function hostOf(address) {
  let host;
  try {
    host = new URL(address).hostname;
  } catch {
    return null;
  }
  return host.replace(/\.+$/, '');
}

// Why `host` (ASCII, lower case, as the URL parser left it) is not a name
// the relay takes, or null when it is one.
function refusal(host) {
  if (host === '') return 'empty';
  if (host.startsWith('[') || ipv4Pattern.test(host)) return 'ip-address';
  if (!/^[a-z0-9.-]+$/.test(host)) return 'bad-characters';
  if (!host.includes('.')) return 'single-label';
  if (host.length > maxNameBytes) return 'too-long';
  const labels = host.split('.');
  if (labels.some((label) => label.length > maxLabelBytes)) return 'label-too-long';
  if (labels.some((label) => label === '')) return 'empty-label';
  if (labels.some((label) => label.startsWith('-') || label.endsWith('-'))) return 'hyphen-at-edge';
  if (!/^[a-z]/.test(labels[labels.length - 1])) return 'bad-last-label';
  return isDomainName(host) ? null : 'bad-characters';
}

// What a person typed or pasted, reduced to the name the relay takes:
//   "  Example.COM. "            -> example.com
//   "*.example.com", ".example.com" -> example.com
//   "https://www.example.com/a?b" -> www.example.com
//   "example.com:8080/path"      -> example.com
//   "пример.рф"                  -> xn--e1afmkfd.xn--p1ai
// Result: { ok: true, name } or { ok: false, reason } with reason one of
// 'empty', 'ip-address', 'bad-characters', 'single-label', 'too-long',
// 'label-too-long', 'empty-label', 'hyphen-at-edge', 'bad-last-label'.
export function normalizeName(text) {
  let entry = String(text).trim();
  if (entry === '') return { ok: false, reason: 'empty' };
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(entry)) {
    entry = entry.replace(/^\*?\.+/, '');
    if (entry === '') return { ok: false, reason: 'empty' };
    // A name the relay takes as it is stays as it is, also where the URL
    // parser would refuse it (a label such as "xn--zz" that is no valid
    // punycode): the list may hold such a name, and its copy must paste.
    const plain = entry.toLowerCase().replace(/\.+$/, '');
    if (isDomainName(plain)) return { ok: true, name: plain };
    entry = `http://${entry}`;
  }
  const host = hostOf(entry);
  if (host === null) return { ok: false, reason: 'bad-characters' };
  const reason = refusal(host);
  return reason === null ? { ok: true, name: host } : { ok: false, reason };
}

// The names of a pasted list: separated by blanks, commas, semicolons or
// line ends. Returns the accepted names (first spelling kept, duplicates
// dropped) and the entries that are not host names, as typed, each with
// its reason.
export function parseNameList(text) {
  const names = [];
  const invalid = [];
  for (const entry of String(text).split(/[\s,;]+/)) {
    if (entry === '') continue;
    const result = normalizeName(entry);
    if (!result.ok) invalid.push({ entry, reason: result.reason });
    else if (!names.includes(result.name)) names.push(result.name);
  }
  return { names, invalid };
}

// A listed name as people read it: international labels in Unicode. A
// label that does not decode, or whose Unicode form would not come back as
// the same ASCII, stays as it is, so what is shown always stands for the
// name that is stored.
export function displayName(name) {
  let shown;
  try {
    shown = toUnicode(name);
  } catch {
    return name;
  }
  if (shown === name) return name;
  return hostOf(`http://${shown}`) === name ? shown : name;
}

// The list as "Copy the list" writes it: one name a line, each as shown,
// so that "Paste a list" takes the text back as the same names.
export function listText(names) {
  return names.map((name) => `${displayName(name)}\n`).join('');
}

// True when a routed `name` covers `host` (the name itself or a subdomain).
export function covers(name, host) {
  return host === name || host.endsWith(`.${name}`);
}

// The host of a page address when the relay could list it, else null (IP
// addresses, single-label hosts such as localhost, the browser's own
// pages, files).
export function hostOfUrl(url) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return null;
  const host = parsed.hostname.replace(/\.+$/, '');
  return isDomainName(host) ? host : null;
}

// The registrable domain of a listable host: the public suffix (from the
// Public Suffix List, its private part included, so "user.github.io"
// stays apart from other users' pages) and one label more. Null when the
// host is itself a public suffix.
export function registrableDomain(host) {
  const domain = getDomain(host, { allowPrivateDomains: true });
  return typeof domain === 'string' && isDomainName(domain) ? domain : null;
}

// What "add" offers for a page address: { host, domain }, where domain is
// the registrable domain (the first choice) and equals host when the page
// is at the registrable domain itself; null when the page has no listable
// host.
export function siteChoices(url) {
  const host = hostOfUrl(url);
  if (host === null) return null;
  return { host, domain: registrableDomain(host) ?? host };
}
