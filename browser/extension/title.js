// The name a media of a page gets: the site's title rule (config.ini's
// "titles", through the host) applied to the page, else the page's title,
// made a safe file name.
//
// A rule's fields (config::TitleRule):
//   tag          the element whose text is the title ("title", "h1", ...)
//   attributes   [[name, value]]: the element must have them ("class" holds
//                the value's words among its classes; others are equal)
//   attr         the title is this attribute of the element, not its text
//   search       where in the page's source the title starts (after it);
//                read when no element gives one
//   token        where it ends (before it; default: the next tag)
//   prefix       text before the title to drop ("format=Watch: [TITLE]")
//   suffix       text after it to drop ("format=[TITLE] - Site")
//
// pageParts runs in the page (scripting.executeScript: it must stay
// self-contained); the rest is pure, for the add-on and its tests.

// The rule for a host: its own, else its parent domains' ("www.a.example",
// "a.example", "example"). An IP address has no parent.
export function ruleFor(host, titles) {
  if (!titles || !host) return null;
  const name = host.toLowerCase().replace(/\.$/, '');
  if (/^[\d.]+$|:/.test(name)) return titles[name] ?? null;
  const labels = name.split('.');
  for (let i = 0; i < labels.length; ++i) {
    const rule = titles[labels.slice(i).join('.')];
    if (rule) return rule;
  }
  return null;
}

// What a rule needs of the page: its title, the elements of the rule's tag
// (text and attributes) and, for a search, its source.
export function pageParts(rule) {
  const MAX_ELEMENTS = 500;
  const MAX_SOURCE = 4 * 1024 * 1024;
  const parts = {title: document.title, elements: [], source: ''};
  if (rule && rule.tag) {
    for (const element of Array.from(document.getElementsByTagName(rule.tag)).slice(0, MAX_ELEMENTS)) {
      const attributes = {};
      for (const attribute of element.attributes) attributes[attribute.name.toLowerCase()] = attribute.value;
      parts.elements.push({text: element.textContent || '', attributes});
    }
  }
  if (rule && rule.search) parts.source = document.documentElement.outerHTML.slice(0, MAX_SOURCE);
  return parts;
}

function matches(element, attributes) {
  return (attributes ?? []).every(([name, value]) => {
    const own = element.attributes[String(name).toLowerCase()];
    if (own === undefined) return false;
    if (String(name).toLowerCase() !== 'class') return own === value;
    const classes = own.split(/\s+/);
    return String(value).split(/\s+/).filter(Boolean).every((word) => classes.includes(word));
  });
}

const ENTITIES = {amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' '};

function decodeEntities(text) {
  return text.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, name) => {
    if (name[0] === '#') {
      const code = name[1].toLowerCase() === 'x' ? Number.parseInt(name.slice(2), 16) : Number(name.slice(1));
      return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    return ENTITIES[name.toLowerCase()] ?? whole;
  });
}

function fromSource(rule, source) {
  if (!rule.search || !source) return '';
  const at = source.indexOf(rule.search);
  if (at < 0) return '';
  let rest = source.slice(at + rule.search.length);
  // "search=<h1" stops inside the tag: its remainder is no title.
  const close = rest.indexOf('>');
  const open = rest.indexOf('<');
  if (close >= 0 && (open < 0 || close < open)) rest = rest.slice(close + 1);
  const end = rule.token ? rest.indexOf(rule.token) : rest.indexOf('<');
  const piece = end >= 0 ? rest.slice(0, end) : rest.slice(0, 1000);
  return decodeEntities(piece.replace(/<[^>]*>/g, ' '));
}

function fromElements(rule, elements) {
  if (!rule.tag) return '';
  for (const element of elements ?? []) {
    if (!matches(element, rule.attributes)) continue;
    const text = rule.attr ? element.attributes[rule.attr.toLowerCase()] ?? '' : element.text;
    if (text.trim()) return text;
  }
  return '';
}

const collapse = (text) => String(text ?? '').replace(/\s+/g, ' ').trim();
const SEPARATORS = /^[\s\-–—|:·•]+|[\s\-–—|:·•]+$/g;

// The text around the title, compared without regard to case or spacing.
function unwrap(text, prefix, suffix) {
  let title = collapse(text);
  const before = collapse(prefix).toLowerCase();
  const after = collapse(suffix).toLowerCase();
  if (before && title.toLowerCase().startsWith(before)) title = title.slice(before.length);
  if (after && title.toLowerCase().endsWith(after)) title = title.slice(0, title.length - after.length);
  return title.replace(SEPARATORS, '');
}

// The title a rule finds in a page's parts; the page's title when there is
// no rule or the rule finds nothing.
export function titleOf(rule, parts) {
  if (rule) {
    const found = fromElements(rule, parts.elements) || fromSource(rule, parts.source);
    const title = found && unwrap(found, rule.prefix, rule.suffix);
    if (title) return title;
  }
  return collapse(parts.title);
}

const MAX_NAME_LENGTH = 120;

// A name every file system takes: no path separators, no characters that
// Windows or a shell make awkward, no control or direction characters, no
// leading dots (hidden) or trailing dots and spaces; at most 120 characters,
// never cutting a character in two. '' when nothing is left.
export function safeFileName(text) {
  const cleaned = collapse(String(text ?? '').normalize('NFC')
      .replace(/[\u0000-\u001f\u007f-\u009f\u200b-\u200f\u202a-\u202e\u2066-\u2069\ufeff]/g, ' ')
      .replace(/[\\/:*?"<>|]/g, '_'));
  const cut = Array.from(cleaned).slice(0, MAX_NAME_LENGTH).join('');
  return cut.replace(/^[.\s]+/, '').replace(/[.\s]+$/, '');
}

// The file name for a media: the title (else the address's own name) with
// the extension of what Vexaro makes of it.
export function mediaName(title, url, extension) {
  let base = safeFileName(title);
  if (!base) {
    let last = '';
    try {
      last = decodeURIComponent(new URL(url).pathname.split('/').pop());
    } catch {}
    const dot = last.lastIndexOf('.');
    base = safeFileName(dot > 0 ? last.slice(0, dot) : last) || 'video';
  }
  return extension ? `${base}.${extension}` : base;
}
