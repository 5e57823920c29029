// Browser routing from the stored list, and the health shown on the
// toolbar button. Both run in the popup and in the service worker.

import { buildPacScript, routedNames } from './pac.js';
import { probeHealth } from './control.js';
import { healthBadges, healthSentence } from './messages.js';

// chrome.storage.local keys:
//   token   the pairing token (48 hexadecimal characters), once paired
//   domains the enabled names the relay last answered
//   health  the last probe: { stage, status?, at } (at: milliseconds)

// Routes the names of `list` through the relay. With no name at all the
// extension lets go of the proxy setting, so the browser's own settings
// apply again.
export async function applyRouting(list) {
  const names = routedNames(list);
  if (names.length === 0) {
    await chrome.proxy.settings.clear({ scope: 'regular' });
    return;
  }
  await chrome.proxy.settings.set({
    scope: 'regular',
    value: {
      mode: 'pac_script',
      // mandatory: a script the browser cannot run fails every request
      // instead of sending it direct.
      pacScript: { data: buildPacScript(names), mandatory: true },
    },
  });
}

export async function applyStoredRouting() {
  const { domains } = await chrome.storage.local.get('domains');
  await applyRouting(domains ?? []);
}

// Stores the relay's list and routes it.
export async function storeDomains(names) {
  await chrome.storage.local.set({ domains: names });
  await applyRouting(names);
}

// True when another extension holds the browser's proxy setting, so that
// this one's routing has no effect.
export async function proxyTakenByOther() {
  const { levelOfControl } = await chrome.proxy.settings.get({ incognito: false });
  return levelOfControl === 'controlled_by_other_extensions'
      || levelOfControl === 'not_controllable';
}

export async function showHealth(result) {
  const badge = healthBadges[result.stage];
  if (!badge) return;  // "busy": the running check will tell
  await chrome.action.setBadgeText({ text: badge.text });
  await chrome.action.setBadgeBackgroundColor({ color: badge.color });
  await chrome.action.setTitle({ title: `ZEL Tunnel: ${healthSentence(result)}` });
}

// One probe: shown on the badge and stored for the popup.
export async function checkHealth() {
  const result = await probeHealth();
  if (result.stage !== 'busy') {
    await chrome.storage.local.set({ health: { ...result, at: Date.now() } });
  }
  await showHealth(result);
  return result;
}
