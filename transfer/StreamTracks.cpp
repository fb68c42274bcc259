#include "transfer/StreamTracks.h"

#include <algorithm>
#include <tuple>

namespace transfer {

void SortBestFirst(std::vector<StreamQuality>& qualities) {
  std::stable_sort(qualities.begin(), qualities.end(), [](const StreamQuality& a, const StreamQuality& b) {
    // Video before audio-only, whatever the numbers.
    return std::tuple(!a.audioOnly, a.height, a.bandwidth, a.frameRate) >
           std::tuple(!b.audioOnly, b.height, b.bandwidth, b.frameRate);
  });
}

}  // namespace transfer
