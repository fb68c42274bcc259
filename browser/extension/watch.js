// The media each tab's pages load, found in the responses the browser sees
// (media.js decides what counts) and kept per tab in storage.session, so
// that a worker woken afresh still has the list; the toolbar button's badge
// shows how many there are. A list belongs to its top page: it is emptied
// when the tab shows another one, by a load or by the page's own history
// (pushState).
import {api} from './browser.js';
import {hostConfig} from './hostconfig.js';
import {readManifest} from './streaminfo.js';
import {addItem, classify, emptyState, listed, mediaKey, noteEncrypted, noteRead, sizeFromHeaders} from './media.js';
import {loadSettings} from './settings.js';

// A manifest larger than this is not read (it is still listed).
const MAX_MANIFEST_BYTES = 8 * 1024 * 1024;
// Request headers kept until their response comes, per request id.
const MAX_PENDING_REQUESTS = 1000;

const states = new Map();  // tab id -> state (media.js), as stored
const queues = new Map();  // tab id -> the last change of its list
const sentHeaders = new Map();
let settingsRead = null;

const keyOf = (tabId) => `media:${tabId}`;

function settings() {
  settingsRead ??= loadSettings();
  return settingsRead;
}

async function stateOf(tabId) {
  if (!states.has(tabId)) {
    const stored = await api.storage.session.get(keyOf(tabId)).catch(() => ({}));
    if (!states.has(tabId)) states.set(tabId, stored[keyOf(tabId)] ?? emptyState());
  }
  return states.get(tabId);
}

async function showCount(tabId, state) {
  const count = listed(state).length;
  try {
    await api.action.setBadgeBackgroundColor({tabId, color: '#2f77c9'});
    await api.action.setBadgeText({tabId, text: count ? String(count) : ''});
  } catch {
    // The tab has gone meanwhile.
  }
}

// Changes of one tab's list run one after another, each on the state the
// previous one left: responses arrive in bursts, and each decision depends on
// what is listed already (a segment is one once a manifest is known).
// change(state) edits the state in place and says whether it changed.
export function changeList(tabId, change) {
  const run = (queues.get(tabId) ?? Promise.resolve()).then(async () => {
    const state = await stateOf(tabId);
    if (await change(state)) {
      await api.storage.session.set({[keyOf(tabId)]: state}).catch((error) =>
        console.warn(`Vexaro: the media list of tab ${tabId} is not kept: ${error?.message ?? error}`));
      await showCount(tabId, state);
    }
    return state;
  });
  const settled = run.catch((error) => console.error('Vexaro: media list', error));
  queues.set(tabId, settled);
  return run;
}

export async function mediaOf(tabId) {
  return changeList(tabId, () => false);
}

function header(headers, name) {
  return headers?.find((h) => h.name.toLowerCase() === name)?.value ?? '';
}

export function noteRequest(details) {
  if (details.tabId < 0) return;
  if (sentHeaders.size >= MAX_PENDING_REQUESTS) sentHeaders.delete(sentHeaders.keys().next().value);
  sentHeaders.set(details.requestId, {
    origin: header(details.requestHeaders, 'origin'),
    agent: header(details.requestHeaders, 'user-agent'),
  });
}

export function forgetRequest(details) {
  sentHeaders.delete(details.requestId);
}

async function readListed(tabId, url, kind) {
  let read = null;
  try {
    const response = await fetch(url, {credentials: 'include', cache: 'force-cache'});
    const length = Number(response.headers.get('content-length'));
    if (response.ok && !(length > MAX_MANIFEST_BYTES)) {
      const text = await response.text();
      if (text.length <= MAX_MANIFEST_BYTES) read = readManifest(kind, text, response.url || url);
    }
  } catch (error) {
    console.debug(`Vexaro: the manifest ${url} cannot be read: ${error?.message ?? error}`);
  }
  if (read) await changeList(tabId, (state) => noteRead(state, url, read));
}

// webRequest.onHeadersReceived and onCompleted, for media, XHR/fetch and
// other requests of tabs.
export async function noteResponse(details) {
  if (details.tabId < 0 || !details.responseHeaders) return;
  const headers = details.responseHeaders;
  const response = {
    url: details.url,
    contentType: header(headers, 'content-type'),
    status: details.statusCode,
    requestType: details.type,
    frameId: details.frameId,
    size: sizeFromHeaders(details.statusCode, header(headers, 'content-length'), header(headers, 'content-range')),
    headers: sentHeaders.get(details.requestId) ?? {},
    time: Date.now(),
  };
  const [config, {minSizeKb}] = await Promise.all([hostConfig(), settings()]);
  let manifest = null;
  await changeList(details.tabId, (state) => {
    const found = classify(response, config, minSizeKb * 1024, state);
    if (!found.kind) return false;
    const isNew = !state.items.some((item) => item.url === mediaKey(response.url));
    if (isNew && found.kind !== 'file') manifest = found.kind;
    return addItem(state, found, response);
  });
  if (manifest) await readListed(details.tabId, mediaKey(details.url), manifest);
}

// The tab shows another top page: its list starts empty.
export async function noteTopPage(tabId, url, sameDocument) {
  await changeList(tabId, (state) => {
    // A page that only rewrites its address's fragment, or states its own
    // address again (replaceState), still shows what it showed.
    if (sameDocument && (!state.page || mediaKey(state.page) === mediaKey(url))) {
      const changed = state.page !== url;
      state.page = url;
      return changed;
    }
    Object.assign(state, emptyState(url));
    return true;
  });
}

export async function noteEncryptedMedia(tabId, frameId, src) {
  await changeList(tabId, (state) => noteEncrypted(state, frameId, src));
}

export async function forgetTab(tabId) {
  states.delete(tabId);
  queues.delete(tabId);
  await api.storage.session.remove(keyOf(tabId)).catch(() => {});
}

export function settingsChanged() {
  settingsRead = null;
}
