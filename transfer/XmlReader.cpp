/*
 * Parses XML text in one forward pass into flat arrays that XmlElement views then walk. The Parser
 * moves a single offset, pos_, through the input and keeps a stack of open elements. It appends
 * each element to nodes_ in document order and each attribute to attributes_, and copies every
 * name, decoded value and text into the one chars_ buffer that Span offsets point into. Children
 * are chained through firstChild and nextSibling, with the stack's lastChild letting each new
 * child be linked without a walk. Read resets the document before parsing and again on any fault;
 * the accessors find elements by local name along these chains.
 */
#include "transfer/XmlReader.h"

#include <array>

#include "platform/Text.h"

namespace transfer {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool NameStart(char c) {
  // Bytes of multi-byte UTF-8 sequences are taken as they come: names are
  // compared as bytes, never decoded.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// XML's Char production: what a character reference may stand for.
bool XmlChar(std::uint32_t c) {
  // Tab, LF and CR are the only control characters allowed; surrogates D800–DFFF and FFFE, FFFF
  // are excluded, so "&#0;" and "&#xD800;" are refused.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The character a reference's body ("amp", "#60", "#x3C") stands for,
// appended to `out`; false for anything else (no DTD can declare more).
bool AppendReference(std::string_view body, std::string& out) {
  // The five names are tried first and matched exactly, case included, so "AMP" fails.
  static constexpr std::array<std::pair<std::string_view, char>, 5> kPredefined{
      {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}}};
  for (const auto& [name, c] : kPredefined) {
    if (body == name) {
      out += c;
      return true;
    }
  }
  // The numeric form needs '#' plus at least one more byte; only a lowercase 'x' marks hex, so
  // "#X3C" fails on the 'X'.
  if (body.size() < 2 || body[0] != '#') return false;
  body.remove_prefix(1);
  const bool hex = body[0] == 'x';
  if (hex) body.remove_prefix(1);
  if (body.empty()) return false;
  std::uint32_t code = 0;
  for (const char c : body) {
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // For "#x3C": 3, then 3*16+12 = 60, which is '<'.
    code = code * (hex ? 16 : 10) + digit;
    if (code > 0x10FFFF) return false;  // also keeps the sum from wrapping
  }
  if (!XmlChar(code)) return false;
  // As UTF-16 first, for the one UTF-8 encoder (no surrogate gets here).
  std::u16string units;
  if (code < 0x10000) {
    units += static_cast<char16_t>(code);
  } else {
    // Surrogate pair: 0x1F600 minus 0x10000 is 0xF600, whose high ten bits 0x3D and low ten bits
    // 0x200 give 0xD83D and 0xDE00.
    units += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
    units += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
  }
  out += platform::ToUtf8(units);
  return true;
}

}  // namespace

// Holds references to the document and the input for one Run; Read builds a fresh one for each
// call.
class XmlDocument::Parser {
 public:
  Parser(XmlDocument& document, std::string_view in) : doc_(document), in_(in) {}

