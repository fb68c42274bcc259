// Saving a stream (an HLS playlist or a DASH manifest and its segments) as
// one file: the manifest is read, a quality chosen, the segments of its video
// (and of its audio, when carried apart) fetched over several connections,
// decrypted where the playlist says AES-128, handed on in order into one
// unfinished file per track, and muxed by the converter without re-encoding
// into the container the target's extension names.
//
// Calling sequence: the worker calls FetchStream() on its own thread, as it
// calls Fetch() for a file; the call blocks until the stream is saved, has
// failed or was stopped (events.stop), reporting OnPhase, OnAmount (bytes of
// the stream written, of an estimate from the manifest) and OnRetryWait on
// the way, and OnTransferComplete once the file is in place. Never
// OnFinished: the caller ends with the outcome.
//
// Refused before any segment is asked for, with a failure reason of their own:
// DRM (StreamProtected), a manifest that cannot be read or breaks a bound
// (StreamUnreadable), a live stream (StreamLive: not yet recorded). Every
// address a manifest names must be http or https.
//
// A track that is one whole file (DASH single-file representations) is
// fetched as a file download is (Download.h), with its own completion report.
//
// Files: the tracks go to unfinished files beside the target
// ("clip.mp4.vxpart.video", ".audio"), removed whatever the end; the muxed
// result is placed as a conversion's is (the target replaced only with
// replaceTarget, else a free numbered name). A .ts target of one muxed track
// is the track itself, placed without a second pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/DownloadEvents.h"
#include "transfer/Outcome.h"
#include "transfer/QualityChoice.h"
#include "transfer/StreamTracks.h"
#include "transfer/TransferOptions.h"

namespace transfer {

// The quality `choice` picks from `qualities` sorted best first; 0 for an
// empty list.
std::size_t ChooseQuality(const std::vector<StreamQuality>& qualities, const QualityChoice& choice);

struct StreamFetchRequest {
  std::u16string url;
  std::u16string cookie;
  std::u16string referer;
  std::u16string targetPath;
  QualityChoice quality;
  bool replaceTarget = false;
};

// What a content type says: an HLS or DASH manifest, or neither.
enum class StreamFormat { None, Hls, Dash };
StreamFormat StreamFormatOfType(std::string_view contentType);
// What the first bytes of a body say.
StreamFormat StreamFormatOfBody(std::string_view body);

// What an address's path says (".m3u8", ".m3u", ".mpd" before its query),
// for a start that has no content type to go by.
StreamFormat StreamFormatOfAddress(std::u16string_view url);

// The outcome of the transfer stage (Done: resultPath the placed file).
Outcome FetchStream(DownloadEvents& events, const StreamFetchRequest& request, const TransferOptions& options);

}  // namespace transfer
