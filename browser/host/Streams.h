// The streams the program saves from a manifest (HLS playlists, DASH MPDs),
// as the add-on must recognise them: by the type a server gives the manifest
// or by how its address ends. The program's own test of a type or an address
// (transfer/StreamFetch.h) is the authority; this table names what it takes,
// so that the host can hand the add-on a list (browser_host_test holds the
// two together).
//
// Pure: no I/O, no state.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace browserhost {

struct StreamKind {
  std::string_view name;  // "hls" or "dash", as the add-on calls them
  std::span<const std::string_view> types;       // the first is the one the add-on sends
  std::span<const std::string_view> extensions;  // of the address's path, without the dot
};

inline constexpr std::string_view kHlsTypes[] = {"application/vnd.apple.mpegurl", "application/x-mpegurl",
                                                 "audio/mpegurl", "audio/x-mpegurl"};
inline constexpr std::string_view kHlsExtensions[] = {"m3u8", "m3u"};
inline constexpr std::string_view kDashTypes[] = {"application/dash+xml"};
inline constexpr std::string_view kDashExtensions[] = {"mpd"};

inline constexpr StreamKind kStreamKinds[] = {
    {"hls", kHlsTypes, kHlsExtensions},
    {"dash", kDashTypes, kDashExtensions},
};

// Whether the program takes a download of this MIME type as a stream.
bool IsStreamType(const std::string& mimeType);

}  // namespace browserhost
