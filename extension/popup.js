// The popup: pairing, the tunnel's health, the pause, and the list of routed
// sites. It opens with what storage last knew and then refreshes it. Every
// change of the list goes to the relay first; only its answer is stored,
// and routing follows storage (lib/routing.js), so a popup that closes
// halfway leaves nothing half done.
//
// Opened as a page with "?tab=<id>", it works on that tab instead of the
// active one (the end-to-end test opens it so).

import { editDomains, fetchDomains, relayExtensionVersion } from './lib/control.js';
import { checkHealth, runCheck } from './lib/check.js';
import {
  covers, displayName, listText, normalizeName, parseNameList, siteChoices,
} from './lib/hostnames.js';
import {
  domainsFailure, healthSentence, localizePage, refusalKeys, text,
} from './lib/messages.js';
import { groupPageHosts, pageAddresses } from './lib/pagehosts.js';
import { refreshEnvironment, settle } from './lib/routing.js';

const maxNamesPerEdit = 512;
const tokenPattern = /^[0-9a-fA-F]{48}$/;
// A check that finds another one running (the background's, or a second
// popup's) tries again: a probe takes at most 7.5 s.
const busyRetries = 4;
const busyPauseMs = 2500;

const $ = (id) => document.getElementById(id);

// What storage holds, kept in step by storage.onChanged.
let state = {};
// The tab the popup works on: { id, choices } (choices from siteChoices).
let tab = { id: null, choices: null };
let busy = false;

function say(key, substitutions = [], error = false) {
  const message = $('message');
  message.textContent = text(key, ...substitutions);
  message.dataset.key = key;
  message.classList.toggle('error', error);
}

function paired() {
  return typeof state.token === 'string';
}

function listed() {
  return Array.isArray(state.domains) ? state.domains : [];
}

function nameItem(name, action) {
  const item = document.createElement('li');
  item.dataset.name = name;
  const label = document.createElement('span');
  label.textContent = displayName(name);
  if (label.textContent !== name) label.title = name;
  item.append(label, action);
  return item;
}

function renderList() {
  $('list').replaceChildren(...listed().map((name) => {
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = text('removeButton');
    remove.addEventListener('click', () => removeName(name));
    return nameItem(name, remove);
  }));
  $('empty').hidden = listed().length > 0;
}

function renderCurrent() {
  const { choices } = tab;
  const addDomain = $('add-domain');
  const addHost = $('add-host');
  addDomain.hidden = true;
  addHost.hidden = true;
  if (choices === null) {
    $('current-site').textContent = text('currentNone');
    return;
  }
  const routed = listed().some((name) => covers(name, choices.host));
  $('current-site').textContent = text(routed ? 'currentRouted' : 'currentSite', displayName(choices.host));
  $('current-site').title = choices.host;
  if (routed) return;
  addDomain.hidden = false;
  addDomain.textContent = text('addName', displayName(choices.domain));
  addDomain.title = choices.domain;
  if (choices.domain !== choices.host) {
    addHost.hidden = false;
    addHost.textContent = text('addOnlyHost', displayName(choices.host));
    addHost.title = choices.host;
  }
}

function renderHealth(checking) {
  const health = $('health');
  const last = state.health;
  health.dataset.stage = last ? last.stage : 'checking';
  // A working tunnel that listed sites do not take (paused, or another
  // extension holds the proxy setting) is not called "everything works".
  const bypassed = last?.stage === 'ready' && (state.paused === true || state.environment?.proxyTaken === true);
  if (bypassed) health.dataset.bypassed = 'true';
  else delete health.dataset.bypassed;
  // While paused, the relay being down keeps nothing from opening.
  const downWhilePaused = last?.stage === 'relay-down' && state.paused === true;
  $('health-text').textContent = bypassed ? text('healthReadyBypassed')
    : downWhilePaused ? text('healthRelayDownPaused')
    : last ? healthSentence(last) : text('healthChecking');
  if (checking) health.dataset.checking = 'true';
  else delete health.dataset.checking;
  $('health-note').textContent = checking && last ? text('healthRechecking') : '';
  $('health-note').hidden = $('health-note').textContent === '';
  $('recheck').disabled = checking;
}

