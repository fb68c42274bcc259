// Reading one HLS playlist (RFC 8216): a master playlist into the qualities
// it offers, a media playlist into the track to fetch, in the shapes of
// StreamTracks.h.
//
// Pure: text in, values out; no I/O, no clock. Calling sequence: the stream
// download fetches a manifest, may sniff its first bytes with
// LooksLikeHlsPlaylist, and reads the whole text with ReadHlsPlaylist against
// the address it came from (the one after redirects). For a master it then
// reads the chosen quality's playlist (and its audio's, when apart) the same
// way; a live media playlist is read again, whole, every refreshSeconds.
// Nothing is kept between reads.
//
// The result owns its strings; nothing in it points into the text. Every
// address in it is absolute http(s), resolved with ResolveUrl; a playlist
// that names anything else is refused, never passed on in part. Bounds:
// kMaxManifestBytes of text, kMaxSegments segments, kMaxQualities variants,
// and kMaxHlsAddressBytes for the resolved addresses together (a short
// relative name resolves to a whole address, so the text's size alone does
// not bound them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "transfer/StreamTracks.h"

namespace transfer {

inline constexpr std::size_t kMaxHlsAddressBytes = 8 * kMaxManifestBytes;

struct HlsMaster {
  // One per variant address (a variant listed again is dropped), best first
  // (SortBestFirst). Trick-play (I-frame) variants are not listed.
  std::vector<StreamQuality> qualities;
};

// What one playlist says, or why it cannot be used: Protected for any
// encryption but AES-128 with a plain key (SAMPLE-AES, a KEYFORMAT other than
// "identity", skd: keys, in EXT-X-KEY or a master's EXT-X-SESSION-KEY);
// ForeignAddress for an address that is not http(s); Unsupported for
// EXT-X-DEFINE variables and I-frame playlists; TooLarge over the bounds;
// Malformed for the rest of what a player would not play, a master that
// names itself included.
struct HlsRead {
  StreamRefusal refusal = StreamRefusal::None;
  // A short English reason for the log and tests; not shown to the user.
  std::string detail;
  bool isMaster = false;
  HlsMaster master;  // when isMaster and not refused
  // When a media playlist and not refused. Its kind is always Muxed: only
  // the master's CODECS tell audio alone apart. EXT-X-GAP segments are left
  // out (their sequence numbers stay taken), and keys and sections that no
  // segment uses are not kept.
  MediaTrack track;
};

// `text` is the whole playlist; `playlistUrl` the absolute http(s) address it
// came from. A refusal leaves `master` and `track` empty.
HlsRead ReadHlsPlaylist(std::string_view text, std::string_view playlistUrl);

// True when `firstBytes` (any prefix of an answer) start like a playlist:
// "#EXTM3U" after an optional UTF-8 BOM and blank lines.
bool LooksLikeHlsPlaylist(std::string_view firstBytes);

}  // namespace transfer
