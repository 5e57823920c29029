// The browser's routing and the toolbar badge, both derived from
// chrome.storage alone. The service worker and the popup call settle()
// whenever a key that matters changes, whoever changed it; both may run
// at once, and each ends with what storage holds last.
//
// chrome.storage.local keys:
//   token        the pairing token (48 hexadecimal characters), once paired
//   domains      the enabled names the relay last answered (ASCII)
//   paused       true while the user has paused routing: listed sites go
//                direct until resumed; kept across browser restarts
//   health       the last probe: { stage, status?, at } (at: milliseconds)
//   checkStartedAt  when the last check (probe and list) started
//   environment  what the browser allows: { proxyTaken, incognitoAllowed }

import { buildPacScript, routedNames } from './pac.js';
import { healthSentence, text } from './messages.js';

export const routingKeys = ['domains', 'paused'];
export const badgeKeys = ['domains', 'paused', 'health', 'environment'];

// What storage asks of the proxy setting: null to let go of it (paused,
// or nothing listed: the browser's own settings apply again), else the
// names to route.
export function routedByState({ domains, paused }) {
  if (paused === true) return null;
  const names = routedNames(domains ?? []);
  return names.length === 0 ? null : names;
}

async function applyRouted(names, incognitoAllowed) {
  // The incognito profile takes proxy settings only from extensions allowed
  // there; setting its scope explicitly keeps it in step with the regular one.
  const scopes = incognitoAllowed ? ['regular', 'incognito_persistent'] : ['regular'];
  for (const scope of scopes) {
    if (names === null) {
      await chrome.proxy.settings.clear({ scope });
    } else {
      await chrome.proxy.settings.set({
        scope,
        value: {
          mode: 'pac_script',
          // mandatory: a script the browser cannot run fails every request
          // instead of sending it direct.
          pacScript: { data: buildPacScript(names), mandatory: true },
        },
      });
    }
  }
}

function sameRouting(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Applies what storage holds, again if storage changed meanwhile.
export async function applyStoredRouting() {
  const incognitoAllowed = await chrome.extension.isAllowedIncognitoAccess();
  let wanted = routedByState(await chrome.storage.local.get(routingKeys));
  for (;;) {
    await applyRouted(wanted, incognitoAllowed);
    const now = routedByState(await chrome.storage.local.get(routingKeys));
    if (sameRouting(now, wanted)) return;
    wanted = now;
  }
}

// What the browser allows this extension, read afresh.
export async function readEnvironment() {
  const [{ levelOfControl }, incognitoAllowed] = await Promise.all([
    chrome.proxy.settings.get({ incognito: false }),
    chrome.extension.isAllowedIncognitoAccess(),
  ]);
  const proxyTaken = levelOfControl === 'controlled_by_other_extensions'
      || levelOfControl === 'not_controllable';
  return { proxyTaken, incognitoAllowed };
}

// Stores the environment when it differs from what storage holds.
export async function refreshEnvironment() {
  const environment = await readEnvironment();
  const stored = (await chrome.storage.local.get('environment')).environment;
  if (!sameRouting(stored, environment)) await chrome.storage.local.set({ environment });
  return environment;
}

const red = '#b3261e';
const green = '#1e7d32';
const amber = '#9a6700';
const grey = '#5f6368';

const stageBadges = {
  'ready': { text: 'ON', color: green },
  'adapter-missing': { text: 'OFF', color: red },
  'vps-unconfirmed': { text: 'VPS', color: red },
  'proxy-request-failed': { text: 'PRX', color: red },
  'relay-down': { text: 'OFF', color: grey },
  'timeout': { text: '?', color: grey },
  'unexpected': { text: '?', color: grey },
};

// The badge for a stored state: { text, color, title }. What keeps listed
// sites from the tunnel comes first: the pause, then another extension
// holding the proxy setting, then the tunnel's health; a working tunnel
// that incognito windows go around gets a mark of its own.
export function badgeFor({ paused, environment, health }) {
  if (paused === true) return { text: '||', color: red, title: text('badgePaused') };
  if (environment?.proxyTaken) return { text: 'EXT', color: red, title: text('badgeProxyTaken') };
  if (!health || !stageBadges[health.stage]) {
    return { text: '', color: grey, title: text('extensionName') };
  }
  const sentence = healthSentence(health);
  if (health.stage === 'ready' && environment && !environment.incognitoAllowed) {
    return { text: 'ON!', color: amber, title: text('badgeIncognito', sentence) };
  }
  return { ...stageBadges[health.stage], title: text('badgeTitle', sentence) };
}

export async function showBadge() {
  const badge = badgeFor(await chrome.storage.local.get(badgeKeys));
  await chrome.action.setBadgeText({ text: badge.text });
  await chrome.action.setBadgeBackgroundColor({ color: badge.color });
  await chrome.action.setTitle({ title: badge.title });
}

// Brings routing and badge in line with storage (after a change of it, or
// when a context starts).
export async function settle(changedKeys = null) {
  const touches = (keys) => changedKeys === null || keys.some((key) => changedKeys.includes(key));
  if (touches(routingKeys)) await applyStoredRouting();
  if (touches(badgeKeys)) await showBadge();
}