function renderEnvironment() {
  const environment = state.environment ?? {};
  $('proxy-warning').hidden = !environment.proxyTaken;
  $('incognito-warning').hidden = environment.incognitoAllowed !== false;
  const paused = state.paused === true;
  $('paused').hidden = !paused;
  $('pause').hidden = paused;
  document.body.classList.toggle('is-paused', paused);
}

function render() {
  $('pair').hidden = paired();
  $('sites').hidden = !paired();
  renderList();
  renderCurrent();
  renderEnvironment();
  for (const control of document.querySelectorAll('#sites button, #sites input, #sites textarea, #pair button')) {
    control.disabled = busy;
  }
  $('copy-list').disabled = busy || listed().length === 0;
}

function setBusy(value) {
  busy = value;
  render();
}

// A list answer from the relay: stored (routing follows); a 401 forgets
// the token.
async function takeListAnswer(result) {
  if (result.ok) {
    await chrome.storage.local.set({ domains: [...result.names] });
    return true;
  }
  if (result.failure === 'status' && result.status === 401) {
    await chrome.storage.local.remove('token');
  }
  const failure = domainsFailure(result);
  say(failure.key, failure.substitutions, true);
  return false;
}

async function edit(action, names) {
  setBusy(true);
  try {
    return await takeListAnswer(await editDomains(state.token, action, names));
  } finally {
    setBusy(false);
  }
}

async function addName(name) {
  if (await edit('add', [name])) say('added', [displayName(name)]);
}

async function removeName(name) {
  if (await edit('remove', [name])) say('removed', [displayName(name)]);
}

async function addTyped(event) {
  event.preventDefault();
  const typed = $('name').value;
  const result = normalizeName(typed);
  if (!result.ok) {
    say(refusalKeys[result.reason], [typed.trim()], true);
    return;
  }
  if (await edit('add', [result.name])) {
    $('name').value = '';
    say('added', [displayName(result.name)]);
  }
}

async function mergePasted() {
  const { names, invalid } = parseNameList($('paste-text').value);
  if (invalid.length > 0) {
    const [first] = invalid;
    say('pasteInvalid', [text(refusalKeys[first.reason], first.entry), invalid.length], true);
    return;
  }
  if (names.length === 0) {
    say('pasteEmpty', [], true);
    return;
  }
  if (names.length > maxNamesPerEdit) {
    say('pasteTooMany', [maxNamesPerEdit, names.length], true);
    return;
  }
  if (await edit('merge', names)) {
    $('paste-text').value = '';
    const stayOff = names.filter((name) => !listed().includes(name));
    if (stayOff.length === 0) say('merged', [listed().length]);
    else say('mergedStayOff', [stayOff.map(displayName).join(', ')]);
  }
}

async function copyList() {
  const content = listText(listed());
  try {
    await navigator.clipboard.writeText(content);
    say('copied', [listed().length]);
  } catch {
    // No clipboard here: the list goes into the paste field, selected, to
    // be copied by hand.
    $('paste').open = true;
    $('paste-text').value = content;
    $('paste-text').select();
    say('copyByHand', [], true);
  }
}

async function pair(event) {
  event.preventDefault();
  const candidate = $('token').value.trim();
  if (!tokenPattern.test(candidate)) {
    say('tokenMalformed', [], true);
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
    say('tokenWrong', [], true);
    return;
  }
  if (!result.ok) {
    const failure = domainsFailure(result);
    say(failure.key, failure.substitutions, true);
    return;
  }
  $('token').value = '';
  await chrome.storage.local.set({ token: candidate, domains: [...result.names] });
  say('paired');
}

function noteBusy() {
  $('health-note').textContent = text('healthBusy');
  $('health-note').hidden = false;
}

// A check now: the stored state stays on show meanwhile. A probe that finds
// another one running is tried again a few times; the list is read once.
async function refresh() {
  renderHealth(true);
  let health = null;
  try {
    const check = await runCheck();
    if (check.list && !check.list.ok) await takeListAnswer(check.list);
    health = check.health;
    for (let attempt = 0; health.stage === 'busy' && attempt < busyRetries; attempt++) {
      noteBusy();
      await new Promise((resolve) => setTimeout(resolve, busyPauseMs));
      health = await checkHealth();
    }
  } finally {
    renderHealth(false);
    if (health?.stage === 'busy') noteBusy();
  }
}

