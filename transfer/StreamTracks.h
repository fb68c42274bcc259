// What a stream's manifest (an HLS playlist or a DASH MPD) says, in the one
// shape the stream download works from whichever kind it came from: the
// qualities it offers, and for the chosen one the tracks to fetch, each an
// ordered list of segments with their addresses, byte ranges, keys and
// initialisation sections.
//
// Plain values, Qt-free. Every address in them is absolute http(s) (the
// readers resolve and check them with ResolveUrl); a manifest that names
// anything else is refused by its reader, never passed on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transfer {

// Bounds every reader keeps, whatever a manifest claims.
inline constexpr std::size_t kMaxManifestBytes = 16u << 20;
inline constexpr std::size_t kMaxSegments = 200'000;
inline constexpr std::size_t kMaxQualities = 1'000;

// Why a manifest cannot be saved; None when it can.
enum class StreamRefusal {
  None,
  Protected,        // DRM: SAMPLE-AES, FairPlay, PlayReady, Widevine, ContentProtection
  Malformed,        // not a manifest of its kind, or self-contradicting
  TooLarge,         // over one of the bounds above
  ForeignAddress,   // names an address that is not http(s)
  Unsupported,      // a valid form this reader does not handle (said in `detail`)
};

// Part of a file (HLS EXT-X-BYTERANGE, DASH mediaRange): `length` bytes from
// `offset`.
struct SegmentRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // > 0
  bool operator==(const SegmentRange&) const = default;
};

// AES-128-CBC over whole segments (HLS METHOD=AES-128).
struct SegmentKey {
  std::string url;
  // The IV the manifest gives; when absent, the segment's sequence number
  // as a 128-bit big-endian value (HLS's rule), applied by the fetcher.
  std::optional<std::array<std::uint8_t, 16>> iv;
  bool operator==(const SegmentKey&) const = default;
};

// An initialisation section (HLS EXT-X-MAP, DASH Initialization): the bytes
// a fragmented MP4 track starts with.
struct InitSection {
  std::string url;
  std::optional<SegmentRange> range;
  // Index into MediaTrack::keys of the key it is encrypted with, or -1. An
  // HLS EXT-X-KEY covers the EXT-X-MAPs that follow it as well as the
  // segments; its IV is then always given (the reader refuses it otherwise).
  int key = -1;
  bool operator==(const InitSection&) const = default;
};

struct MediaSegment {
  // The segment's identity across re-reads of the manifest (HLS media
  // sequence number, DASH $Number$ or its position): resume and a re-read
  // after an expired address match segments by it.
  std::uint64_t sequence = 0;
  std::string url;
  std::optional<SegmentRange> range;
  double seconds = 0;         // its duration as the manifest gives it
  bool discontinuity = false; // timestamps restart here (HLS)
  int init = -1;              // index into MediaTrack::inits, or -1
  int key = -1;               // index into MediaTrack::keys, or -1 (clear)
  bool operator==(const MediaSegment&) const = default;
};

enum class TrackKind { Video, Audio, Muxed };  // Muxed: video with its audio (HLS TS)

struct MediaTrack {
  TrackKind kind = TrackKind::Muxed;
  std::vector<InitSection> inits;
  std::vector<SegmentKey> keys;
  std::vector<MediaSegment> segments;
  // Sum of the segments' durations.
  double seconds = 0;
  // A live stream: more segments come; re-read the manifest until stopped.
  bool live = false;
  // How often a live manifest is re-read (HLS target duration, DASH
  // minimumUpdatePeriod), seconds.
  double refreshSeconds = 0;
  bool operator==(const MediaTrack&) const = default;
};

// One quality a manifest offers, as the Save-As dialog lists it.
struct StreamQuality {
  std::uint64_t bandwidth = 0;  // bits per second; 0 when not given
  int width = 0, height = 0;    // 0 when not given
  double frameRate = 0;
  std::string codecs;
  bool audioOnly = false;
  // Where its media is: the variant's media playlist (HLS) or the
  // representation's id (DASH), as the reader that made it resolves it.
  std::string locator;
  // The audio that goes with it when carried apart (an HLS EXT-X-MEDIA
  // group's chosen rendition's playlist, a DASH audio representation's id);
  // empty when the audio is inside.
  std::string audioLocator;
  bool operator==(const StreamQuality&) const = default;
};

// Best first: height, then bandwidth, then frame rate; a stable order for
// equal ones. The dialog preselects the first.
void SortBestFirst(std::vector<StreamQuality>& qualities);

}  // namespace transfer
