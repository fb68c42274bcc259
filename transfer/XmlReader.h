// A small reader of XML 1.0 documents into an element tree, for the manifests
// a server sends (DASH MPDs): elements with their attributes and text, nothing
// a schema or a DTD would add. Not validating, not namespace-aware: an
// element's name is given without its prefix, an attribute's with it
// ("xlink:href").
//
// Calling sequence: XmlDocument::Read(text) once; when it says None, Root()
// and the elements reached from it. An XmlElement is a view into its
// document: it is valid while the document lives and is not moved or read
// again.
//
// What it takes: the XML declaration, comments, processing instructions and
// CDATA sections (skipped or kept as text), the five predefined entities and
// numeric character references (written out as UTF-8), attributes in single
// or double quotes (their blanks made spaces, as XML says). A DOCTYPE is
// refused whatever it holds: no entity is ever expanded, so no document can
// grow in memory beyond its own size.
//
// Bounds: the text at most kMaxXmlBytes, elements nested at most
// kMaxXmlDepth deep, at most kMaxXmlElements elements and kMaxXmlAttributes
// attributes on one element. The document owns one copy of the names, values
// and texts (never more bytes than the input), and 32 bytes an element and
// 16 an attribute (twice that at worst while their lists grow).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transfer {

inline constexpr std::size_t kMaxXmlBytes = 16u << 20;
inline constexpr std::size_t kMaxXmlDepth = 64;
inline constexpr std::size_t kMaxXmlElements = 1'000'000;
inline constexpr std::size_t kMaxXmlAttributes = 128;

enum class XmlFault {
  None,
  Malformed,    // not well-formed XML
  Unsupported,  // well-formed, but holds what this reader refuses (a DOCTYPE)
  TooLarge,     // over one of the bounds above
};

struct XmlRead {
  XmlFault fault = XmlFault::None;
  std::string detail;  // a short English reason, for logs and tests
};

class XmlDocument;

class XmlElement {
 public:
  // The local name: the part after the prefix ("MPD" for <mpd:MPD>).
  std::string_view Name() const;
  // The value of the attribute with this (qualified) name, entities
  // replaced; empty when it has none.
  std::optional<std::string_view> Attribute(std::string_view name) const;
  // The character data directly inside it (CDATA included, children's not),
  // as written, blanks and all.
  std::string_view Text() const;
  // Its first child with this local name; empty when none.
  std::optional<XmlElement> Child(std::string_view name) const;
  // The next element after it, of the same parent, with this local name.
  std::optional<XmlElement> Next(std::string_view name) const;

  // The same element of the same document.
  bool operator==(const XmlElement&) const = default;

 private:
  friend class XmlDocument;
  XmlElement(const XmlDocument* document, std::uint32_t index) : document_(document), index_(index) {}
  const XmlDocument* document_;
  std::uint32_t index_;
};

class XmlDocument {
 public:
  // Reads `text` into this document, replacing what it held. On a fault the
  // document holds nothing.
  XmlRead Read(std::string_view text);
  // The root element; only after a Read that said None.
  XmlElement Root() const { return XmlElement(this, 0); }
  // The first element with this local name anywhere, in document order.
  std::optional<XmlElement> Find(std::string_view name) const;

 private:
  friend class XmlElement;
  class Parser;

  static constexpr std::uint32_t kNone = 0xffffffffu;
  // A piece of chars_.
  struct Span {
    std::uint32_t begin = 0, size = 0;
  };
  struct Node {
    Span name;  // qualified, as written
    Span text;
    std::uint32_t firstAttribute = 0, attributes = 0;
    std::uint32_t firstChild = kNone, nextSibling = kNone;
  };
  struct Attr {
    Span name, value;
  };

  std::string_view View(Span span) const { return std::string_view(chars_).substr(span.begin, span.size); }
  std::string_view LocalName(std::uint32_t node) const;

  std::string chars_;
  std::vector<Node> nodes_;  // in document order; the root first
  std::vector<Attr> attributes_;
};

}  // namespace transfer
