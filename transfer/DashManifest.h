// Reading a DASH manifest (an MPD, ISO/IEC 23009-1) into the shapes of
// StreamTracks.h: the qualities it offers and, for a chosen representation,
// the segments to fetch. Pure: no I/O, no clock; the text and the address it
// came from are given by the caller, and nothing is kept between calls.
//
// Calling sequence: ReadDashManifest for the qualities (the Save-As dialog's
// list); then DashTrack for the chosen quality's `locator` and, when not
// empty, its `audioLocator`, on the same text (or on a re-read of the
// manifest: a representation is found again by its id).
//
// What is read: BaseURL at every level (the first of each, resolved against
// the one above, the MPD's against its own address); the representations of
// the first Period, video and audio told apart by contentType, else
// mimeType, else codecs (text and images left out); SegmentTemplate with a
// duration or a SegmentTimeline ($RepresentationID$, $Number$, $Time$,
// $Bandwidth$, $$, width tags such as %05d), SegmentList (byte ranges
// included), SegmentBase and a lone BaseURL (the whole file as one segment).
// A Representation inherits the common attributes (mimeType, codecs, width,
// height, frameRate) from its AdaptationSet, and its segment description
// from its AdaptationSet and Period, attribute by attribute.
//
// What is refused, with the reason in `detail`: any ContentProtection
// (Protected); an address that does not resolve to http(s), including the
// MPD's own (ForeignAddress); more than kMaxManifestBytes of text, a track
// of more than kMaxSegments segments or more than kMaxQualities qualities,
// each counted before anything is made for them (TooLarge); what is not
// well-formed XML or not an MPD, or contradicts itself: timescale 0, a
// segment of no duration, numbers or times past 64 bits, $Time$ without a
// SegmentTimeline (Malformed); a DOCTYPE, a live (dynamic) MPD whose
// segments follow from the clock (a duration without a timeline, an
// open-ended repeat at a timeline's end) or that has several Periods, and a
// static one whose Periods do not all have the chosen representation
// (Unsupported). A refusal comes with nothing else: no partial list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "transfer/StreamTracks.h"

namespace transfer {

struct DashRead {
  StreamRefusal refusal = StreamRefusal::None;
  std::string detail;  // a short English reason, for logs and tests
  // Best first (SortBestFirst). `locator` is the id of the video (or, in an
  // audio-only MPD, audio) representation; `audioLocator` the id of the
  // audio representation that goes with a video one: the highest bandwidth
  // of the audio adaptation set with Role "main", else of the first. A
  // video quality's bandwidth is its own plus its audio's; its codecs are
  // both lists joined. Of a static MPD of several Periods only what every
  // Period has is offered.
  std::vector<StreamQuality> qualities;
  bool live = false;  // MPD@type="dynamic"
};

// `mpdUrl`: the absolute http(s) address the text came from.
DashRead ReadDashManifest(std::string_view text, std::string_view mpdUrl);

struct DashTrackRead {
  StreamRefusal refusal = StreamRefusal::None;
  std::string detail;
  MediaTrack track;
};

// The segments of the representation with this id. A segment's sequence is
// its $Number$ (startNumber and up, for lists too), or its $Time$ when the
// template names it by that alone; in a static MPD of several Periods the
// segments of all of them follow each other, numbered by their place from
// 1, each Period's first one marked as a discontinuity. A live track's
// refreshSeconds is minimumUpdatePeriod.
DashTrackRead DashTrack(std::string_view text, std::string_view mpdUrl, std::string_view representationId);

// Whether the first bytes of an answer are those of an MPD: its root
// element, after a byte order mark, blanks, the XML declaration and
// comments. Bytes that end before the root element's name say no.
bool LooksLikeDashManifest(std::string_view firstBytes);

}  // namespace transfer
