// The test drives this worker through the browser's debugging protocol; it
// only has to exist so that the extension has a context that can fetch.
self.addEventListener("install", () => self.skipWaiting());
