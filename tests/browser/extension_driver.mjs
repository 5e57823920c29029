// Drives Debian's Chromium with the unpacked extension for the end-to-end
// test (tests/integration/test_extension.py), which runs this inside the
// lab's client namespace and sends one JSON command a line on standard
// input. Each command gets one JSON line back on standard output:
// {"ok": true, ...} or {"ok": false, "error": "..."}. Nothing else is
// written to standard output.
//
// Commands:
//   launch {extension, profile, language}
//                                  start Chromium in that language ("ru",
//                                  "en-US"); answers the extension id
//   popup {tab}                    (re)open the popup page in a tab of its
//                                  own, for the tab with that id if given
//   open {url}                     load a page in a new tab and keep it open;
//                                  then press the extension's toolbar button
//                                  on that tab (which grants activeTab there,
//                                  as a click does) and answer the tab's id
//   incognito {url}                open the address in a new incognito window
//                                  of the profile (chrome.windows.create
//                                  from the popup page, which an extension
//                                  may call whether or not it is allowed in
//                                  incognito)
//   fill {selector, value}         type into a field of the popup
//   click {selector}               click a control of the popup (its message
//                                  is cleared first, so that a wait for one
//                                  sees the message this click brings)
//   wait_text {selector, pattern, timeout, attribute}
//                                  wait until the element's text (or the
//                                  attribute, "" when absent) matches
//   attr {selector, name}          an attribute of the popup's element
//   visit {url, timeout}           load a page in a new tab: status and body,
//                                  or the browser's error text (with the
//                                  status when an answer came)
//   load_extension {path}          install another unpacked extension now
//                                  (so it ranks above ZEL Tunnel's); its id
//   unload_extension {id}          uninstall it again
//   close_popup {}                 close the popup page
//   clipboard {}                   the text on the clipboard
//   screenshot {path}              the popup as a PNG
//   storage {}                     the extension's storage, the token left
//                                  out (only whether there is one)
//   set_storage {items}            write the extension's storage
//   badge {}                       the toolbar button's badge text and title
//   proxy {incognito}              the browser's proxy setting
//   requests {}                    what the extension sent to the control
//                                  API so far, the bearer token masked
//   close {}                       end Chromium and this program

import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const chromiumPath = process.env.ZEL_CHROMIUM || '/usr/bin/chromium';
const controlOrigin = 'http://127.0.0.1:18735';

let context = null;
let extensionId = null;
let popup = null;
const kept = [];
const requests = [];

function reply(message) {
  process.stdout.write(`${JSON.stringify(message)}\n`);
}

function mask(headers) {
  const out = { ...headers };
  if (out.authorization) {
    out.authorization = out.authorization.replace(/^(Bearer )[0-9A-Fa-f]{48}$/, '$1<token>');
  }
  return out;
}

function record(request) {
  if (!request.url().startsWith(controlOrigin)) return;
  request.allHeaders().then((headers) => {
    requests.push({ method: request.method(), url: request.url(), headers: mask(headers) });
  }, () => {});
}

// One DevTools command to the browser itself (the Extensions domain needs
// the pipe that playwright uses and --enable-unsafe-extension-debugging).
async function browserCall(method, params) {
  const session = await context.browser().newBrowserCDPSession();
  try {
    return await session.send(method, params);
  } finally {
    await session.detach();
  }
}

function popupPage() {
  if (!popup) throw new Error('no popup page open');
  return popup;
}

