// The add-on's pure media code under Node.js, case tables each: which
// responses are media (media.js), what a manifest says (streaminfo.js), and
// the name a page's media gets from a title rule (title.js). The browser's
// side of the same is tested in real Chromium (chromium_test.py media_*).
//
// Run by CTest: node addon_media_test.mjs EXTENSION_FOLDER
import assert from 'node:assert/strict';
import {cpSync, mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, describe, test} from 'node:test';
import {pathToFileURL} from 'node:url';

const [extensionFolder] = process.argv.slice(2);
assert.ok(extensionFolder, 'usage: addon_media_test.mjs EXTENSION_FOLDER');
const copy = mkdtempSync(join(tmpdir(), 'vexaro-addon-'));
cpSync(extensionFolder, copy, {recursive: true});
writeFileSync(join(copy, 'package.json'), '{"type": "module"}\n');
after(() => rmSync(copy, {recursive: true, force: true}));
globalThis.chrome = {runtime: {}, downloads: {}, storage: {onChanged: {addListener() {}}}};
const load = (name) => import(pathToFileURL(join(copy, name)).href);
const {configFromAnswer} = await load('hostconfig.js');
const {addItem, classify, emptyState, listed, noteEncrypted, noteRead, sizeFromHeaders} = await load('media.js');
const {readDash, readHls} = await load('streaminfo.js');
const {mediaName, ruleFor, safeFileName, titleOf} = await load('title.js');

// A ping's answer as the host gives it for the default config.ini (in part).
const config = configFromAnswer({
  ok: true, version: '1',
  config: {
    extensions: ['flv', 'mp3', 'mp4'],
    types: {'video/x-flv': 'flv', 'audio/mpeg': 'mp3', 'video/mp4': 'mp4', 'audio/mp4': 'mp4'},
    streams: [
      {kind: 'hls', types: ['application/vnd.apple.mpegurl', 'application/x-mpegurl', 'audio/mpegurl'],
       extensions: ['m3u8', 'm3u']},
      {kind: 'dash', types: ['application/dash+xml'], extensions: ['mpd']},
    ],
    titles: {'Media.Example': {tag: 'h1', attributes: [], search: '', token: '', prefix: '', suffix: '', attr: ''}},
  },
});

describe('a response is', () => {
  const response = (over) => ({url: 'https://cdn.example/v/a.mp4', contentType: 'video/mp4', status: 200,
                                requestType: 'media', size: 5_000_000, ...over});
  const withManifest = emptyState('https://site.example/watch');
  addItem(withManifest, {kind: 'hls', type: 'application/vnd.apple.mpegurl'},
          {url: 'https://cdn.example/v/index.m3u8', size: 0});
  const cases = [
    ['an HLS manifest by its type', {url: 'https://cdn.example/play?id=1', contentType:
      'application/vnd.apple.mpegurl; charset=utf-8', requestType: 'xmlhttprequest'}, 'hls'],
    ['an HLS manifest by its other type, sent as the first', {url: 'https://cdn.example/a', contentType:
      'application/x-mpegURL'}, 'hls', 'application/vnd.apple.mpegurl'],
    ['an HLS manifest by its address', {url: 'https://cdn.example/v/index.m3u8?token=2', contentType: 'text/plain'},
      'hls'],
    ['a DASH manifest by its address', {url: 'https://cdn.example/v/stream.mpd', contentType: ''}, 'dash'],
    ['a DASH manifest by its type', {url: 'https://cdn.example/manifest', contentType: 'application/dash+xml'},
      'dash'],
    ['a file of a type config.ini knows', {}, 'file', 'video/mp4'],
    ['a file named by its address when its type says nothing', {url: 'https://cdn.example/song.MP3',
      contentType: 'application/octet-stream'}, 'file', 'audio/mpeg'],
    ['no media: a type config.ini does not know', {url: 'https://cdn.example/seg1.ts', contentType: 'video/mp2t'},
      null],
    ['no media: a page', {url: 'https://site.example/', contentType: 'text/html'}, null],
    ['no media: an answer that is no success', {status: 404}, null],
    ['no media: below the minimum size', {size: 1000}, null],
    ['a file of unknown size whatever the minimum', {size: 0}, 'file', 'video/mp4'],
    ['no media: a segment fetched by a player once a manifest is known',
      {requestType: 'xmlhttprequest', url: 'https://cdn.example/v/seg-3.m4s'}, null, null, withManifest],
    ['a file a media element plays beside a stream', {requestType: 'media'}, 'file', 'video/mp4', withManifest],
    ['a file a script fetches while no manifest is known', {requestType: 'xmlhttprequest'}, 'file', 'video/mp4'],
  ];
  for (const [name, over, kind, type, state = emptyState()] of cases) {
    test(name, () => {
      const found = classify(response(over), config, 100 * 1024, state);
      assert.equal(found.kind ?? null, kind, found.why);
      if (type) assert.equal(found.type, type);
    });
  }
  test('nothing while Vexaro has not answered', () => {
    assert.equal(classify(response({}), null, 0, emptyState()).kind, undefined);
  });
});

