// The popup: pairing, the tunnel's health, and the list of routed sites.
// Every change goes to the relay first; only its answer changes what is
// stored and routed here.

import { editDomains, fetchDomains, relayExtensionVersion } from './lib/control.js';
import { isDomainName, normalizeName, parseNameList, siteOfUrl } from './lib/hostnames.js';
import { domainsFailureSentence, healthSentence, healthSentences } from './lib/messages.js';
import { checkHealth, proxyTakenByOther, storeDomains } from './lib/routing.js';

const maxNamesPerEdit = 512;
const tokenPattern = /^[0-9a-fA-F]{48}$/;

const $ = (id) => document.getElementById(id);

let token = null;
let listed = [];
let currentSite = null;

function say(text, error = false) {
  $('message').textContent = text;
  $('message').classList.toggle('error', error);
}

function showPaired(paired) {
  $('pair').hidden = paired;
  $('sites').hidden = !paired;
}

function covers(name, host) {
  return host === name || host.endsWith(`.${name}`);
}

function render() {
  const list = $('list');
  list.replaceChildren(...listed.map((name) => {
    const item = document.createElement('li');
    item.dataset.name = name;
    const label = document.createElement('span');
    label.textContent = name;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = 'remove';
    remove.addEventListener('click', () => removeName(name));
    item.append(label, remove);
    return item;
  }));
  $('empty').hidden = listed.length > 0;

  const site = currentSite;
  const routed = site !== null && listed.some((name) => covers(name, site));
  $('current-site').textContent = site === null
    ? 'This tab has no site to add.'
    : `This tab: ${site}${routed ? ' (through the tunnel)' : ''}`;
  $('add-current').disabled = site === null || routed;
}

function setBusy(busy) {
  for (const control of document.querySelectorAll('#sites button, #sites input, #sites textarea, #pair button')) {
    control.disabled = busy;
  }
  if (!busy) render();
}

// A list answer from the relay: stored and routed; a 401 forgets the token.
async function takeListAnswer(result) {
  if (result.ok) {
    listed = [...result.names];
    await storeDomains(listed);
    render();
    return true;
  }
  if (result.failure === 'status' && result.status === 401) {
    token = null;
    await chrome.storage.local.remove('token');
    showPaired(false);
  }
  say(domainsFailureSentence(result), true);
  return false;
}

async function edit(action, names) {
  setBusy(true);
  try {
    return await takeListAnswer(await editDomains(token, action, names));
  } finally {
    setBusy(false);
  }
}

async function addName(name) {
  if (await edit('add', [name])) say(`${name} now goes through the tunnel.`);
}

async function removeName(name) {
  if (await edit('remove', [name])) say(`${name} is off the list.`);
}

async function addTyped(event) {
  event.preventDefault();
  const typed = $('name').value;
  const name = normalizeName(typed);
  if (!isDomainName(name)) {
    say(`"${typed.trim()}" is not a host name: use letters, digits, hyphens and dots, like example.com.`, true);
    return;
  }
  if (await edit('add', [name])) {
    $('name').value = '';
    say(`${name} now goes through the tunnel.`);
  }
}

async function mergePasted() {
  const { names, invalid } = parseNameList($('paste-text').value);
  if (invalid.length > 0) {
    const shown = invalid.slice(0, 3).map((entry) => `"${entry}"`).join(', ');
    const more = invalid.length > 3 ? ` and ${invalid.length - 3} more` : '';
    say(`Not host names: ${shown}${more}. Nothing was sent.`, true);
    return;
  }
  if (names.length === 0) {
    say('Paste at least one name.', true);
    return;
  }
  if (names.length > maxNamesPerEdit) {
    say(`At most ${maxNamesPerEdit} names go in at once; this list has ${names.length}.`, true);
    return;
  }
  if (await edit('merge', names)) {
    $('paste-text').value = '';
    const stayOff = names.filter((name) => !listed.includes(name));
    say(stayOff.length === 0
      ? `Merged: the list holds ${listed.length} sites.`
      : `Merged. Removed earlier, so still off: ${stayOff.join(', ')} (use add to bring one back).`);
  }
}

async function pair(event) {
  event.preventDefault();
  const candidate = $('token').value.trim();
  if (!tokenPattern.test(candidate)) {
    say('A pairing token is 48 characters, digits and the letters a to f.', true);
    return;
  }
  setBusy(true);
  let result;
  try {
    result = await fetchDomains(candidate);
  } finally {
    setBusy(false);
  }
  if (result.failure === 'status' && result.status === 401) {
    say('This is not the token of the running ZEL Tunnel: pair again with its browser-token.txt.', true);
    return;
  }
  if (!result.ok) {
    say(domainsFailureSentence(result), true);
    return;
  }
  token = candidate;
  $('token').value = '';
  await chrome.storage.local.set({ token });
  showPaired(true);
  await takeListAnswer(result);
  say('Paired with ZEL Tunnel.');
}

// A check that finds another one running (the background's, or a second
// popup's) says so and tries again: a probe takes at most 7.5 s.
const busyRetries = 4;
const busyPauseMs = 2500;

async function showHealthCheck() {
  const health = $('health');
  health.dataset.stage = 'checking';
  $('health-text').textContent = healthSentences.checking;
  $('recheck').disabled = true;
  try {
    for (let attempt = 0; ; attempt++) {
      const result = await checkHealth();
      health.dataset.stage = result.stage;
      $('health-text').textContent = healthSentence(result);
      if (result.stage !== 'busy' || attempt === busyRetries) break;
      await new Promise((resolve) => setTimeout(resolve, busyPauseMs));
    }
  } finally {
    $('recheck').disabled = false;
  }
}

async function showVersions() {
  const own = chrome.runtime.getManifest().version;
  $('version').textContent = `Extension ${own}`;
  const beside = await relayExtensionVersion();
  if (beside !== null && beside !== own) {
    $('version').textContent = `Extension ${own}. ZEL Tunnel ships version ${beside}: `
      + 'load the extension folder beside it again.';
  }
}

async function findCurrentSite() {
  try {
    const [tab] = await chrome.tabs.query({ active: true, currentWindow: true });
    return tab && tab.url ? siteOfUrl(tab.url) : null;
  } catch {
    return null;
  }
}

async function start() {
  $('pair-form').addEventListener('submit', pair);
  $('add-form').addEventListener('submit', addTyped);
  $('add-current').addEventListener('click', () => currentSite && addName(currentSite));
  $('merge-button').addEventListener('click', mergePasted);
  $('recheck').addEventListener('click', showHealthCheck);

  const stored = await chrome.storage.local.get(['token', 'domains']);
  token = stored.token ?? null;
  listed = stored.domains ?? [];
  currentSite = await findCurrentSite();
  showPaired(token !== null);
  render();

  showHealthCheck();
  showVersions();
  proxyTakenByOther().then((taken) => { $('proxy-warning').hidden = !taken; });
  if (token !== null) {
    setBusy(true);
    try {
      await takeListAnswer(await fetchDomains(token));
    } finally {
      setBusy(false);
    }
  }
}

start();