const commands = {
  async launch({ extension, profile, language = 'ru' }) {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      // Other extensions may be installed while it runs (a fresh profile
      // has none of its own).
      ignoreDefaultArgs: ['--disable-extensions'],
      // The browser's own language, which chrome.i18n follows (other than
      // en-US it needs Debian's chromium-l10n).
      env: { ...process.env, LANGUAGE: language.replace('-', '_') },
      args: [
        `--lang=${language}`,
        `--load-extension=${extension}`,
        // Lets the driver press the toolbar button (Extensions.triggerAction).
        '--enable-unsafe-extension-debugging',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--disable-quic',
        '--no-first-run',
        '--disable-gpu',
        // No name is ever looked up for a direct connection: every name
        // that does not go through the relay leads to 10.173.46.20, which
        // the client namespace has no route to. Names that go through the
        // relay are resolved by the upstream proxy, not by the browser.
        '--host-resolver-rules=MAP * 10.173.46.20, EXCLUDE 127.0.0.1',
      ],
    });
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    context.on('request', record);
    let [worker] = context.serviceWorkers();
    if (!worker) worker = await context.waitForEvent('serviceworker', { timeout: 20000 });
    extensionId = new URL(worker.url()).host;
    return { id: extensionId };
  },

  async popup({ tab = null } = {}) {
    if (popup && !popup.isClosed()) await popup.close();
    popup = await context.newPage();
    await popup.setViewportSize({ width: 360, height: 600 });
    const query = tab === null ? '' : `?tab=${tab}`;
    await popup.goto(`chrome-extension://${extensionId}/popup.html${query}`);
    return {};
  },

  async open({ url, timeout = 20000 }) {
    const page = await context.newPage();
    kept.push(page);
    await page.goto(url, { timeout, waitUntil: 'load' }).catch(() => null);
    const { targetInfos } = await browserCall('Target.getTargets', { filter: [{}] });
    // A page that failed to load shows the browser's error page, under the
    // address that was asked for.
    const target = targetInfos.find((info) => info.type === 'tab' && [url, page.url()].includes(info.url));
    if (!target) throw new Error(`no tab target for ${page.url()}`);
    await browserCall('Extensions.triggerAction', { id: extensionId, targetId: target.targetId });
    // The tab's id, as the extension sees it (the grant makes its address
    // visible to the extension).
    if (!popup || popup.isClosed()) await commands.popup();
    const tabs = await popup.evaluate(() => chrome.tabs.query({}));
    const tab = tabs.find((t) => [url, page.url()].includes(t.url));
    if (!tab) throw new Error(`the extension does not see ${url}: ${JSON.stringify(tabs.map((t) => t.url))}`);
    return { tab: tab.id };
  },

  async incognito({ url }) {
    await popupPage().evaluate((address) => chrome.windows.create({ incognito: true, url: address }), url);
    return {};
  },

  async fill({ selector, value }) {
    await popupPage().locator(selector).fill(value, { timeout: 10000 });
    return {};
  },

  async click({ selector }) {
    await popupPage().evaluate(() => {
      const message = document.getElementById('message');
      if (message) delete message.dataset.key;
    });
    await popupPage().locator(selector).click({ timeout: 10000 });
    return {};
  },

  async wait_text({ selector, pattern, timeout = 15000, attribute = null }) {
    const wanted = new RegExp(pattern);
    const deadline = Date.now() + timeout;
    let text = null;
    for (;;) {
      const element = popupPage().locator(selector);
      text = attribute === null
        ? await element.textContent({ timeout: 1000 }).catch(() => null)
        : await element.getAttribute(attribute, { timeout: 1000 }).then((v) => v ?? '', () => null);
      if (text !== null && wanted.test(text)) return { text };
      if (Date.now() > deadline) throw new Error(`${selector}: no /${pattern}/ within ${timeout} ms; text: ${JSON.stringify(text)}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  },

  async attr({ selector, name }) {
    return { value: await popupPage().locator(selector).getAttribute(name, { timeout: 10000 }) };
  },

  async visit({ url, timeout = 20000 }) {
    const page = await context.newPage();
    // An empty error answer (the relay's 502) fails the navigation in
    // Chromium, yet its status arrived: keep it.
    let status = null;
    page.on('response', (response) => {
      if (response.request().isNavigationRequest() && response.frame() === page.mainFrame()) {
        status = response.status();
      }
    });
    try {
      const response = await page.goto(url, { timeout, waitUntil: 'load' });
      return { status: response.status(), body: await response.text() };
    } catch (error) {
      return { status, error: String(error.message).split('\n')[0] };
    } finally {
      await page.close();
    }
  },

  async clipboard() {
    return { text: await popupPage().evaluate(() => navigator.clipboard.readText()) };
  },

  async load_extension({ path }) {
    return { id: (await browserCall('Extensions.loadUnpacked', { path })).id };
  },

  async unload_extension({ id }) {
    await browserCall('Extensions.uninstall', { id });
    return {};
  },

  async close_popup() {
    if (popup && !popup.isClosed()) await popup.close();
    popup = null;
    return {};
  },

  async screenshot({ path }) {
    await popupPage().locator('body').screenshot({ path });
    return { path };
  },

  async storage() {
    const items = await popupPage().evaluate(() => chrome.storage.local.get(null));
    const hasToken = typeof items.token === 'string';
    delete items.token;
    return { items, hasToken };
  },

  async set_storage({ items }) {
    await popupPage().evaluate((values) => chrome.storage.local.set(values), items);
    return {};
  },

  async badge() {
    const [text, title] = await popupPage().evaluate(() => Promise.all([
      chrome.action.getBadgeText({}), chrome.action.getTitle({})]));
    return { text, title };
  },

  async proxy({ incognito = false } = {}) {
    return {
      setting: await popupPage().evaluate(
        (inIncognito) => chrome.proxy.settings.get({ incognito: inIncognito }), incognito),
    };
  },

  async requests() {
    return { requests };
  },

  async close() {
    if (context) await context.close();
    context = null;
    return {};
  },
};

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (line.trim() === '') continue;
  let command;
  try {
    command = JSON.parse(line);
    const handler = commands[command.cmd];
    if (!handler) throw new Error(`unknown command ${command.cmd}`);
    reply({ ok: true, ...(await handler(command)) });
  } catch (error) {
    reply({ ok: false, error: String(error && error.message || error) });
  }
  if (command && command.cmd === 'close') break;
}
if (context) await context.close();
process.exit(0);
