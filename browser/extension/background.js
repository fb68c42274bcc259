// The add-on's background: the listeners are registered at the top level, on
// every start of the worker, so that a worker the browser put to sleep is
// woken by the next download, menu click or response and still handles it.
import {api, holdsDownloads, menus, requestHeadersSpec} from './browser.js';
import {refreshHostConfig} from './hostconfig.js';
import {createMenu, handleMenuClick} from './menu.js';
import {handOver, offers, playingIn} from './offer.js';
import {handleDownload, notePost} from './takeover.js';
import {forgetRequest, forgetTab, noteEncryptedMedia, noteRequest, noteResponse, noteTopPage,
        settingsChanged} from './watch.js';

if (holdsDownloads) {
  api.downloads.onDeterminingFilename.addListener((item, suggest) => {
    handleDownload(item, suggest);
    return true;  // suggest() comes later, once the host has answered
  });
} else {
  api.downloads.onCreated.addListener((item) => {
    handleDownload(item);
  });
}

api.webRequest.onBeforeRequest.addListener(notePost, {
  urls: ['http://*/*', 'https://*/*'],
  types: ['main_frame', 'sub_frame'],
});

// The media pages load: players fetch manifests and segments (XHR, fetch),
// media elements their files.
const mediaRequests = {urls: ['http://*/*', 'https://*/*'], types: ['media', 'xmlhttprequest', 'other']};
api.webRequest.onSendHeaders.addListener(noteRequest, mediaRequests, requestHeadersSpec);
api.webRequest.onHeadersReceived.addListener(noteResponse, mediaRequests, ['responseHeaders']);
api.webRequest.onCompleted.addListener((details) => {
  noteResponse(details).finally(() => forgetRequest(details));
}, mediaRequests, ['responseHeaders']);
api.webRequest.onErrorOccurred.addListener(forgetRequest, mediaRequests);

api.webNavigation.onCommitted.addListener((details) => {
  if (details.frameId === 0) noteTopPage(details.tabId, details.url, false);
});
for (const event of [api.webNavigation.onHistoryStateUpdated, api.webNavigation.onReferenceFragmentUpdated]) {
  event.addListener((details) => {
    if (details.frameId === 0) noteTopPage(details.tabId, details.url, true);
  });
}
api.tabs.onRemoved.addListener((tabId) => {
  forgetTab(tabId);
});
api.storage.onChanged.addListener((changes, area) => {
  if (area === 'sync') settingsChanged();
});

// The popup's questions and the content script's news.
api.runtime.onMessage.addListener((message, sender, reply) => {
  if (sender.id !== api.runtime.id) return false;
  if (message?.action === 'encrypted' && sender.tab) {
    noteEncryptedMedia(sender.tab.id, sender.frameId ?? 0, String(message.src ?? ''));
    return false;
  }
  if (message?.action === 'list' && Number.isInteger(message.tabId)) {
    offers(message.tabId).then(reply, (error) => reply({hostKnown: false, items: [], error: String(error)}));
    return true;
  }
  if (message?.action === 'download' && Number.isInteger(message.tabId)) {
    handOver(message.tabId, String(message.url)).then(reply);
    return true;
  }
  if (message?.action === 'download-playing' && sender.tab) {
    const tabId = sender.tab.id;
    playingIn(tabId, sender.frameId ?? 0, String(message.src ?? '')).then(
      (url) => (url ? handOver(tabId, url) : {ok: false, error: 'not-found', message: 'Vexaro has not seen this video'}))
        .then(reply);
    return true;
  }
  return false;
});

menus.onClicked.addListener((info, tab) => {
  handleMenuClick(info, tab);
});
// Menu entries outlive the worker but not every browser start (Firefox).
// config.ini may have changed since the browser last ran.
for (const event of [api.runtime.onInstalled, api.runtime.onStartup]) {
  event.addListener(() => {
    createMenu();
    refreshHostConfig();
  });
}
