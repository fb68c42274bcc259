// What the popup shows of a tab's media, and handing one of them to Vexaro:
// the name the download gets (the site's title rule, title.js), then the same
// message a taken-over download sends (takeover.js), with the cookies of the
// tab's own cookie store for the media's address and the page as referrer.
import {api, cookieStoreOf} from './browser.js';
import {askHost} from './host.js';
import {extensionOfUrl, hostConfig} from './hostconfig.js';
import {listed, mediaKey} from './media.js';
import {loadSettings} from './settings.js';
import {cookieFor, downloadMessage} from './takeover.js';
import {mediaName, pageParts, ruleFor, titleOf} from './title.js';
import {mediaOf} from './watch.js';

async function pageTitle(tab, config) {
  let host = '';
  try {
    host = new URL(tab.url).hostname;
  } catch {}
  const rule = ruleFor(host, config?.titles);
  try {
    const [injected] = await api.scripting.executeScript({
      target: {tabId: tab.id, frameIds: [0]}, func: pageParts, args: [rule]});
    if (injected?.result) return titleOf(rule, injected.result);
  } catch (error) {
    console.debug(`Vexaro: the page of tab ${tab.id} cannot be read: ${error?.message ?? error}`);
  }
  return titleOf(null, {title: tab.title});
}

// A stream becomes MPEG-4, sound only for an audio playlist type, as the
// program decides; a file keeps its format.
function extensionFor(item, config) {
  if (item.kind === 'file') return config?.types[item.type] || extensionOfUrl(item.url);
  return config?.types[item.type.startsWith('audio/') ? 'audio/mp4' : 'video/mp4'] || 'mp4';
}

async function named(tabId) {
  const [tab, state, config] = await Promise.all([api.tabs.get(tabId), mediaOf(tabId), hostConfig()]);
  const title = await pageTitle(tab, config);
  const items = listed(state).map((item) => ({
    url: item.url,
    kind: item.kind,
    type: item.type,
    size: item.size,
    protected: Boolean(item.drm),
    qualities: item.read?.qualities ?? [],
    duration: item.read?.duration ?? 0,
    live: Boolean(item.read?.live),
    name: mediaName(title, item.url, extensionFor(item, config)),
    headers: item.headers ?? {},
  }));
  return {tab, state, config, items};
}

// For the popup: {hostKnown, page, items}.
export async function offers(tabId) {
  const {state, config, items} = await named(tabId);
  return {hostKnown: Boolean(config), page: state.page, items};
}

// Resolves to the host's answer ({ok, error, message}); never rejects.
export async function handOver(tabId, url) {
  try {
    const {tab, state, items} = await named(tabId);
    const item = items.find((i) => i.url === url);
    if (!item) return {ok: false, error: 'not-listed', message: 'the page no longer has this media'};
    if (item.protected) return {ok: false, error: 'protected', message: 'this media is protected (DRM)'};
    const message = downloadMessage({
      url: item.url,
      file: item.name,
      type: item.type,
      size: item.size,
      cookie: await cookieFor(item.url, cookieStoreOf(tab)),
      referer: state.page || tab.url,
      // A sandboxed frame's "null" is no origin a server could want.
      origin: /^https?:\/\//i.test(item.headers.origin ?? '') ? item.headers.origin : '',
      userAgent: item.headers.agent,
    }, await loadSettings());
    const answer = await askHost(message);
    if (!answer.ok) console.warn(`Vexaro: ${item.url} was not handed over: ${answer.error}: ${answer.message}`);
    return answer;
  } catch (error) {
    return {ok: false, error: 'failed', message: String(error?.message ?? error)};
  }
}

// The listed media a video of a frame plays: the file it plays by address,
// else (a player's blob: address) the stream of that frame found last, for
// the page's button. '' when none.
export async function playingIn(tabId, frameId, src) {
  const items = listed(await mediaOf(tabId));
  if (/^https?:/i.test(src)) return items.find((item) => item.url === mediaKey(src))?.url ?? '';
  const streams = items.filter((item) => item.kind !== 'file' && item.frameId === frameId);
  return streams.at(-1)?.url ?? '';
}
