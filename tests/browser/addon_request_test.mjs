// The add-on's own code, takeover.js as shipped, hands each download of the
// shared request vector (tests/support/request_vector.json) to the host: the
// message it sends must be the vector's, member for member, and what it does
// with the host's answer must follow it (taken: the browser's download is
// cancelled; refused: it is given back).
//
// Run by CTest: node addon_request_test.mjs EXTENSION_FOLDER VECTOR_FILE
// Needs nothing but Node.js: the browser is a stand-in object holding what
// the vector says the browser knows.
import assert from 'node:assert/strict';
import {cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, test} from 'node:test';
import {pathToFileURL} from 'node:url';

const [extensionFolder, vectorFile] = process.argv.slice(2);
assert.ok(extensionFolder && vectorFile, 'usage: addon_request_test.mjs EXTENSION_FOLDER VECTOR_FILE');
const {cases} = JSON.parse(readFileSync(vectorFile, 'utf8'));

// The add-on's scripts are ES modules without a package.json of their own
// (browsers need none); Node reads them as such from a copy that has one.
const copy = mkdtempSync(join(tmpdir(), 'vexaro-addon-'));
cpSync(extensionFolder, copy, {recursive: true});
writeFileSync(join(copy, 'package.json'), '{"type": "module"}\n');
after(() => rmSync(copy, {recursive: true, force: true}));

// The browser as Chromium shows it to the add-on, for the case being run.
let current = null;
const calls = {sent: [], cancelled: [], cookieUrls: []};
globalThis.chrome = {
  runtime: {
    sendNativeMessage: async (host, message) => {
      // The browser sends the message as JSON: what does not survive that
      // (undefined members) never reaches the host.
      calls.sent.push({host, message: JSON.parse(JSON.stringify(message))});
      return current.error ? {ok: false, error: current.error, message: 'refused by the test'} : {ok: true, version: '0'};
    },
  },
  storage: {
    session: {get: async () => ({}), set: async () => {}, remove: async () => {}},
    sync: {get: async (defaults) => ({...defaults, ...current.addon.settings})},
  },
  cookies: {
    getAll: async ({url}) => {
      calls.cookieUrls.push(url);
      return current.addon.cookies;
    },
  },
  downloads: {
    onDeterminingFilename: {addListener() {}},
    cancel: async (id) => void calls.cancelled.push(id),
    erase: async () => {},
  },
};
const {handleDownload} = await import(pathToFileURL(join(copy, 'takeover.js')).href);
const {HOST_NAME} = await import(pathToFileURL(join(copy, 'host.js')).href);

cases.forEach((c, index) => {
  test(c.name, async () => {
    current = c;
    calls.sent.length = 0;
    calls.cancelled.length = 0;
    calls.cookieUrls.length = 0;
    const item = {id: index + 1, state: 'in_progress', ...c.addon.item};
    let suggested = false;
    await handleDownload(item, () => {
      suggested = true;
    });
    assert.equal(calls.sent.length, 1, 'one message to the host');
    assert.equal(calls.sent[0].host, HOST_NAME);
    assert.deepEqual(calls.sent[0].message, c.message);
    // The cookies are those of the address the download really comes from.
    assert.deepEqual(calls.cookieUrls, [item.finalUrl || item.url]);
    assert.deepEqual(calls.cancelled, c.error ? [] : [item.id], c.error ? 'given back' : 'taken over');
    assert.ok(suggested, "the browser's question about the name is answered");
  });
});