describe('sizes', () => {
  for (const [status, length, range, size] of [
    [200, '5000', '', 5000], [206, '100', 'bytes 0-99/123456', 123456], [206, '100', 'bytes 0-99/*', 0],
    [200, '', '', 0], [200, 'x', '', 0]]) {
    test(`${status} ${length} ${range}`, () => assert.equal(sizeFromHeaders(status, length, range), size));
  }
});

describe('a tab\'s list', () => {
  const master = 'https://cdn.example/v/master.m3u8';
  const variant = 'https://cdn.example/v/hi/index.m3u8';
  const masterText = '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=1280x720\nhi/index.m3u8\n' +
      '#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=640x360\nlo/index.m3u8\n' +
      '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="a",URI="audio/en.m3u8"\n';
  const add = (state, url, kind, size = 0, frameId = 0) =>
    addItem(state, {kind, type: kind === 'file' ? 'video/mp4' : 'application/vnd.apple.mpegurl'},
            {url, size, frameId});

  test('holds a stream once: its variant and rendition playlists, in any order, are part of it', () => {
    for (const order of [['master', 'variant'], ['variant', 'master']]) {
      const state = emptyState();
      for (const step of order) add(state, step === 'master' ? master : variant, 'hls');
      add(state, 'https://cdn.example/v/audio/en.m3u8', 'hls');
      assert.equal(listed(state).length, 3, 'not yet read');
      noteRead(state, master, readHls(masterText, master));
      assert.deepEqual(listed(state).map((i) => i.url), [master], order.join(' then '));
    }
  });
  test('holds a file asked for in ranges once, with its whole size', () => {
    const state = emptyState();
    assert.ok(add(state, 'https://cdn.example/a.mp4#t=3', 'file', 0));
    assert.ok(add(state, 'https://cdn.example/a.mp4', 'file', 9_000_000));
    assert.ok(!add(state, 'https://cdn.example/a.mp4', 'file', 9_000_000));
    assert.deepEqual(listed(state).map((i) => [i.url, i.size]), [['https://cdn.example/a.mp4', 9_000_000]]);
  });
  test('marks a stream protected by its manifest, its variant\'s, or the encrypted event of its frame', () => {
    const drmVariant = '#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI="skd://k"\n#EXTINF:4,\ns1.ts\n#EXT-X-ENDLIST\n';
    const state = emptyState();
    add(state, master, 'hls');
    add(state, variant, 'hls');
    noteRead(state, master, readHls(masterText, master));
    noteRead(state, variant, readHls(drmVariant, variant));
    assert.deepEqual(listed(state).map((i) => [i.url, i.drm, i.read.duration]), [[master, true, 4]],
                     'the variant\'s DRM and duration are the stream\'s');

    const played = emptyState();
    add(played, 'https://cdn.example/x.mpd', 'dash', 0, 3);
    add(played, 'https://cdn.example/y.m3u8', 'hls', 0, 0);
    add(played, 'https://cdn.example/z.mp4', 'file', 1, 3);
    noteEncrypted(played, 3, 'blob:https://site.example/1');
    add(played, 'https://cdn.example/later.m3u8', 'hls', 0, 3);
    assert.deepEqual(listed(played).map((i) => [i.url.split('/').pop(), i.drm]),
                     [['x.mpd', true], ['y.m3u8', false], ['z.mp4', false], ['later.m3u8', true]]);
    noteEncrypted(played, 0, 'https://cdn.example/z.mp4');
    assert.equal(listed(played).find((i) => i.url.endsWith('z.mp4')).drm, true);
  });
});