  XmlRead Run() {
    // A UTF-8 byte order mark is skipped only at the very start.
    if (in_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    doc_.chars_.reserve(in_.size());
    // Prolog: up to the root element.
    for (;;) {
      SkipBlanks();
      if (pos_ >= in_.size()) return Fail(XmlFault::Malformed, "no root element");
      // The XML declaration passes here as a processing instruction. When Misc returns false with
      // fault_ set, a comment or instruction was left unterminated. Otherwise the next thing must
      // be a DOCTYPE, the root's start tag or an error.
      if (!Misc()) {
        if (fault_.fault != XmlFault::None) return fault_;
        if (At("<!DOCTYPE")) return Fail(XmlFault::Unsupported, "DOCTYPE");
        if (At("<") && pos_ + 1 < in_.size() && NameStart(in_[pos_ + 1])) break;
        return Fail(XmlFault::Malformed, "text before the root element");
      }
    }
    // A self-closing root such as "<a/>" leaves open_ empty, so the content loop never runs.
    if (!StartTag()) return fault_;
    while (!open_.empty()) {
      if (!Content()) return fault_;
    }
    // Epilog: nothing but blanks, comments and processing instructions.
    for (;;) {
      SkipBlanks();
      if (pos_ >= in_.size()) break;
      if (!Misc()) {
        // Anything else after the root, such as a second element or stray text, fails here.
        if (fault_.fault == XmlFault::None) Fail(XmlFault::Malformed, "content after the root element");
        return fault_;
      }
    }
    return {};
  }

 private:
  // One element still open: its node index, its last child so far (kNone until one arrives) for
  // linking the next sibling, and its character data gathered from every piece between its
  // children.
  struct Open {
    std::uint32_t node;
    std::uint32_t lastChild;
    std::string text;
  };

  bool At(std::string_view s) const { return in_.substr(pos_, s.size()) == s; }

  void SkipBlanks() {
    while (pos_ < in_.size() && Blank(in_[pos_])) ++pos_;
  }

  XmlRead Fail(XmlFault fault, std::string detail) {
    fault_ = {fault, std::move(detail)};
    return fault_;
  }

  // Moves past what ends with `end`, from here; false when it never does.
  bool SkipPast(std::string_view end, std::string_view what) {
    const std::size_t at = in_.find(end, pos_);
    if (at == std::string_view::npos) {
      Fail(XmlFault::Malformed, "unterminated " + std::string(what));
      return false;
    }
    pos_ = at + end.size();
    return true;
  }

  // A comment or processing instruction at pos_, skipped. False when there
  // is none (fault_ untouched) or it is unterminated (fault_ set).
  bool Misc() {
    if (At("<!--")) {
      pos_ += 4;
      return SkipPast("-->", "comment");
    }
    if (At("<?")) {
      pos_ += 2;
      return SkipPast("?>", "processing instruction");
    }
    return false;
  }

  // A name at pos_; empty when there is none.
  std::string_view Name() {
    const std::size_t begin = pos_;
    if (pos_ < in_.size() && NameStart(in_[pos_])) {
      ++pos_;
      while (pos_ < in_.size() && NameChar(in_[pos_])) ++pos_;
    }
    return in_.substr(begin, pos_ - begin);
  }

  // Spans are offsets, not pointers, so they stay valid however often chars_ grows.
  Span Keep(std::string_view s) {
    const Span span{static_cast<std::uint32_t>(doc_.chars_.size()), static_cast<std::uint32_t>(s.size())};
    doc_.chars_ += s;
    return span;
  }

  // `raw` with its references replaced, appended to `out`. In an attribute
  // value blanks become spaces (those written as references stay).
  bool Decode(std::string_view raw, bool attribute, std::string& out) {
    std::size_t i = 0;
    // In an attribute, "a\tb&amp;&#9;c" gives "a b&", then a tab, then "c". A '&' with no ';'
    // after it, or an unknown name, fails.
    while (i < raw.size()) {
      const std::size_t amp = raw.find('&', i);
      std::string_view plain = raw.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
      if (attribute) {
        for (const char c : plain) out += Blank(c) ? ' ' : c;
      } else {
        out += plain;
      }
      if (amp == std::string_view::npos) break;
      const std::size_t semicolon = raw.find(';', amp);
      if (semicolon == std::string_view::npos || !AppendReference(raw.substr(amp + 1, semicolon - amp - 1), out)) {
        Fail(XmlFault::Malformed, "bad reference");
        return false;
      }
      i = semicolon + 1;
    }
    return true;
  }

  // A start tag at pos_ ('<' then a name): the element, linked to its parent,
  // and opened unless it closes itself.
  bool StartTag() {
    ++pos_;
    const std::string_view name = Name();
    // Both bounds are checked before the node is built; nodes_ counts every element so far, open_
    // only those enclosing this one.
    if (doc_.nodes_.size() >= kMaxXmlElements) {
      Fail(XmlFault::TooLarge, "too many elements");
      return false;
    }
    if (open_.size() >= kMaxXmlDepth) {
      Fail(XmlFault::TooLarge, "nested too deep");
      return false;
    }
    const auto index = static_cast<std::uint32_t>(doc_.nodes_.size());
    Node node;
    node.name = Keep(name);
    node.firstAttribute = static_cast<std::uint32_t>(doc_.attributes_.size());
    for (;;) {
      // Each attribute must follow at least one blank: in <a x="1"y="2"> pos_ has not moved before
      // "y", so the tag is refused.
      const std::size_t before = pos_;
      SkipBlanks();
      if (At("/>") || At(">")) break;
      if (pos_ == before) {
        Fail(XmlFault::Malformed, "bad start tag");
        return false;
      }
      const std::string_view attrName = Name();
      if (attrName.empty()) {
        Fail(XmlFault::Malformed, "bad attribute name");
        return false;
      }
      SkipBlanks();
      if (!At("=")) {
        Fail(XmlFault::Malformed, "attribute without a value");
        return false;
      }
      ++pos_;
      SkipBlanks();
      if (pos_ >= in_.size() || (in_[pos_] != '"' && in_[pos_] != '\'')) {
        Fail(XmlFault::Malformed, "unquoted attribute");
        return false;
      }
      const char quote = in_[pos_++];
      const std::size_t end = in_.find(quote, pos_);
      if (end == std::string_view::npos) {
        Fail(XmlFault::Malformed, "unterminated attribute");
        return false;
      }
      const std::string_view raw = in_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (raw.find('<') != std::string_view::npos) {
        Fail(XmlFault::Malformed, "'<' in an attribute");
        return false;
      }
      if (node.attributes >= kMaxXmlAttributes) {
        Fail(XmlFault::TooLarge, "too many attributes");
        return false;
      }
      // Duplicates are found by comparing qualified names with this element's earlier attributes,
      // at most kMaxXmlAttributes of them.
      for (std::uint32_t a = node.firstAttribute; a < node.firstAttribute + node.attributes; ++a) {
        if (doc_.View(doc_.attributes_[a].name) == attrName) {
          Fail(XmlFault::Malformed, "attribute given twice");
          return false;
        }
      }
      value_.clear();
      if (!Decode(raw, true, value_)) return false;
      // An element's attributes are all pushed in this loop before any other element's, which
      // keeps its range from firstAttribute on contiguous.
      doc_.attributes_.push_back({Keep(attrName), Keep(value_)});
      ++node.attributes;
    }
    // The node lands at index, the size read above. A parent's first child is stored in its
    // firstChild, and each later child in the previous sibling's nextSibling.
    doc_.nodes_.push_back(node);
    if (!open_.empty()) {
      Open& parent = open_.back();
      if (parent.lastChild == kNone) {
        doc_.nodes_[parent.node].firstChild = index;
      } else {
        doc_.nodes_[parent.lastChild].nextSibling = index;
      }
      parent.lastChild = index;
    }
    // A self-closing element is never pushed onto open_, so its text stays an empty span.
    if (At("/>")) {
      pos_ += 2;
    } else {
      ++pos_;
      open_.push_back({index, kNone, {}});
    }
    return true;
  }

  // Blanks are allowed after the name but not after "</"; the element's text is kept only here,
  // once all its pieces are gathered.
  bool EndTag() {
    pos_ += 2;
    const std::string_view name = Name();
    SkipBlanks();
    Open& top = open_.back();
    if (name.empty() || name != doc_.View(doc_.nodes_[top.node].name) || !At(">")) {
      Fail(XmlFault::Malformed, "end tag does not match");
      return false;
    }
    ++pos_;
    doc_.nodes_[top.node].text = Keep(top.text);
    open_.pop_back();
    return true;
  }

  // What follows inside the innermost open element, up to and including
  // the next piece of markup.
  bool Content() {
    // Text is gathered around children: "<a>x<b/>y</a>" gives a the text "xy". With no '<' left,
    // the element can never close.
    const std::size_t lt = in_.find('<', pos_);
    if (lt == std::string_view::npos) {
      Fail(XmlFault::Malformed, "unclosed element");
      return false;
    }
    if (!Decode(in_.substr(pos_, lt - pos_), false, open_.back().text)) return false;
    pos_ = lt;
    if (At("<![CDATA[")) {
      // CDATA is taken raw, with no references decoded; pos_ - 3 drops the "]]>", so
      // "<![CDATA[a&b]]>" adds "a&b".
      pos_ += 9;
      const std::size_t begin = pos_;
      if (!SkipPast("]]>", "CDATA section")) return false;
      open_.back().text += in_.substr(begin, pos_ - 3 - begin);
      return true;
    }
    if (Misc()) return true;
    if (fault_.fault != XmlFault::None) return false;
    if (At("</")) return EndTag();
    // No declaration is allowed inside an element; a DOCTYPE there counts as unsupported, anything
    // else as malformed.
    if (At("<!")) {
      Fail(At("<!DOCTYPE") ? XmlFault::Unsupported : XmlFault::Malformed, "declaration inside an element");
      return false;
    }
    if (pos_ + 1 < in_.size() && NameStart(in_[pos_ + 1])) return StartTag();
    Fail(XmlFault::Malformed, "bad markup");
    return false;
  }

  XmlDocument& doc_;
  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<Open> open_;
  std::string value_;  // one attribute's value while it is decoded
  XmlRead fault_;
};

// Clearing first keeps an earlier document's bytes out of this one; on a fault the whole object is
// reset, so Root() must not be used then.
XmlRead XmlDocument::Read(std::string_view text) {
  chars_.clear();
  nodes_.clear();
  attributes_.clear();
  XmlRead read;
  if (text.size() > kMaxXmlBytes) {
    read = {XmlFault::TooLarge, "document too large"};
  } else {
    read = Parser(*this, text).Run();
  }
  if (read.fault != XmlFault::None) {
    *this = XmlDocument();
  }
  return read;
}

// The part after the last colon: "a:b:c" gives "c"; a name without a colon is returned whole.
std::string_view XmlDocument::LocalName(std::uint32_t node) const {
  const std::string_view name = View(nodes_[node].name);
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// A linear scan of nodes_, which is in document order, so the first hit is the earliest start tag.
std::optional<XmlElement> XmlDocument::Find(std::string_view name) const {
  for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
    if (LocalName(i) == name) return XmlElement(this, i);
  }
  return std::nullopt;
}

std::string_view XmlElement::Name() const { return document_->LocalName(index_); }

// Compares the qualified name byte for byte, so "href" does not match "xlink:href".
std::optional<std::string_view> XmlElement::Attribute(std::string_view name) const {
  const XmlDocument::Node& node = document_->nodes_[index_];
  for (std::uint32_t a = node.firstAttribute; a < node.firstAttribute + node.attributes; ++a) {
    const XmlDocument::Attr& attr = document_->attributes_[a];
    if (document_->View(attr.name) == name) return document_->View(attr.value);
  }
  return std::nullopt;
}

std::string_view XmlElement::Text() const { return document_->View(document_->nodes_[index_].text); }

// Walks the sibling chain from the first child, so only direct children are looked at.
std::optional<XmlElement> XmlElement::Child(std::string_view name) const {
  for (std::uint32_t i = document_->nodes_[index_].firstChild; i != XmlDocument::kNone;
       i = document_->nodes_[i].nextSibling) {
    if (document_->LocalName(i) == name) return XmlElement(document_, i);
  }
  return std::nullopt;
}

// Starts from this element's own nextSibling, so it never returns itself.
std::optional<XmlElement> XmlElement::Next(std::string_view name) const {
  for (std::uint32_t i = document_->nodes_[index_].nextSibling; i != XmlDocument::kNone;
       i = document_->nodes_[i].nextSibling) {
    if (document_->LocalName(i) == name) return XmlElement(document_, i);
  }
  return std::nullopt;
}

}  // namespace transfer
