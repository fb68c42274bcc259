// Which of the responses a tab's pages receive are media to offer, and the
// list of them kept per tab. Pure: the browser's side (listeners, storage,
// badge) is watch.js.
//
// A tab's state: {page, items: [item], drmFrames: [frameId]}, where an item is
//   {url, kind: 'hls'|'dash'|'file', type, size, frameId, found, headers,
//    read?: what manifest.js read of a manifest, drm?: true when protected}
// and `page` is the top page's address the list belongs to.
import {bareType, extensionOfUrl, streamKindOfType, streamKindOfUrl, typeForExtension} from './hostconfig.js';

export function emptyState(page = '') {
  return {page, items: [], drmFrames: []};
}

// The address without its fragment: one file, however the page names it.
export function mediaKey(url) {
  const hash = url.indexOf('#');
  return hash < 0 ? url : url.slice(0, hash);
}

// The whole size a response speaks of: a partial answer's Content-Range
// total ("bytes 0-99/5000"), else its Content-Length; 0 when unknown.
export function sizeFromHeaders(status, contentLength, contentRange) {
  if (status === 206) {
    const total = /\/\s*(\d+)\s*$/.exec(contentRange ?? '');
    return total ? Number(total[1]) : 0;
  }
  const length = Number(contentLength);
  return Number.isSafeInteger(length) && length > 0 ? length : 0;
}

// Types that say nothing of the content: the address's extension decides.
const VAGUE_TYPES = new Set(['', 'application/octet-stream', 'binary/octet-stream', 'application/binary']);

// What a response is: a manifest ({kind: 'hls'|'dash', type}), a media file
// config.ini knows ({kind: 'file', type}), or null with why it is not listed.
//   response  {url, contentType, status, requestType, size}
//   state     the tab's list so far
export function classify(response, config, minSizeBytes, state) {
  if (!config) return {why: 'Vexaro has not answered yet'};
  if (!/^https?:/i.test(response.url)) return {why: 'not an http address'};
  if (response.status !== 200 && response.status !== 206) return {why: `status ${response.status}`};
  const type = bareType(response.contentType);
  const fileType = config.types[type] ? type
    : VAGUE_TYPES.has(type) ? typeForExtension(config, extensionOfUrl(response.url)) : '';
  const stream = streamKindOfType(config, type) ?? (fileType ? null : streamKindOfUrl(config, response.url));
  if (stream) return {kind: stream.kind, type: stream.types[0] ?? type};
  if (!fileType) return {why: `type ${type || 'none'} is no media Vexaro knows`};
  // A player that reads a manifest fetches its segments and init fragments
  // itself (XHR, fetch); a media element fetches a file it plays.
  if (response.requestType !== 'media' && state.items.some((item) => item.kind !== 'file')) {
    return {why: 'a segment of a stream'};
  }
  if (response.size > 0 && response.size < minSizeBytes) return {why: 'below the minimum size'};
  return {kind: 'file', type: fileType};
}

// Adds what classify() found; true when the list changed. A file asked for
// again (a player's range requests) stays one entry, its size the largest
// one heard of.
export function addItem(state, found, response) {
  const url = mediaKey(response.url);
  const known = state.items.find((item) => item.url === url);
  if (known) {
    if (known.kind === 'file' && response.size > known.size) {
      known.size = response.size;
      return true;
    }
    return false;
  }
  state.items.push({
    url,
    kind: found.kind,
    type: found.type,
    size: found.kind === 'file' ? response.size : 0,
    frameId: response.frameId ?? 0,
    found: response.time ?? Date.now(),
    headers: response.headers ?? {},
    drm: state.drmFrames.includes(response.frameId ?? 0) && found.kind !== 'file',
  });
  return true;
}

// What manifest.js read of a listed manifest (null: unreadable).
export function noteRead(state, url, read) {
  const item = state.items.find((i) => i.url === mediaKey(url));
  if (!item || !read) return false;
  item.read = {
    master: Boolean(read.master),
    variants: (read.variants ?? []).map((v) => mediaKey(v.url)).concat((read.renditions ?? []).map(mediaKey)),
    qualities: read.qualities ?? [],
    duration: read.duration ?? 0,
    live: Boolean(read.live),
  };
  item.drm ||= Boolean(read.drm);
  return true;
}

// A media element of a frame met encrypted media (its "encrypted" event): a
// file it plays by address is protected; played through a player (a blob:
// address), the streams of that frame are.
export function noteEncrypted(state, frameId, src) {
  const key = /^https?:/i.test(src ?? '') ? mediaKey(src) : '';
  let changed = false;
  for (const item of state.items) {
    if (!item.drm && (key ? item.url === key : item.frameId === frameId && item.kind !== 'file')) {
      item.drm = true;
      changed = true;
    }
  }
  if (!key && !state.drmFrames.includes(frameId)) {
    state.drmFrames.push(frameId);
    changed = true;
  }
  return changed;
}

// The list as shown: one entry per stream (a variant or rendition playlist
// of a listed master is part of it, and hidden; its DRM is the master's, and
// so is its duration, which a master does not state).
export function listed(state) {
  const masterOf = new Map();
  for (const item of state.items) {
    for (const part of item.read?.variants ?? []) {
      if (part !== item.url) masterOf.set(part, item);
    }
  }
  const learned = new Map();  // master -> {drm, duration} from its parts
  for (const item of state.items) {
    const master = masterOf.get(item.url);
    if (!master) continue;
    const known = learned.get(master) ?? {drm: false, duration: 0};
    learned.set(master, {drm: known.drm || Boolean(item.drm), duration: known.duration || (item.read?.duration ?? 0)});
  }
  return state.items.filter((item) => !masterOf.has(item.url)).map((item) => {
    const parts = learned.get(item);
    if (!parts) return item;
    const duration = item.read?.duration || parts.duration;
    return {...item, drm: item.drm || parts.drm, read: item.read && {...item.read, duration}};
  });
}
