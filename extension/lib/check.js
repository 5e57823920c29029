// The check: one tunnel probe and one reading of the relay's list, run by
// the service worker at start-up and then at most once a minute, and by the
// popup when it opens. Every check records when it started and sets the
// alarm for one minute after that, so a slow check never makes the next
// one late, and a check the popup ran counts for the background too.

import { fetchDomains, probeHealth } from './control.js';

export const checkAlarm = 'check';
export const checkPeriodMs = 60 * 1000;
// An alarm may fire a little before its time by the clock the check reads.
const alarmSlackMs = 1000;

// Stores a probe's outcome; "busy" (another check runs) changes nothing.
export async function checkHealth() {
  const result = await probeHealth();
  if (result.stage !== 'busy') {
    await chrome.storage.local.set({ health: { ...result, at: Date.now() } });
  }
  return result;
}

// Reads the relay's list and stores it when it changed. Result: the list
// call's result, or null when not paired.
export async function syncDomains() {
  const { token } = await chrome.storage.local.get('token');
  if (typeof token !== 'string') return null;
  const result = await fetchDomains(token);
  if (result.ok) {
    const { domains } = await chrome.storage.local.get('domains');
    if (JSON.stringify(domains) !== JSON.stringify(result.names)) {
      await chrome.storage.local.set({ domains: result.names });
    }
  }
  return result;
}

// Starts a check now: { health, list } as checkHealth and syncDomains
// give them.
export async function runCheck() {
  const startedAt = Date.now();
  await chrome.storage.local.set({ checkStartedAt: startedAt });
  await chrome.alarms.create(checkAlarm, { when: startedAt + checkPeriodMs });
  const [health, list] = await Promise.all([checkHealth(), syncDomains()]);
  return { health, list };
}

// Runs a check when none started within the last minute; otherwise sets
// the alarm for when one is due. True when it ran one.
export async function checkWhenDue() {
  const { checkStartedAt } = await chrome.storage.local.get('checkStartedAt');
  const now = Date.now();
  const due = typeof checkStartedAt === 'number' ? checkStartedAt + checkPeriodMs : now;
  // A start in the future means the clock went back: check now.
  if (now + alarmSlackMs < due && checkStartedAt <= now) {
    await chrome.alarms.create(checkAlarm, { when: due });
    return false;
  }
  await runCheck();
  return true;
}

// Sets the alarm when there is none (alarms may not survive a browser
// restart or a reload of the extension). An overdue check waits a few
// seconds, so that the one a start-up runs at once is not doubled.
const overdueDelayMs = 5000;

export async function keepAlarm() {
  if (await chrome.alarms.get(checkAlarm)) return;
  const { checkStartedAt } = await chrome.storage.local.get('checkStartedAt');
  const soonest = Date.now() + overdueDelayMs;
  const due = typeof checkStartedAt === 'number' ? checkStartedAt + checkPeriodMs : soonest;
  await chrome.alarms.create(checkAlarm, { when: Math.max(due, soonest) });
}
