// The options page: the settings in storage.sync, saved as they change, and
// whether the native host answers.
import {api} from './browser.js';
import {HOST_NAME} from './host.js';
import {refreshHostConfig} from './hostconfig.js';
import {defaults, loadSettings} from './settings.js';

const form = document.getElementById('options');
let stored = defaults;

// The formats are Vexaro's (config.ini, through the host). Without an answer
// the list is not known: the choice stays as stored, and cannot be changed.
function fillFormats(settings, extensions) {
  const select = form.elements.format;
  while (select.options.length > 1) select.remove(1);
  for (const [index, extension] of extensions.entries()) {
    select.add(new Option(extension.toUpperCase(), String(index)));
  }
  select.disabled = extensions.length === 0;
  select.value = String(settings.format);
  if (select.selectedIndex < 0) select.value = String(defaults.format);
}

function fill(settings) {
  stored = settings;
  fillFormats(settings, []);
  form.elements.takeOver.checked = settings.takeOver;
  form.elements.anyType.checked = settings.anyType;
  form.elements.anyType.disabled = !settings.takeOver;
  form.elements.autoclose.checked = settings.autoclose;
  form.elements.minSizeKb.value = String(settings.minSizeKb);
  form.elements.excluded.value = settings.excluded;
  form.elements.path.value = settings.path;
  form.elements.mediaButton.checked = settings.mediaButton;
}

function read() {
  const minSize = Number(form.elements.minSizeKb.value);
  return {
    takeOver: form.elements.takeOver.checked,
    anyType: form.elements.anyType.checked,
    format: form.elements.format.disabled ? stored.format : Number(form.elements.format.value),
    autoclose: form.elements.autoclose.checked,
    minSizeKb: Number.isFinite(minSize) && minSize > 0 ? Math.floor(minSize) : 0,
    excluded: form.elements.excluded.value.trim(),
    path: form.elements.path.value.trim(),
    mediaButton: form.elements.mediaButton.checked,
  };
}

async function save() {
  const saved = document.getElementById('saved');
  try {
    const values = read();
    await api.storage.sync.set(values);
    stored = {...stored, ...values};
    saved.textContent = 'Saved.';
  } catch (error) {
    saved.textContent = `Not saved: ${error.message ?? error}`;
  }
}

async function showHost() {
  const box = document.getElementById('host');
  const summary = document.getElementById('host-summary');
  const {config, answer} = await refreshHostConfig();
  box.classList.remove('checking');
  if (config) fillFormats(stored, config.extensions);
  if (answer.ok) {
    box.classList.add('ok');
    summary.textContent = `Vexaro is installed (version ${answer.version}). Downloads go to it.`;
    return;
  }
  box.classList.add('missing');
  summary.textContent = 'Vexaro’s browser helper is not installed, or does not answer.';
  document.getElementById('host-name').textContent = HOST_NAME;
  document.getElementById('host-error').textContent = answer.message || answer.error;
  // The add-on comes with the program: the package to install is its version.
  for (const version of document.querySelectorAll('#host-missing .version')) {
    version.textContent = api.runtime.getManifest().version;
  }
  document.getElementById('host-missing').hidden = false;
}

fill(await loadSettings());
form.addEventListener('change', save);
// All downloads or only media is a choice within taking over.
form.elements.takeOver.addEventListener('change', () => {
  form.elements.anyType.disabled = !form.elements.takeOver.checked;
});
form.addEventListener('submit', (event) => event.preventDefault());
await showHost();
