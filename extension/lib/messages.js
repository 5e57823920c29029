// Every text the extension shows comes from _locales/<language>/messages.json
// through chrome.i18n. This module names the message for each outcome; the
// texts themselves live only in the messages files.

// The text of message `key`, with its $1, $2... filled from `substitutions`.
export function text(key, ...substitutions) {
  return chrome.i18n.getMessage(key, substitutions.map(String)) || key;
}

// Fills every element that has a data-i18n attribute with its message, and
// the attributes that data-i18n-attr names ("placeholder:key,title:key").
export function localizePage(root = document) {
  document.documentElement.lang = chrome.i18n.getUILanguage();
  for (const element of root.querySelectorAll('[data-i18n]')) {
    element.textContent = text(element.dataset.i18n);
  }
  for (const element of root.querySelectorAll('[data-i18n-attr]')) {
    for (const pair of element.dataset.i18nAttr.split(',')) {
      const [attribute, key] = pair.split(':');
      element.setAttribute(attribute.trim(), text(key.trim()));
    }
  }
}

// The message of a health outcome (see control.js's probeHealth).
export const healthKeys = {
  'ready': 'healthReady',
  'adapter-missing': 'healthAdapterMissing',
  'vps-unconfirmed': 'healthVpsUnconfirmed',
  'proxy-request-failed': 'healthProxyRequestFailed',
  'busy': 'healthBusy',
  'relay-down': 'healthRelayDown',
  'timeout': 'healthTimeout',
};

export function healthSentence(result) {
  if (result.stage === 'unexpected') return text('healthUnexpected', result.status);
  return text(healthKeys[result.stage] ?? healthKeys.timeout);
}

const statusKeys = {
  400: 'listRefused400',
  401: 'listRefused401',
  403: 'listRefused403',
  404: 'listRefused404',
  409: 'listRefused409',
  500: 'listRefused500',
};

// The message for a failed list call (see control.js for the forms), as
// { key, substitutions }.
export function domainsFailure(result) {
  switch (result.failure) {
    case 'unreachable':
      return { key: 'listUnreachable', substitutions: [] };
    case 'timeout':
      return { key: 'listTimeout', substitutions: [] };
    case 'bad-answer':
      return { key: 'listBadAnswer', substitutions: [] };
    default:
      return statusKeys[result.status]
        ? { key: statusKeys[result.status], substitutions: [] }
        : { key: 'listOtherStatus', substitutions: [result.status] };
  }
}

// Why a typed name was refused (see hostnames.js's normalizeName).
export const refusalKeys = {
  'empty': 'nameEmpty',
  'ip-address': 'nameIpAddress',
  'bad-characters': 'nameBadCharacters',
  'single-label': 'nameSingleLabel',
  'too-long': 'nameTooLong',
  'label-too-long': 'nameLabelTooLong',
  'empty-label': 'nameEmptyLabel',
  'hyphen-at-edge': 'nameHyphenAtEdge',
  'bad-last-label': 'nameBadLastLabel',
};
