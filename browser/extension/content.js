// In every page and frame: tells the add-on when a media element meets
// encrypted media (its "encrypted" event, which a page under DRM cannot
// avoid), so that what it plays is listed as protected. A content script
// cannot be a module; this one needs nothing else.
(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const told = new Set();
  // The event does not bubble; a capturing listener on the document still
  // hears it from every media element in it.
  document.addEventListener('encrypted', (event) => {
    const element = event.target;
    const src = element?.currentSrc || element?.src || '';
    if (told.has(src)) return;
    told.add(src);
    api.runtime.sendMessage({action: 'encrypted', src}).catch(() => {});
  }, true);
})();
