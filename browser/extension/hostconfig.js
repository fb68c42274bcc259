// What the add-on knows of Vexaro's config.ini: the host sends it with its
// answer to a ping (browser/host/Host.h), and the add-on keeps no list of its
// own. The last answer is kept in storage.local, so that a worker woken
// afresh, or a browser started while the host is being reinstalled, still
// has it; it is asked again on every start of the browser and whenever the
// options page opens.
//
// Until a host has ever answered there is no configuration: nothing is known
// as media, the menu sends no type (the host then refuses, and the browser
// downloads the file itself) and the options page offers only the file's own
// format.
import {api} from './browser.js';
import {askHost} from './host.js';

const KEY = 'hostConfig';
// A host that did not answer is not asked again sooner than this.
const RETRY_MS = 60 * 1000;

let cached = null;
let lastFailure = 0;

// A newer answer another page of the add-on received (the options page
// asks whenever it opens) replaces this one's.
api.storage.onChanged.addListener((changes, area) => {
  if (area === 'local' && changes[KEY]?.newValue) cached = changes[KEY].newValue;
});

// The ping's answer as the rest of the add-on uses it, or null when it holds
// no configuration (an older host).
export function configFromAnswer(answer) {
  const config = answer?.ok && answer.config;
  if (!config || typeof config !== 'object') return null;
  const strings = (list) => (Array.isArray(list) ? list.filter((s) => typeof s === 'string') : []);
  const types = {};
  for (const [type, extension] of Object.entries(config.types ?? {})) {
    if (typeof extension === 'string') types[type.toLowerCase()] = extension.toLowerCase();
  }
  const streams = [];
  for (const kind of Array.isArray(config.streams) ? config.streams : []) {
    if (kind && typeof kind.kind === 'string') {
      streams.push({
        kind: kind.kind,
        types: strings(kind.types).map((t) => t.toLowerCase()),
        extensions: strings(kind.extensions).map((e) => e.toLowerCase()),
      });
    }
  }
  const titles = {};
  for (const [site, rule] of Object.entries(config.titles ?? {})) {
    if (rule && typeof rule === 'object') titles[site.toLowerCase()] = rule;
  }
  return {version: String(answer.version ?? ''), extensions: strings(config.extensions), types, streams, titles};
}

// Asks the host now; keeps and returns its configuration (null without one).
export async function refreshHostConfig() {
  const answer = await askHost({action: 'ping'});
  const config = configFromAnswer(answer);
  if (!config) {
    lastFailure = Date.now();
    return {config: cached, answer};
  }
  cached = config;
  await api.storage.local.set({[KEY]: config}).catch(() => {});
  return {config, answer};
}

// The configuration kept from the last answer, asking the host when there is
// none yet (at most once a minute while it does not answer).
export async function hostConfig() {
  if (cached) return cached;
  const stored = await api.storage.local.get(KEY).catch(() => ({}));
  if (stored[KEY]) {
    cached = stored[KEY];
    return cached;
  }
  if (Date.now() - lastFailure < RETRY_MS) return null;
  return (await refreshHostConfig()).config;
}

// "video/mp4; codecs=..." -> "video/mp4"
export function bareType(contentType) {
  return String(contentType ?? '').split(';')[0].trim().toLowerCase();
}

// The extension of an address's path ("" when it has none).
export function extensionOfUrl(url) {
  try {
    const last = new URL(url).pathname.split('/').pop();
    const dot = last.lastIndexOf('.');
    return dot > 0 ? last.slice(dot + 1).toLowerCase() : '';
  } catch {
    return '';
  }
}

// A type config.ini knows for a file extension. A video type is preferred
// where one extension has several (mp4 is both MPEG-4 audio and video):
// a file a page links to by that name is more often a video.
export function typeForExtension(config, extension) {
  if (!config || !extension) return '';
  let found = '';
  for (const [type, ext] of Object.entries(config.types)) {
    if (ext === extension && (!found || (type.startsWith('video/') && !found.startsWith('video/')))) found = type;
  }
  return found;
}

// The stream kind ("hls", "dash") of a content type, or of an address's
// extension; null when neither names one.
export function streamKindOfType(config, contentType) {
  const type = bareType(contentType);
  return config?.streams.find((kind) => kind.types.includes(type)) ?? null;
}

export function streamKindOfUrl(config, url) {
  const extension = extensionOfUrl(url);
  return (extension && config?.streams.find((kind) => kind.extensions.includes(extension))) || null;
}
