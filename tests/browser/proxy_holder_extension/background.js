// Another proxy extension, for the end-to-end test: installed after ZEL
// Tunnel's, its setting takes precedence.
chrome.proxy.settings.set({
  scope: 'regular',
  value: { mode: 'fixed_servers', rules: { singleProxy: { host: '127.0.0.1', port: 9 } } },
});
