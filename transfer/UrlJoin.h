// Resolving an address a manifest names (a segment, a key, a variant, a base)
// against the address the manifest came from, as browsers and players do
// (reference resolution of RFC 3986, section 5.2).
//
// Pure; bytes in, bytes out (addresses are ASCII on the wire; other bytes
// are passed through, not decoded). Only absolute http and https results are
// given back: a manifest that names another scheme (file:, data:, ftp:, a
// custom one) gets an empty answer, so nothing it says reaches the disk or
// another protocol.
#pragma once

#include <string>
#include <string_view>

namespace transfer {

// `reference` resolved against `base` (an absolute http(s) address). Empty
// when the base is not an absolute http(s) address, when the result would
// not be one, or when either holds a control character or a blank (a
// manifest's line is trimmed by its reader first). The fragment is dropped.
std::string ResolveUrl(std::string_view base, std::string_view reference);

// True for an absolute address whose scheme is http or https (any case) and
// that has an authority ("//host...").
bool IsHttpUrl(std::string_view url);

}  // namespace transfer