describe('a manifest says', () => {
  const base = 'https://cdn.example/v/master.m3u8';
  const cases = [
    ['an HLS master: its variants and qualities, best first', () => readHls(
      '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=640x360\nlo.m3u8\n' +
      '#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=1280x720,CODECS="avc1.4d401f,mp4a.40.2"\nhttps://b.example/hi.m3u8\n',
      base), {master: true, drm: false, live: false,
      variants: ['https://cdn.example/v/lo.m3u8', 'https://b.example/hi.m3u8'],
      qualities: [{height: 720, bandwidth: 900000}, {height: 360, bandwidth: 300000}]}],
    ['an HLS media playlist: its duration, AES-128 is no DRM', () => readHls(
      '\uFEFF#EXTM3U\r\n#EXT-X-KEY:METHOD=AES-128,URI="key.bin"\r\n#EXTINF:4.5,\r\na.ts\r\n#EXTINF:3.5,\r\nb.ts\r\n' +
      '#EXT-X-ENDLIST\r\n', base), {master: false, drm: false, live: false, duration: 8}],
    ['a live HLS playlist', () => readHls('#EXTM3U\n#EXTINF:2,\na.ts\n', base), {live: true}],
    ['DRM: SAMPLE-AES', () => readHls('#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI="k"\n', base), {drm: true}],
    ['DRM: a FairPlay key', () => readHls('#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=AES-128,URI="skd://x"\n', base),
      {drm: true}],
    ['DRM: AES-128 of a key system', () => readHls(
      '#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI="data:x",KEYFORMAT="urn:uuid:edef8ba9"\n', base), {drm: true}],
    ['no HLS: a text that is none', () => ({result: readHls('<html>', base)}), {result: null}],
    ['DASH: duration and qualities', () => readDash(
      '<?xml version="1.0"?><MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" ' +
      'mediaPresentationDuration="PT1M2.5S"><Period><AdaptationSet>' +
      '<Representation id="1" bandwidth="800000" width="1280" height="720"/>' +
      '<Representation id="2" bandwidth="200000" height="360"/></AdaptationSet>' +
      '<AdaptationSet><Representation id="a" bandwidth="64000"/></AdaptationSet></Period></MPD>'),
    {drm: false, live: false, duration: 62.5, qualities: [{height: 720, bandwidth: 800000},
                                                          {height: 360, bandwidth: 200000}]}],
    ['DRM: DASH ContentProtection, prefixed', () => readDash(
      '<mpd:MPD type="dynamic"><mpd:ContentProtection schemeIdUri="urn:uuid:x"/></mpd:MPD>'),
    {drm: true, live: true}],
  ];
  for (const [name, read, expected] of cases) {
    test(name, () => {
      const got = read();
      for (const [key, value] of Object.entries(expected)) {
        const actual = key === 'variants' ? got.variants.map((v) => v.url) : got[key];
        assert.deepEqual(actual, value, key);
      }
    });
  }
});

