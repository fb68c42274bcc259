// The toolbar button's popup: the media of a tab (the active one, or the tab
// named by ?tab=ID, as the tests open it), each with the name its download
// gets and a Download button; protected media have none. The list follows
// the tab's as it grows.
import {api} from './browser.js';

const list = document.getElementById('media');
const status = document.getElementById('status');
const entry = document.getElementById('entry');

async function tabId() {
  const named = Number(new URLSearchParams(location.search).get('tab'));
  if (Number.isInteger(named) && named >= 0) return named;
  const [active] = await api.tabs.query({active: true, currentWindow: true});
  return active?.id;
}

function sizeText(bytes) {
  if (!bytes) return '';
  const units = ['bytes', 'KB', 'MB', 'GB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit ? value.toFixed(1) : value} ${units[unit]}`;
}

function durationText(seconds) {
  if (!(seconds > 0)) return '';
  const s = Math.round(seconds);
  const two = (n) => String(n).padStart(2, '0');
  return s >= 3600 ? `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`
                   : `${Math.floor(s / 60)}:${two(s % 60)}`;
}

function details(item) {
  const facts = [];
  if (item.protected) facts.push('protected (DRM), cannot be saved');
  if (item.live) facts.push('live');
  const heights = [...new Set(item.qualities.map((q) => q.height).filter(Boolean))];
  if (heights.length) facts.push(heights.map((h) => `${h}p`).join(' / '));
  facts.push(durationText(item.duration), sizeText(item.size));
  return facts.filter(Boolean).join(' · ');
}

function render(id, answer) {
  list.replaceChildren();
  if (!answer.hostKnown) {
    status.textContent = 'Vexaro does not answer: see the add-on’s options.';
    return;
  }
  status.textContent = answer.items.length ? '' : 'No media found on this page yet.';
  for (const item of answer.items) {
    const row = entry.content.firstElementChild.cloneNode(true);
    row.dataset.url = item.url;
    row.classList.add(item.kind === 'file' ? 'file' : 'stream');
    row.classList.toggle('protected', item.protected);
    row.querySelector('.name').textContent = item.name;
    row.querySelector('.kind').textContent = item.kind === 'file' ? 'file' : `stream (${item.kind})`;
    row.querySelector('.details').textContent = details(item);
    const button = row.querySelector('button');
    if (item.protected) {
      button.remove();
    } else {
      button.addEventListener('click', () => download(id, item, row));
    }
    list.append(row);
  }
}

async function download(id, item, row) {
  const button = row.querySelector('button');
  const said = row.querySelector('.answer');
  button.disabled = true;
  said.className = 'answer';
  said.textContent = 'Handing over…';
  const answer = await api.runtime.sendMessage({action: 'download', tabId: id, url: item.url});
  said.classList.add(answer?.ok ? 'ok' : 'bad');
  said.textContent = answer?.ok ? 'Sent to Vexaro.' : `Not sent: ${answer?.message ?? 'no answer'}`;
  button.disabled = false;
}

async function refresh(id) {
  render(id, await api.runtime.sendMessage({action: 'list', tabId: id}));
  document.body.dataset.ready = 'true';
}

const id = await tabId();
if (id === undefined) {
  status.textContent = 'No tab.';
} else {
  await refresh(id);
  let pending = null;
  api.storage.onChanged.addListener((changes, area) => {
    if (area === 'session' && changes[`media:${id}`] && !pending) {
      pending = setTimeout(() => {
        pending = null;
        refresh(id);
      }, 100);
    }
  });
}
