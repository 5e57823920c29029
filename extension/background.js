// Service worker. It keeps nothing in variables: chrome.storage holds the
// state, alarms carry the schedule, and every event derives what it needs.
//
//   browser start, install, update   check now (probe and list)
//   alarm "check"                    check when one is due (lib/check.js)
//   storage change, whoever made it  routing and badge follow (lib/routing.js)
//   proxy setting changed elsewhere  the environment is read again
//   worker start                     the same, and the alarm kept

import { checkAlarm, checkWhenDue, keepAlarm, runCheck } from './lib/check.js';
import { refreshEnvironment, settle } from './lib/routing.js';

async function startOver() {
  await Promise.all([refreshEnvironment().then(() => settle()), runCheck()]);
}

chrome.runtime.onStartup.addListener(startOver);
chrome.runtime.onInstalled.addListener(startOver);
chrome.alarms.onAlarm.addListener((alarm) => {
  if (alarm.name === checkAlarm) checkWhenDue();
});
chrome.storage.onChanged.addListener((changes, area) => {
  if (area === 'local') settle(Object.keys(changes));
});
chrome.proxy.settings.onChange.addListener(() => { refreshEnvironment(); });

(async () => {
  await refreshEnvironment();
  await settle();
  await keepAlarm();
})();
