// The other hosts a page loaded from, or tried to: read in the page itself
// (with the activeTab grant that opening the popup gives) from its resource
// timing and from the addresses its elements name, then grouped by the
// name that "add" would list.

import { covers, hostOfUrl, registrableDomain } from './hostnames.js';

// Runs inside the page (chrome.scripting.executeScript): every address the
// page fetched, and every address its elements load from (a load that
// failed may have left no timing entry). Links to other pages are not
// loads and are left out. Self-contained, as it is serialised.
export function pageAddresses() {
  const addresses = new Set();
  for (const entry of performance.getEntriesByType('resource')) addresses.add(entry.name);
  const loads = 'img, script, iframe, frame, video, audio, source, track, embed, object, input[type="image"], '
    + 'link[rel~="stylesheet"], link[rel~="icon"], link[rel~="preload"], link[rel~="modulepreload"], '
    + 'link[rel~="prefetch"], link[rel~="preconnect"], link[rel~="dns-prefetch"], link[rel~="manifest"]';
  const add = (value) => {
    if (typeof value !== 'string' || value === '') return;
    try {
      addresses.add(new URL(value, document.baseURI).href);
    } catch {
      // not an address
    }
  };
  for (const element of document.querySelectorAll(loads)) {
    for (const attribute of ['src', 'href', 'poster', 'data']) add(element.getAttribute(attribute));
    for (const candidate of (element.getAttribute('srcset') ?? '').split(',')) {
      add(candidate.trim().split(/\s+/)[0]);
    }
  }
  return [...addresses].slice(0, 5000);
}

// The hosts of `addresses` other than the page's own host, grouped by
// registrable domain: [{ name, hosts, listed }] with name the domain that
// "add" lists, hosts the page's hosts under it, and listed true when the
// list covers every one of them. Unlisted groups come first, then by name.
export function groupPageHosts(addresses, pageHost, listed) {
  const groups = new Map();
  for (const address of addresses) {
    const host = hostOfUrl(address);
    if (host === null || host === pageHost) continue;
    const name = registrableDomain(host) ?? host;
    if (!groups.has(name)) groups.set(name, new Set());
    groups.get(name).add(host);
  }
  const result = [...groups].map(([name, hosts]) => {
    const sorted = [...hosts].sort();
    return {
      name,
      hosts: sorted,
      listed: sorted.every((host) => listed.some((entry) => covers(entry, host))),
    };
  });
  return result.sort((a, b) => (a.listed - b.listed) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}
