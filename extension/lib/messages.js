// Every sentence the extension shows about the relay, in one place.

export const healthSentences = {
  'ready': 'Ready: the tunnel works end to end. Listed sites go through it.',
  'adapter-missing': 'The tunnel is not connected: the adapter "zel-family" is missing, down or has no address. Connect the tunnel in ZEL Tunnel.',
  'vps-unconfirmed': 'The tunnel server does not answer: the tunnel is up, but its proxy cannot be reached.',
  'proxy-request-failed': 'The tunnel server answers, but its proxy could not reach the test site.',
  'busy': 'A check is already running; look again in a few seconds.',
  'relay-down': 'ZEL Tunnel is not running. Listed sites do not open until it runs; other sites are not affected.',
  'timeout': 'ZEL Tunnel did not answer the check in time.',
  'checking': 'Checking the tunnel…',
};

// Short badge texts and colours for the toolbar button.
export const healthBadges = {
  'ready': { text: 'ON', color: '#1e7d32' },
  'adapter-missing': { text: 'OFF', color: '#b3261e' },
  'vps-unconfirmed': { text: 'VPS', color: '#b3261e' },
  'proxy-request-failed': { text: 'PRX', color: '#b3261e' },
  'relay-down': { text: 'OFF', color: '#5f6368' },
  'timeout': { text: '?', color: '#5f6368' },
  'unexpected': { text: '?', color: '#5f6368' },
};

export function healthSentence(result) {
  if (result.stage === 'unexpected') {
    return `ZEL Tunnel gave an unexpected answer to the check (status ${result.status}).`;
  }
  return healthSentences[result.stage] ?? healthSentences.timeout;
}

const statusSentences = {
  400: 'ZEL Tunnel refused the names: each must be a host name such as example.com, and at most 512 go in at once.',
  401: 'ZEL Tunnel did not accept the pairing token: pair again.',
  403: 'ZEL Tunnel turned the request away (403): it answers only this extension, on 127.0.0.1:18735.',
  404: 'ZEL Tunnel runs without its site list: it could not open its configuration folder (see its log).',
  409: 'The list would hold more than 512 sites: remove some before adding more.',
  500: 'ZEL Tunnel could not save the list, so nothing changed. Check that its configuration folder can be written.',
};

// The sentence for a failed list call (see control.js for the forms).
export function domainsFailureSentence(result) {
  switch (result.failure) {
    case 'unreachable':
      return 'ZEL Tunnel is not running (nothing answers on 127.0.0.1:18735): start it and try again.';
    case 'timeout':
      return 'ZEL Tunnel did not answer in time: try again.';
    case 'bad-answer':
      return 'ZEL Tunnel sent an answer that cannot be read.';
    default:
      return statusSentences[result.status] ?? `ZEL Tunnel answered with status ${result.status}.`;
  }
}
