// What the extension's unit tests share: the extension as the build copied
// it (ZEL_EXTENSION_DIR, else the native build's copy), and a small stand-in
// for the chrome.* APIs it uses, with the real messages files behind
// chrome.i18n.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const extensionDir = process.env.ZEL_EXTENSION_DIR
  ?? fileURLToPath(new URL('../../build/native/extension/', import.meta.url));

export function extensionModule(relative) {
  return import(pathToFileURL(path.join(extensionDir, relative)).href);
}

export function messagesOf(language) {
  return JSON.parse(readFileSync(path.join(extensionDir, '_locales', language, 'messages.json'), 'utf8'));
}

// chrome.i18n.getMessage as Chromium does it for these files: $1 to $9
// filled from the substitutions, "$$" a dollar sign; unknown keys give "".
export function i18nOf(language) {
  const messages = messagesOf(language);
  return {
    getUILanguage: () => language,
    getMessage(key, substitutions = []) {
      const entry = messages[key];
      if (!entry) return '';
      return entry.message.replace(/\$(\$|[1-9])/g, (_, which) => (
        which === '$' ? '$' : String(substitutions[Number(which) - 1] ?? '')));
    },
  };
}

function event() {
  const listeners = [];
  return {
    listeners,
    addListener: (listener) => listeners.push(listener),
    async fire(...args) {
      await Promise.all(listeners.map((listener) => listener(...args)));
    },
  };
}

// A stand-in for the chrome.* APIs the extension's scripts use. Storage
// changes are announced on storage.onChanged after the write, as Chromium
// does. `calls` records what reached the proxy setting and the badge.
export function fakeChrome({ language = 'en', incognitoAllowed = true, levelOfControl = 'controllable_by_this_extension' } = {}) {
  const items = {};
  const alarms = new Map();
  const calls = { proxy: [], badge: [] };
  const onChanged = event();
  const pending = [];
  const announce = (changes) => {
    if (Object.keys(changes).length === 0) return;
    pending.push(Promise.resolve().then(() => onChanged.fire(changes, 'local')));
  };
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const chrome = {
    i18n: i18nOf(language),
    storage: {
      onChanged,
      local: {
        async get(keys) {
          const wanted = keys === null || keys === undefined ? Object.keys(items)
            : typeof keys === 'string' ? [keys] : keys;
          const out = {};
          for (const key of wanted) if (key in items) out[key] = clone(items[key]);
          return out;
        },
        async set(values) {
          const changes = {};
          for (const [key, value] of Object.entries(values)) {
            changes[key] = { oldValue: clone(items[key]), newValue: clone(value) };
            items[key] = clone(value);
          }
          announce(changes);
        },
        async remove(keys) {
          const changes = {};
          for (const key of typeof keys === 'string' ? [keys] : keys) {
            if (key in items) changes[key] = { oldValue: items[key] };
            delete items[key];
          }
          announce(changes);
        },
      },
    },
    alarms: {
      onAlarm: event(),
      async create(name, info) { alarms.set(name, { name, scheduledTime: info.when }); },
      async get(name) { return alarms.get(name); },
    },
    runtime: { onStartup: event(), onInstalled: event(), id: 'a'.repeat(32) },
    extension: { isAllowedIncognitoAccess: async () => incognitoAllowed },
    proxy: {
      settings: {
        onChange: event(),
        async set(details) { calls.proxy.push({ op: 'set', ...details }); },
        async clear(details) { calls.proxy.push({ op: 'clear', ...details }); },
        async get() { return { levelOfControl }; },
      },
    },
    action: {
      async setBadgeText({ text }) { calls.badge.push({ text }); },
      async setBadgeBackgroundColor() {},
      async setTitle({ title }) { calls.badge.push({ title }); },
    },
  };
  return {
    chrome,
    items,
    alarms,
    calls,
    // Waits until every announced storage change has been handled.
    async settled() {
      while (pending.length > 0) await pending.shift();
    },
  };
}
