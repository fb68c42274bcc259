// What a stream offers before it is saved: its qualities, for the Save-As
// question's choice, read from the manifest while the question is already
// shown; and whether an address whose type says nothing is a stream at all.
//
// Calling sequence: either function blocks on the calling thread (not the
// user-interface thread: the dialog runs it on a thread of its own) until the
// manifest is read, has failed, or `stopped` says yes (asked about every
// tenth of a second). Nothing is written anywhere. Qt-free, no words.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "transfer/Outcome.h"
#include "transfer/StreamFetch.h"
#include "transfer/StreamTracks.h"
#include "transfer/TransferOptions.h"

namespace transfer {

struct StreamOffer {
  // Read: the manifest was read. Refused: it cannot be saved (failure names
  // why: DRM, unreadable, a fetch that failed). Stopped: `stopped` said yes.
  enum class Kind { Read, Refused, Stopped };
  Kind kind = Kind::Stopped;
  Failure failure;
  // Best first; empty for a media playlist (one quality, nothing to choose).
  std::vector<StreamQuality> qualities;
  // Every quality is sound alone (an audio stream).
  bool audioOnly = false;
  bool live = false;
};

struct StreamAddress {
  std::u16string url;
  std::u16string cookie;
  std::u16string referer;
  std::u16string origin{};
  std::u16string userAgent{};
};

StreamOffer ReadStreamOffer(const StreamAddress& address, const TransferOptions& options,
                            const std::function<bool()>& stopped);

// For a start whose type names no format: what the address's name says, and
// when it says nothing, what its answer's type or body is (a body over 1 MiB
// is no manifest and is not read further). None for anything else, a
// failure included.
StreamFormat ProbeStreamFormat(const StreamAddress& address, const TransferOptions& options,
                               const std::function<bool()>& stopped);

}  // namespace transfer
