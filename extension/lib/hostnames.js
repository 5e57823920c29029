// Host names as the relay's domain list takes them, and the site of a tab.
//
// A name is one or more lower-case labels of 1 to 63 letters, digits and
// inner hyphens, each followed by a dot, then a last label of 1 to 63 that
// begins with a letter; at most 253 bytes in all. So no upper case, no
// trailing dot and no bare IP address: the relay answers 400 to anything
// else, and the popup says so before it sends.

export const domainPattern = /^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z0-9-]{0,62}$/;
export const maxNameBytes = 253;

// True when the relay would accept `name` exactly as it is.
export function isDomainName(name) {
  // Names that can match are ASCII, so characters are bytes here.
  return typeof name === 'string' && name.length <= maxNameBytes && domainPattern.test(name);
}

// What a person typed or pasted, in the form the relay takes: blanks
// around it dropped, a pasted address reduced to its host, lower case,
// no trailing dot. The result still has to pass isDomainName.
export function normalizeName(text) {
  let name = String(text).trim();
  if (name.includes('://')) {
    try {
      name = new URL(name).hostname;
    } catch {
      return name;
    }
  }
  return name.toLowerCase().replace(/\.+$/, '');
}

// The names of a pasted list: separated by blanks, commas, semicolons or
// line ends. Returns the accepted names (first spelling kept, duplicates
// dropped) and the entries that are not host names, as typed.
export function parseNameList(text) {
  const names = [];
  const invalid = [];
  for (const entry of String(text).split(/[\s,;]+/)) {
    if (entry === '') continue;
    const name = normalizeName(entry);
    if (!isDomainName(name)) invalid.push(entry);
    else if (!names.includes(name)) names.push(name);
  }
  return { names, invalid };
}

// The site of a tab's address: its host name for http and https pages
// when the relay could list it, else null (IP addresses, single-label
// hosts such as localhost, the browser's own pages, files).
export function siteOfUrl(url) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return null;
  const name = parsed.hostname.toLowerCase().replace(/\.+$/, '');
  return isDomainName(name) ? name : null;
}