describe('a title rule', () => {
  const rule = (fields) => ({tag: '', search: '', token: '', prefix: '', suffix: '', attr: '', attributes: [],
                             ...fields});
  const el = (text, attributes = {}) => ({text, attributes});
  const page = {title: 'Page title – Site', elements: [], source: ''};
  const cases = [
    ['without a rule: the page title', null, page, 'Page title – Site'],
    ['the element\'s text', rule({tag: 'h1'}), {...page, elements: [el('  Clip\n  one ')]}, 'Clip one'],
    ['the first element with the attributes (a class among others)',
      rule({tag: 'span', attributes: [['class', 'titullmadh']]}),
      {...page, elements: [el('Menu', {class: 'nav'}), el('News at ten', {class: 'big titullmadh'})]}, 'News at ten'],
    ['an attribute of the element', rule({tag: 'meta', attr: 'content', attributes: [['property', 'og:title']]}),
      {...page, elements: [el('', {name: 'x', content: 'no'}), el('', {property: 'og:title', content: 'From meta'})]},
      'From meta'],
    ['[TITLE] with text before and after', rule({tag: 'title', prefix: 'WWW.TED.COM', suffix: ''}),
      {...page, elements: [el('WWW.TED.COM | Ideas worth it')]}, 'Ideas worth it'],
    ['[TITLE] with text after, in any case', rule({tag: 'title', suffix: 'Video Dailymotion'}),
      {...page, elements: [el('Cats - video dailymotion')]}, 'Cats'],
    ['[TITLE] with both', rule({tag: 'h1', prefix: 'Watch:', suffix: '(test)'}),
      {...page, elements: [el('Watch: The "best" / worst (test)')]}, 'The "best" / worst'],
    ['text around that is not there stays', rule({tag: 'h1', prefix: 'Watch:'}),
      {...page, elements: [el('Listen: it')]}, 'Listen: it'],
    ['the source after search, up to token', rule({tag: 'h1', attributes: [['class', 'video-title']],
      search: '<h1', token: '\n'}),
      {...page, source: '<body><h1 class="video-title">Rock &amp; roll &#8212; &quot;live&quot;</h1>\n</body>'},
      'Rock & roll — "live"'],
    ['the source up to the next tag without token', rule({search: 'id="name">'}),
      {...page, source: '<b id="name">Named</b>'}, 'Named'],
    ['a missing element: the page title', rule({tag: 'h2'}), {...page, elements: []}, 'Page title – Site'],
    ['an empty element: the page title', rule({tag: 'h1'}), {...page, elements: [el('   ')]}, 'Page title – Site'],
    ['a search not found: the page title', rule({search: 'nowhere'}), {...page, source: '<p>x</p>'},
      'Page title – Site'],
  ];
  for (const [name, r, parts, expected] of cases) {
    test(name, () => assert.equal(titleOf(r, parts), expected));
  }
  test('is the site\'s, or its parent domain\'s', () => {
    const titles = {'example.com': 'parent', 'www.example.com': 'own', '127.0.0.1': 'ip', 'com': 'tld'};
    assert.equal(ruleFor('WWW.example.com', titles), 'own');
    assert.equal(ruleFor('video.example.com', titles), 'parent');
    assert.equal(ruleFor('127.0.0.1', titles), 'ip');
    assert.equal(ruleFor('0.0.1', {'0.1': 'no'}), null);
    assert.equal(ruleFor('other.org', titles), null);
    assert.equal(ruleFor('media.example', config.titles).tag, 'h1', 'config keys compare without case');
  });
});

describe('a safe file name', () => {
  const cases = [
    ['Plain name', 'Plain name'],
    ['a/b\\c:d*e?f"g<h>i|j', 'a_b_c_d_e_f_g_h_i_j'],
    ['tab\tnew\nline\u0000nul\u007fdel', 'tab new line nul del'],
    ['\u202Egnp.exe\u200B', 'gnp.exe'],
    ['...hidden', 'hidden'],
    ['trailing dots. . .', 'trailing dots'],
    ['  spaced   out  ', 'spaced out'],
    ['e\u0301te\u0301', '\u00e9t\u00e9'],
    ['/', '_'],
    ['..', ''],
    ['🎬'.repeat(200), '🎬'.repeat(120)],
  ];
  for (const [text, expected] of cases) {
    test(JSON.stringify(text).slice(0, 40), () => assert.equal(safeFileName(text), expected));
  }
  test('names a media by its title, else by its address', () => {
    assert.equal(mediaName('Clip: "one"', 'https://a.example/v.m3u8', 'mp4'), 'Clip_ _one_.mp4');
    assert.equal(mediaName('', 'https://a.example/path/My%20song.mp3?x=1', 'mp3'), 'My song.mp3');
    assert.equal(mediaName('...', 'https://a.example/', 'mp4'), 'video.mp4');
  });
});
