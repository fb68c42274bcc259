// Saving a stream (an HLS playlist or a DASH manifest and its segments) as
// one file: the manifest is read, a quality chosen, the segments of its video
// (and of its audio, when carried apart) fetched over several connections,
// decrypted where the playlist says AES-128, handed on in order into one
// unfinished file per track, and muxed by the converter without re-encoding
// into the container the target's extension names: while they arrive, the
// converter reading each track's file as it grows (FedConversion), so that
// the file is done moments after its last segment. The segments are asked
// for track by track in the order of their time, as the converter takes
// them.
//
// Calling sequence: the worker calls FetchStream() on its own thread, as it
// calls Fetch() for a file; the call blocks until the stream is saved, has
// failed, was stopped or paused (events.stop), reporting OnPhase, OnAmount,
// OnRetryWait and OnResumeState on the way, and OnTransferComplete once the
// file is in place. Never OnFinished: the caller ends with the outcome.
//
// Amounts: the bytes of the stream written, of an estimate of all: the
// chosen quality's bandwidth times the duration until a segment came, then
// the bytes per second of media so far times the duration (the bytes per
// segment for a manifest without durations), so that it ends at the bytes
// written. Each amount follows an OnMediaTime when the manifest gives
// durations: the seconds of the video (or muxed) track written, of its
// duration.
//
// Refused before any segment is asked for, with a failure reason of their own:
// DRM (StreamProtected), a manifest that cannot be read or breaks a bound
// (StreamUnreadable), a live DASH manifest whose segments follow from the
// clock (no SegmentTimeline: StreamLive). Every address a manifest names must
// be http or https.
//
// A live HLS playlist (no EXT-X-ENDLIST, not PLAYLIST-TYPE VOD) or DASH
// manifest (type="dynamic", its segments in a SegmentTimeline) is recorded:
// from its last three segments, where a player starts (the moment the user
// asked for, not the past the playlist still holds), its media playlists
// (the MPD, for each representation) read again every target duration
// (minimumUpdatePeriod; else a segment's duration), half of it after a read
// that brought nothing new, and the new segments appended by sequence number
// ($Number$, or $Time$ for segments named by it). A DASH recording ends when
// its MPD turns static. Segments
// that left the playlist before they could be fetched are a gap: passed
// over, the next one marked as a discontinuity, and the recording goes on.
// It ends when the playlist ends (EXT-X-ENDLIST, or kMaxSegments), or when
// the owner pauses it: a pause of a live recording finishes it (what is in
// order is written and muxed, and the outcome is Done with the file); a stop
// leaves nothing. A recording finished before its first segment came ends
// Cancelled. OnMediaTime says `live`, with no duration, and the amounts have
// no total. A live state continues (after a failure or an ended program) at
// its next segment while the playlist still lists it, else after a gap at
// the first one it lists.
//
// A track that is one whole file (DASH single-file representations) is
// fetched as a file download is (Download.h); what that fetch reports of its
// own file (its state, its completion) stays inside.
//
// Files: the tracks go to unfinished files beside the target
// (StreamTrackPath: "clip.mp4.vxpart.video", ".audio"); the muxed result is
// placed as a conversion's is (the target replaced only with replaceTarget,
// else a free numbered name). A .ts target of one muxed track is the track
// itself, placed without a second pass. A cancel leaves nothing, also during
// the mux. A mux that fails keeps the video (or muxed) track beside the
// target under its own extension, as a failed conversion keeps its input
// (Outcome::resultPath); a stream has no other original to keep. A converter
// that failed while the segments came, and a whole-file track (its index may
// sit at its end, out of a pipe's reach), are muxed from the whole files
// afterwards instead.
//
// Pause and resume: while segments are written the state (ResumeState with
// its `stream` progress: the quality named exactly, per track the segments
// written, the next one's sequence number, the bytes and the last
// initialisation section) is reported at most every 2 s, and at once when
// the transfer pauses or fails, each time only after the bytes it claims are
// on the disk. A pause keeps the tracks' files and ends Paused; so does a
// failed transfer with keepUnfinished (retryable, unless the stream was
// refused for what it is). A request with `resume` reads the manifest again,
// takes the quality the progress names, and continues each track where it
// stopped: its file cut to the bytes claimed, a finished track not fetched
// again. When a track no longer has the recorded next segment at its place
// (matched by sequence number), the stream is another one: it is fetched
// again from nothing, OnPhase(StartingOver) said first and the old files
// removed. Otherwise the tracks' files are removed whatever the end, and a
// last state says so (partOnDisk false).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/DownloadEvents.h"
#include "transfer/Outcome.h"
#include "transfer/QualityChoice.h"
#include "transfer/ResumeState.h"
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
  // The page's player's headers (see DownloadOrder).
  std::u16string origin;
  std::u16string userAgent;
  std::u16string targetPath;
  QualityChoice quality;
  bool replaceTarget = false;
  // After a failed transfer the tracks' files stay for a new try; otherwise
  // they go.
  bool keepUnfinished = false;
  // What an earlier worker left in the tracks' files beside targetPath (its
  // last reported progress); none for a fresh start.
  std::optional<StreamProgress> resume;
};

// What a content type says: an HLS or DASH manifest, or neither.
enum class StreamFormat { None, Hls, Dash };
StreamFormat StreamFormatOfType(std::string_view contentType);
// What the first bytes of a body say.
StreamFormat StreamFormatOfBody(std::string_view body);

// What an address's path says (".m3u8", ".m3u", ".mpd" before its query),
// for a start that has no content type to go by.
StreamFormat StreamFormatOfAddress(std::u16string_view url);

// The outcome (Done: resultPath the placed file; Paused: the tracks' files
// kept as the last OnResumeState says).
Outcome FetchStream(DownloadEvents& events, const StreamFetchRequest& request, const TransferOptions& options);

}  // namespace transfer
