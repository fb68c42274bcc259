// Which of a stream's qualities is saved: a plain value the download's order
// carries from the Save-As offer (or the store tool's --quality) to the
// worker and the journal.
#pragma once

#include <cstdint>

namespace transfer {

struct QualityChoice {
  enum class Kind { Best, Worst, Height };
  Kind kind = Kind::Best;
  // Height: the best quality at most this tall (else the lowest).
  int height = 0;
  // Height, when not 0: also at most this many bits per second, so that a
  // choice between two qualities of one height names one of them.
  std::uint64_t bandwidth = 0;

  bool operator==(const QualityChoice&) const = default;
};

}  // namespace transfer
