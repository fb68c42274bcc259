// Any bytes as the MPD a server answered for a fixed address: the qualities
// read from it, and the track of every representation they name. Whatever
// the bytes, a refusal comes alone, and what is given keeps the readers'
// word: http(s) addresses only, no more segments or qualities than the
// bounds, indexes that point into the track, byte ranges of at least a byte.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "transfer/DashManifest.h"
#include "transfer/UrlJoin.h"

namespace {

constexpr std::string_view kUrl = "https://cdn.example/dash/manifest.mpd";

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckTrack(const transfer::DashTrackRead& read, bool live) {
  const transfer::MediaTrack& track = read.track;
  if (read.refusal != transfer::StreamRefusal::None) {
    Check(track == transfer::MediaTrack());
    return;
  }
  Check(track.live == live);
  Check(!track.segments.empty() || live);
  Check(track.segments.size() <= transfer::kMaxSegments);
  Check(track.keys.empty());  // DASH has no keys of its own
  for (const transfer::InitSection& init : track.inits) {
    Check(transfer::IsHttpUrl(init.url));
    Check(!init.range || init.range->length > 0);
  }
  double seconds = 0;
  for (const transfer::MediaSegment& segment : track.segments) {
    Check(transfer::IsHttpUrl(segment.url));
    Check(!segment.range || segment.range->length > 0);
    Check(segment.init >= -1 && segment.init < static_cast<int>(track.inits.size()));
    Check(segment.key == -1);
    Check(std::isfinite(segment.seconds) && segment.seconds >= 0);
    seconds += segment.seconds;
  }
  Check(std::isfinite(track.seconds) && track.seconds >= 0);
  Check(std::fabs(track.seconds - seconds) <= 1e-6 * (1 + seconds));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  transfer::LooksLikeDashManifest(text);
  const transfer::DashRead read = transfer::ReadDashManifest(text, kUrl);
  if (read.refusal != transfer::StreamRefusal::None) {
    Check(read.qualities.empty() && !read.detail.empty());
    return 0;
  }
  Check(!read.qualities.empty() && read.qualities.size() <= transfer::kMaxQualities);
  // Each representation once: every video quality names the same audio.
  std::set<std::string> ids;
  for (const transfer::StreamQuality& quality : read.qualities) {
    Check(!quality.locator.empty());
    Check(quality.width >= 0 && quality.height >= 0 && std::isfinite(quality.frameRate) && quality.frameRate >= 0);
    Check(!quality.audioOnly || quality.audioLocator.empty());
    ids.insert(quality.locator);
    if (!quality.audioLocator.empty()) ids.insert(quality.audioLocator);
  }
  for (const std::string& id : ids) CheckTrack(transfer::DashTrack(text, kUrl, id), read.live);
  return 0;
}
