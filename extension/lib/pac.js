// The proxy auto-configuration script built from the routed names.
//
// A host that equals a routed name, or ends with "." and that name, goes to
// the relay's HTTP proxy port, for http and https alike (https as a CONNECT
// through the same port). The answer names the relay alone: when the relay
// is down the browser fails the request rather than sending it outside the
// tunnel. Every other host goes DIRECT.

export const relayProxy = 'PROXY 127.0.0.1:18734';

// The names the script routes: lower case, without trailing dots, each once,
// in byte order. The relay lists names exactly as its file holds them, and a
// hand-edited file may spell one "Example.COM." - still meant to be routed.
export function routedNames(list) {
  const names = new Set();
  for (const entry of Array.isArray(list) ? list : []) {
    if (typeof entry !== 'string') continue;
    const name = entry.trim().toLowerCase().replace(/\.+$/, '');
    if (name !== '') names.add(name);
  }
  return [...names].sort();
}

// The whole script. The names go in as JSON text, so any name is data and
// never code; the table has no prototype, so a name like "__proto__" or
// "constructor" is an ordinary key.
export function buildPacScript(list) {
  const names = JSON.stringify(routedNames(list));
  return `var routed = Object.create(null);
(function (names) {
  for (var i = 0; i < names.length; i++) routed[names[i]] = true;
})(${names});

function FindProxyForURL(url, host) {
  var name = String(host).toLowerCase().replace(/\\.+$/, "");
  for (;;) {
    if (routed[name] === true) return ${JSON.stringify(relayProxy)};
    var dot = name.indexOf(".");
    if (dot < 0) return "DIRECT";
    name = name.substring(dot + 1);
  }
}
`;
}
