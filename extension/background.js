// Service worker: routes the stored list at browser start and whenever the
// extension is installed or updated, and checks the tunnel at most once a
// minute in the background.

import { applyStoredRouting, checkHealth } from './lib/routing.js';

const healthAlarm = 'health';
const healthPeriodMs = 60 * 1000;

async function checkNowAndThen() {
  await chrome.alarms.create(healthAlarm, { periodInMinutes: 1 });
  await backgroundCheck();
}

// Skipped when a check (the popup's included) ran less than a minute ago.
async function backgroundCheck() {
  const { health } = await chrome.storage.local.get('health');
  if (health && Date.now() - health.at < healthPeriodMs - 1000) return;
  await checkHealth();
}

async function start() {
  try {
    await applyStoredRouting();
  } finally {
    await checkNowAndThen();
  }
}

chrome.runtime.onStartup.addListener(start);
chrome.runtime.onInstalled.addListener(start);
chrome.alarms.onAlarm.addListener((alarm) => {
  if (alarm.name === healthAlarm) backgroundCheck();
});
