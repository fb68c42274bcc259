// In every page and frame:
//  - tells the add-on when a media element meets encrypted media (its
//    "encrypted" event, which a page under DRM cannot avoid), so that what it
//    plays is listed as protected;
//  - shows a small "Download" button over a video that plays while the
//    pointer is over it (the option "Download button on videos"), which hands
//    that video to Vexaro as the popup's button does.
// A content script cannot be a module; this one needs nothing else.
(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const told = new Set();
  const sourceOf = (element) => element?.currentSrc || element?.src || '';

  // The event does not bubble; a capturing listener on the document still
  // hears it from every media element in it.
  document.addEventListener('encrypted', (event) => {
    const src = sourceOf(event.target);
    if (told.has(src)) return;
    told.add(src);
    api.runtime.sendMessage({action: 'encrypted', src}).catch(() => {});
  }, true);

  const HIDE_AFTER_MS = 2500;
  const MIN_VIDEO_SIZE = 120;  // pixels: no button on thumbnails and previews
  let wanted = true;
  let button = null;
  let shownFor = null;
  let hideTimer = 0;

  api.storage.sync.get({mediaButton: true}).then((s) => { wanted = s.mediaButton; }, () => {});
  api.storage.onChanged.addListener((changes, area) => {
    if (area === 'sync' && changes.mediaButton) wanted = changes.mediaButton.newValue !== false;
  });

  // The button lives in a closed shadow root of its own, so that neither the
  // page's styles nor its scripts reach into it.
  function makeButton() {
    const host = document.createElement('vexaro-download');
    host.style.cssText = 'all: initial; position: fixed; z-index: 2147483647; display: none;';
    const root = host.attachShadow({mode: 'closed'});
    const press = document.createElement('button');
    press.type = 'button';
    press.textContent = 'Download';
    press.title = 'Download with Vexaro';
    press.style.cssText = 'font: 600 12px/1 system-ui, sans-serif; padding: 6px 10px; border: 0; ' +
        'border-radius: 4px; background: #2f77c9; color: white; cursor: pointer; opacity: 0.92; ' +
        'box-shadow: 0 1px 4px #0006;';
    press.addEventListener('click', async (event) => {
      event.stopPropagation();
      const video = shownFor;
      if (!video) return;
      press.disabled = true;
      press.textContent = 'Sending…';
      const answer = await api.runtime.sendMessage({action: 'download-playing', src: sourceOf(video)})
          .catch((error) => ({ok: false, message: String(error)}));
      press.textContent = answer?.ok ? 'Sent to Vexaro' : 'Not sent';
      press.title = answer?.ok ? 'Download with Vexaro' : answer?.message ?? '';
      setTimeout(() => {
        press.disabled = false;
        press.textContent = 'Download';
      }, HIDE_AFTER_MS);
    });
    root.append(press);
    (document.body ?? document.documentElement).append(host);
    return host;
  }

  function hide() {
    if (button) button.style.display = 'none';
    shownFor = null;
  }

  function showOver(video) {
    const box = video.getBoundingClientRect();
    if (box.width < MIN_VIDEO_SIZE || box.height < MIN_VIDEO_SIZE) return hide();
    if (!button || !button.isConnected) button = makeButton();
    button.style.top = `${Math.max(0, box.top) + 8}px`;
    button.style.left = `${box.left + 8}px`;
    button.style.display = 'block';
    shownFor = video;
    clearTimeout(hideTimer);
    hideTimer = setTimeout(hide, HIDE_AFTER_MS);
  }

  const playing = (element) => element instanceof HTMLVideoElement && !element.paused && !element.ended;

  document.addEventListener('mousemove', (event) => {
    if (!wanted) return;
    if (button && event.composedPath().includes(button)) {
      clearTimeout(hideTimer);  // kept while the pointer is on it
      return;
    }
    const video = document.elementsFromPoint(event.clientX, event.clientY).find(playing);
    if (video) showOver(video);
  }, {capture: true, passive: true});
  document.addEventListener('scroll', hide, {capture: true, passive: true});
})();
