// Reading a stream's manifest as far as the add-on needs it: an HLS
// playlist's variants (so that a variant playlist the player loads after its
// master is not listed as a stream of its own), the qualities and the
// duration to show, and whether the stream is under DRM (it is then listed as
// protected, and Vexaro, which refuses such streams, is not offered it).
// Vexaro reads the manifest again, fully, when it saves the stream.
//
// Pure: text in, plain objects out; no DOM (a service worker has no
// DOMParser), so DASH is read with patterns, which is enough for these facts.

// The attribute list of an HLS tag line: A=1,B="x,y" -> {A: '1', B: 'x,y'}.
function hlsAttributes(text) {
  const attributes = {};
  for (const match of text.matchAll(/([A-Z0-9-]+)=("[^"]*"|[^,]*)/g)) {
    attributes[match[1]] = match[2].startsWith('"') ? match[2].slice(1, -1) : match[2];
  }
  return attributes;
}

function resolve(uri, base) {
  try {
    return new URL(uri, base).href;
  } catch {
    return '';
  }
}

// Keys other than AES-128 (SAMPLE-AES, SAMPLE-AES-CTR, ...), key formats of
// a DRM system, and FairPlay's skd:// keys all mean the same for us.
function hlsKeyIsDrm(attributes) {
  const method = (attributes.METHOD ?? '').toUpperCase();
  if (method === '' || method === 'NONE') return false;
  if ((attributes.URI ?? '').toLowerCase().startsWith('skd://')) return true;
  const format = (attributes.KEYFORMAT ?? 'identity').toLowerCase();
  return method !== 'AES-128' || format !== 'identity';
}

export function readHls(text, base) {
  const lines = String(text).replace(/^\uFEFF/, '').split(/\r?\n/).map((line) => line.trim());
  if (lines[0] !== '#EXTM3U') return null;
  const read = {kind: 'hls', master: false, variants: [], renditions: [], qualities: [], drm: false, duration: 0,
                live: true};
  let streamInf = null;
  for (const line of lines.slice(1)) {
    if (!line) continue;
    if (line.startsWith('#')) {
      const colon = line.indexOf(':');
      const tag = colon < 0 ? line : line.slice(0, colon);
      const attributes = colon < 0 ? {} : hlsAttributes(line.slice(colon + 1));
      switch (tag) {
        case '#EXT-X-STREAM-INF':
          read.master = true;
          streamInf = attributes;
          break;
        case '#EXT-X-MEDIA':
        case '#EXT-X-I-FRAME-STREAM-INF':
          read.master = true;
          if (attributes.URI) read.renditions.push(resolve(attributes.URI, base));
          break;
        case '#EXT-X-KEY':
        case '#EXT-X-SESSION-KEY':
          read.drm ||= hlsKeyIsDrm(attributes);
          break;
        case '#EXTINF':
          read.duration += Number.parseFloat(line.slice(colon + 1)) || 0;
          break;
        case '#EXT-X-ENDLIST':
          read.live = false;
          break;
        default:
          break;
      }
      continue;
    }
    if (streamInf) {
      const [width, height] = (streamInf.RESOLUTION ?? '').split('x').map(Number);
      read.variants.push({url: resolve(line, base), bandwidth: Number(streamInf.BANDWIDTH) || 0, width: width || 0,
                          height: height || 0});
      streamInf = null;
    }
  }
  if (read.master) read.live = false;  // a master says nothing of it; its variants do
  read.qualities = qualitiesOf(read.variants);
  return read;
}

// "PT1H2M3.5S" -> 3723.5 (seconds); 0 when absent or unreadable.
function isoDuration(text) {
  const match = /^P(?:(\d+(?:\.\d+)?)D)?(?:T(?:(\d+(?:\.\d+)?)H)?(?:(\d+(?:\.\d+)?)M)?(?:(\d+(?:\.\d+)?)S)?)?$/.exec(
      String(text ?? '').trim());
  if (!match) return 0;
  const [, d, h, m, s] = match.map((part) => Number.parseFloat(part) || 0);
  return ((d * 24 + h) * 60 + m) * 60 + s;
}

function xmlAttributes(text) {
  const attributes = {};
  for (const match of text.matchAll(/([\w:.-]+)\s*=\s*("([^"]*)"|'([^']*)')/g)) {
    attributes[match[1]] = match[3] ?? match[4];
  }
  return attributes;
}

export function readDash(text) {
  const source = String(text);
  const mpd = /<(?:[\w-]+:)?MPD\b([^>]*)>/.exec(source);
  if (!mpd) return null;
  const attributes = xmlAttributes(mpd[1]);
  const representations = [];
  for (const match of source.matchAll(/<(?:[\w-]+:)?Representation\b([^>]*)>/g)) {
    const r = xmlAttributes(match[1]);
    if (r.height) {
      representations.push({bandwidth: Number(r.bandwidth) || 0, width: Number(r.width) || 0,
                            height: Number(r.height) || 0});
    }
  }
  return {
    kind: 'dash',
    drm: /<(?:[\w-]+:)?ContentProtection\b/.test(source),
    duration: isoDuration(attributes.mediaPresentationDuration),
    live: attributes.type === 'dynamic',
    qualities: qualitiesOf(representations),
  };
}

// Distinct qualities, best first: [{height, bandwidth}].
function qualitiesOf(list) {
  const seen = new Map();
  for (const {height, bandwidth} of list) {
    const key = `${height}:${bandwidth}`;
    if (!seen.has(key)) seen.set(key, {height, bandwidth});
  }
  return [...seen.values()].sort((a, b) => b.height - a.height || b.bandwidth - a.bandwidth);
}

export function readManifest(kind, text, base) {
  return kind === 'dash' ? readDash(text) : readHls(text, base);
}
