// Any bytes as a playlist fetched from a fixed address. Whatever comes back
// is whole or nothing, every address in it is http(s), it stays inside the
// bounds, its indices point at what exists, its ranges are non-empty and
// inside 2^64, its segments' numbers only go up, and it keeps no key or
// section that no segment uses.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/HlsPlaylist.h"
#include "transfer/UrlJoin.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void CheckRange(const std::optional<transfer::SegmentRange>& range) {
  if (range) Check(range->length > 0 && range->offset + range->length > range->offset);
}

bool IndexIn(int index, std::size_t size) {
  return index >= -1 && (index < 0 || static_cast<std::size_t>(index) < size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const transfer::HlsRead read = transfer::ReadHlsPlaylist(text, "https://media.example/show/list.m3u8?s=1");
  const bool looksLike = transfer::LooksLikeHlsPlaylist(text);
  if (read.refusal != transfer::StreamRefusal::None) {
    Check(!read.detail.empty() && read.master.qualities.empty() && read.track == transfer::MediaTrack());
    return 0;
  }
  Check(looksLike);
  if (read.isMaster) {
    Check(read.track == transfer::MediaTrack());
    Check(!read.master.qualities.empty() && read.master.qualities.size() <= transfer::kMaxQualities);
    for (const transfer::StreamQuality& q : read.master.qualities) {
      Check(transfer::IsHttpUrl(q.locator));
      Check(q.audioLocator.empty() || transfer::IsHttpUrl(q.audioLocator));
      Check(std::isfinite(q.frameRate) && q.frameRate >= 0 && q.width >= 0 && q.height >= 0);
    }
    return 0;
  }
  const transfer::MediaTrack& track = read.track;
  Check(read.master.qualities.empty());
  Check(track.segments.size() <= transfer::kMaxSegments);
  std::vector<bool> keyUsed(track.keys.size()), initUsed(track.inits.size());
  const auto use = [](std::vector<bool>& used, int index) {
    if (index >= 0) used[static_cast<std::size_t>(index)] = true;
  };
  for (const transfer::SegmentKey& key : track.keys) Check(transfer::IsHttpUrl(key.url));
  for (const transfer::InitSection& init : track.inits) {
    Check(transfer::IsHttpUrl(init.url));
    CheckRange(init.range);
    Check(IndexIn(init.key, track.keys.size()));
    Check(init.key < 0 || track.keys[static_cast<std::size_t>(init.key)].iv);
    use(keyUsed, init.key);
  }
  double seconds = 0;
  for (std::size_t i = 0; i < track.segments.size(); ++i) {
    const transfer::MediaSegment& segment = track.segments[i];
    Check(transfer::IsHttpUrl(segment.url));
    CheckRange(segment.range);
    Check(IndexIn(segment.init, track.inits.size()) && IndexIn(segment.key, track.keys.size()));
    use(initUsed, segment.init);
    use(keyUsed, segment.key);
    Check(i == 0 || track.segments[i - 1].sequence < segment.sequence);
    Check(std::isfinite(segment.seconds) && segment.seconds >= 0);
    seconds += segment.seconds;
  }
  for (const bool used : keyUsed) Check(used);
  for (const bool used : initUsed) Check(used);
  Check(std::isfinite(track.seconds) && std::fabs(track.seconds - seconds) <= 1e-6 * (1 + seconds));
  Check(track.live == (track.refreshSeconds > 0));
  return 0;
}
