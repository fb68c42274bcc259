/*
 * Resolves a manifest's references into absolute http(s) addresses. Split drops any fragment and
 * cuts an address into scheme, authority, path and query. ResolveUrl takes each part of the target
 * from the reference or the base, and normalizes the path with RemoveDotSegments, after Merge when
 * the path is relative. It then writes the parts back out. Clean refuses any byte at or below
 * space, and DEL, in either input; IsHttpUrl gates the base and HttpScheme gates a reference's own
 * scheme.
 */
#include "transfer/UrlJoin.h"

#include <optional>

#include "transfer/AsciiText.h"

namespace transfer {

namespace {

struct Parts {
  std::string_view scheme;  // empty: none
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
};

bool SchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Parts Split(std::string_view s) {
  Parts p;
  if (const auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  // A scheme is letters up to the first ':' that comes before any '/', '?'.
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A ':' at the very start gives no scheme, so ":x" stays a path; any letter-led run before ':'
    // counts, so "mailto:x" has the scheme "mailto".
    if (s[i] == ':') {
      if (i > 0) {
        p.scheme = s.substr(0, i);
        s.remove_prefix(i + 1);
      }
      break;
    }
    if (!SchemeChar(s[i], i == 0)) break;
  }
  // The authority runs to the next '/' or '?', or to the end: "//h?q" gives the authority "h" and
  // leaves "?q" for the query split below.
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    const std::size_t end = s.find_first_of("/?");
    p.authority = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  if (const auto q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  p.path = s;
  return p;
}

bool HttpScheme(std::string_view scheme) {
  return EqualsIgnoringCase(scheme, "http") || EqualsIgnoringCase(scheme, "https");
}

bool Clean(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Section 5.2.4: "." and ".." segments go, ".." never above the root.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment written, with its slash: out "/a/b" with "/../c" left becomes "/a",
      // and the loop goes on with "/c".
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // An ordinary segment is copied with its leading slash up to the next slash, so
      // "/a/b/../c/./d" ends as "/a/c/d".
      const std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

std::string Merge(const Parts& base, std::string_view path) {
  // A base with an authority but no path acts as the root, so "x" becomes "/x"; otherwise the
  // base's last segment is replaced, and "/v/list.mpd" with "seg1" gives "/v/seg1".
  if (base.authority && base.path.empty()) return "/" + std::string(path);
  const auto slash = base.path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(base.path.substr(0, slash + 1)) + std::string(path);
}

}  // namespace

bool IsHttpUrl(std::string_view url) {
  if (!Clean(url)) return false;
  const Parts p = Split(url);
  return HttpScheme(p.scheme) && p.authority && !p.authority->empty();
}

std::string ResolveUrl(std::string_view base, std::string_view reference) {
  if (!IsHttpUrl(base) || !Clean(reference)) return {};
  const Parts b = Split(base);
  const Parts r = Split(reference);
  Parts t;
  std::string path;
  if (!r.scheme.empty()) {
    if (!HttpScheme(r.scheme)) return {};
    // An absolute reference keeps its own authority and query; without "//" it has no authority,
    // and the check below then returns empty.
    t = r;
    path = RemoveDotSegments(r.path);
  } else {
    t.scheme = b.scheme;
    if (r.authority) {
      t.authority = r.authority;
      path = RemoveDotSegments(r.path);
      t.query = r.query;
    } else {
      t.authority = b.authority;
      // An empty reference path, as in "?q" or "", keeps the base path and takes the reference's
      // query when it has one, else the base's.
      if (r.path.empty()) {
        path = std::string(b.path);
        t.query = r.query ? r.query : b.query;
      } else {
        path = RemoveDotSegments(r.path[0] == '/' ? std::string(r.path) : Merge(b, r.path));
        t.query = r.query;
      }
    }
  }
  if (!t.authority || t.authority->empty()) return {};
  std::string out;
  // Five covers "://", a possibly added '/' and the '?'.
  out.reserve(t.scheme.size() + t.authority->size() + path.size() + (t.query ? t.query->size() : 0) + 5);
  out.append(t.scheme).append("://").append(*t.authority);
  // Keeps the authority and the path from running together when a path lacks its leading slash.
  if (!path.empty() && path[0] != '/') out.push_back('/');
  out.append(path);
  if (t.query) out.append("?").append(*t.query);
  return out;
}

}  // namespace transfer