async function setPaused(paused) {
  if (paused) await chrome.storage.local.set({ paused: true });
  else await chrome.storage.local.remove('paused');
  say(paused ? 'pausedNow' : 'resumedNow', [], paused);
}

async function showVersions() {
  const own = chrome.runtime.getManifest().version;
  $('version').textContent = text('versionOwn', own);
  const beside = await relayExtensionVersion();
  if (beside !== null && beside !== own) {
    $('version').textContent = text('versionDiffers', own, beside);
  }
}

async function findTab() {
  const asked = Number.parseInt(new URLSearchParams(location.search).get('tab') ?? '', 10);
  try {
    const found = Number.isInteger(asked)
      ? await chrome.tabs.get(asked)
      : (await chrome.tabs.query({ active: true, currentWindow: true }))[0];
    if (!found) return { id: null, choices: null };
    return { id: found.id, choices: found.url ? siteChoices(found.url) : null };
  } catch {
    return { id: null, choices: null };
  }
}

async function showPageHosts() {
  if (!$('page-hosts').open) return;
  $('hosts').replaceChildren();
  if (tab.id === null || tab.choices === null) {
    $('hosts-note').textContent = text('pageHostsNone');
    return;
  }
  $('hosts-note').textContent = text('pageHostsReading');
  let addresses;
  try {
    const [injection] = await chrome.scripting.executeScript({
      target: { tabId: tab.id }, func: pageAddresses,
    });
    addresses = Array.isArray(injection?.result) ? injection.result : [];
  } catch {
    $('hosts-note').textContent = text('pageHostsUnreadable');
    return;
  }
  const groups = groupPageHosts(addresses, tab.choices.host, listed());
  $('hosts-note').textContent = text(groups.length === 0 ? 'pageHostsEmpty' : 'pageHostsIntro');
  $('hosts').replaceChildren(...groups.map((group) => {
    let action;
    if (group.listed) {
      action = document.createElement('span');
      action.className = 'quiet';
      action.textContent = text('pageHostListed');
    } else {
      action = document.createElement('button');
      action.type = 'button';
      action.textContent = text('addButton');
      action.addEventListener('click', async () => {
        await addName(group.name);
        await showPageHosts();
      });
    }
    const item = nameItem(group.name, action);
    item.classList.toggle('unlisted', !group.listed);
    const hosts = document.createElement('small');
    hosts.textContent = group.hosts.map(displayName).join(', ');
    item.firstChild.append(document.createElement('br'), hosts);
    return item;
  }));
}

async function start() {
  localizePage();
  $('pair-form').addEventListener('submit', pair);
  $('add-form').addEventListener('submit', addTyped);
  $('add-domain').addEventListener('click', () => tab.choices && addName(tab.choices.domain));
  $('add-host').addEventListener('click', () => tab.choices && addName(tab.choices.host));
  $('merge-button').addEventListener('click', mergePasted);
  $('copy-list').addEventListener('click', copyList);
  $('recheck').addEventListener('click', refresh);
  $('pause').addEventListener('click', () => setPaused(true));
  $('resume').addEventListener('click', () => setPaused(false));
  $('page-hosts').addEventListener('toggle', showPageHosts);
  $('open-details').addEventListener('click', () => {
    chrome.tabs.create({ url: `chrome://extensions/?id=${chrome.runtime.id}` });
  });

  // The last known state at once.
  state = await chrome.storage.local.get(null);
  render();
  renderHealth(true);
  chrome.storage.onChanged.addListener((changes, area) => {
    if (area !== 'local') return;
    for (const [key, change] of Object.entries(changes)) {
      if ('newValue' in change) state[key] = change.newValue;
      else delete state[key];
    }
    render();
    if (!$('health').dataset.checking) renderHealth(false);
    settle(Object.keys(changes));
  });

  // Then what is true now.
  tab = await findTab();
  render();
  refreshEnvironment();
  showVersions();
  settle();
  await refresh();
}

start();
