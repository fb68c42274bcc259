// Where a path's file name and its extension begin: the one rule for both,
// for every layer that takes a name apart.
//
// The file name is what follows the last '/' of the path (the whole path when
// it has none, nothing after a trailing '/'). Its extension is what follows
// the last '.' of the file name; a '.' in a folder name never counts. A
// leading '.' counts like any other (".mp4" has an empty stem and the
// extension "mp4", as the save dialog and the add-on's suggested names read
// it), and a name ending in '.' has an empty extension but keeps its dot.
//
// The functions look at code units only: '/' and '.' are ASCII, which never
// occurs inside a surrogate pair (UTF-16) or a multi-byte sequence (UTF-8), so
// names in any script need no care. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// The index at which path's file name begins: after its last '/', else 0.
std::size_t FileNameStart(std::u16string_view path);
std::size_t FileNameStart(std::string_view path);

// The index of the '.' before path's extension, or npos when its file name
// has no '.'.
std::size_t ExtensionDot(std::u16string_view path);

// path without the extension of its file name and its dot, and that dot with
// the extension (".ext", "." for a name ending in '.', empty for none).
std::pair<std::u16string, std::u16string> SplitExtension(const std::u16string& path);

}  // namespace platform
