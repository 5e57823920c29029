// The relay's control API on 127.0.0.1:18735.
//
// The extension holds host permission for exactly this origin, so Chromium
// sends its GETs without an Origin header (Sec-Fetch-Site: none) and its
// POSTs with the extension's own origin, and needs no CORS preflight.
//
// Every call ends in a plain result, never a thrown error:
//   { ok: true, ... }                       the answer that was asked for
//   { ok: false, failure: 'status', status } the relay answered otherwise
//   { ok: false, failure: 'unreachable' }    nothing listens (relay not running)
//   { ok: false, failure: 'timeout' }        no answer within the bound
//   { ok: false, failure: 'bad-answer' }     an answer that cannot be read
//
// The pairing token goes only into the Authorization header; it is never
// part of a result, a message or a log line.

export const controlOrigin = 'http://127.0.0.1:18735';

// A probe takes at most 5 s to dial the tunnel and 2.5 s for its exchange;
// the relay writes every answer within 8 s. The list calls are quick.
export const probeTimeoutMs = 12000;
export const listTimeoutMs = 10000;

async function call(path, init, timeoutMs) {
  try {
    const response = await fetch(controlOrigin + path, {
      cache: 'no-store',
      credentials: 'omit',
      redirect: 'error',
      ...init,
      signal: AbortSignal.timeout(timeoutMs),
    });
    return { ok: true, response };
  } catch (error) {
    if (error && (error.name === 'TimeoutError' || error.name === 'AbortError')) {
      return { ok: false, failure: 'timeout' };
    }
    // Chromium reports a refused connection only as a failed fetch.
    return { ok: false, failure: 'unreachable' };
  }
}

function bearer(token) {
  return { Authorization: `Bearer ${token}` };
}

async function listAnswer(response) {
  if (response.status !== 200) return { ok: false, failure: 'status', status: response.status };
  let names;
  try {
    names = await response.json();
  } catch {
    return { ok: false, failure: 'bad-answer' };
  }
  if (!Array.isArray(names) || !names.every((n) => typeof n === 'string')) {
    return { ok: false, failure: 'bad-answer' };
  }
  return { ok: true, names };
}

// The enabled names of the relay's domain list.
export async function fetchDomains(token) {
  const result = await call('/domains', { method: 'GET', headers: bearer(token) }, listTimeoutMs);
  return result.ok ? listAnswer(result.response) : result;
}

// One edit: action "add" or "remove" with one name, "merge" with 1 to 512.
// On success, the enabled names after the edit.
export async function editDomains(token, action, names) {
  const result = await call('/domains', {
    method: 'POST',
    headers: { ...bearer(token), 'Content-Type': 'application/json' },
    body: JSON.stringify({ action, domains: names }),
  }, listTimeoutMs);
  return result.ok ? listAnswer(result.response) : result;
}

// The stages a tunnel probe can end in, and the two outcomes that are not a
// stage of the relay's: a probe already running (429) and no relay at all.
export const stages = ['ready', 'adapter-missing', 'vps-unconfirmed', 'proxy-request-failed'];

// One tunnel probe. Result: { stage } with one of `stages`, or 'busy' (a
// check is running already), 'relay-down' (nothing listens), 'timeout', or
// 'unexpected' with the status that came instead.
export async function probeHealth() {
  const result = await call('/health', { method: 'GET' }, probeTimeoutMs);
  if (!result.ok) {
    return { stage: result.failure === 'timeout' ? 'timeout' : 'relay-down' };
  }
  const { response } = result;
  if (response.status === 429) return { stage: 'busy' };
  const stage = response.headers.get('X-ZEL-Stage');
  const expected = stage === 'ready' ? 204 : 503;
  if (stages.includes(stage) && response.status === expected) return { stage };
  return { stage: 'unexpected', status: response.status };
}

// The version of the extension that lies beside the relay's executable, or
// null when the relay cannot tell.
export async function relayExtensionVersion() {
  const result = await call('/health?extension-version=1', { method: 'GET' }, listTimeoutMs);
  if (!result.ok || result.response.status !== 200) return null;
  try {
    return (await result.response.text()) || null;
  } catch {
    return null;
  }
}
