#include "transfer/StreamFetch.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "platform/Errors.h"
#include "platform/File.h"
#include "platform/PartFile.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "transfer/AsciiText.h"
#include "transfer/Conversion.h"
#include "transfer/CurlRequest.h"
#include "transfer/DashManifest.h"
#include "transfer/FedConversion.h"
#include "transfer/Download.h"
#include "transfer/FilePlacement.h"
#include "transfer/HlsPlaylist.h"
#include "transfer/PartFetcher.h"
#include "transfer/RateLimit.h"
#include "transfer/ResumeState.h"
#include "transfer/SegmentCipher.h"
#include "transfer/SegmentPlanner.h"

namespace transfer {

namespace {

// A segment is held in memory from its arrival until its turn to be written;
// none may be bigger (a stream of such segments is a file, not a stream).
constexpr std::size_t kMaxSegmentBytes = 256u << 20;
constexpr std::size_t kKeyBytes = 16;
// A key answer is read up to this, so that a wrong size is told apart from a
// cut connection.
constexpr std::size_t kMaxKeyAnswer = 4096;
// Segments fetched ahead of the next to write, per connection.
constexpr std::size_t kWindowPerConnection = 2;
// A live recording starts this many segments before the playlist's end,
// where a player starts: what the viewer sees when asking to record it.
constexpr std::size_t kLiveEdgeSegments = 3;
// The segment number of a part that re-reads a live track's playlist.
constexpr std::uint64_t kReloadPart = 0xFFFFFFFFu;

Failure Refusal(FailureReason reason) { return {kDownloadFailed, reason, 0}; }

Failure RefusalOf(StreamRefusal refusal, bool live) {
  if (refusal == StreamRefusal::Protected) return Refusal(FailureReason::StreamProtected);
  if (live) return Refusal(FailureReason::StreamLive);
  return Refusal(FailureReason::StreamUnreadable);
}

Outcome Failed(const Failure& failure) {
  Outcome outcome;
  outcome.kind = Outcome::Kind::Failed;
  outcome.failure = failure;
  return outcome;
}

Outcome WriteFailed() {
  return Failed(FailureOfCode(platform::IsOutOfSpace(platform::LastError()) ? kErrDiskFull : kErrWriteFault));
}

Outcome Ended(Outcome::Kind kind) {
  Outcome outcome;
  outcome.kind = kind;
  if (kind == Outcome::Kind::Cancelled) outcome.failure = FailureOfCode(kEAbort);
  return outcome;
}

// A stream refused for what it is stays refused, however often it is tried.
bool Refused(const Failure& failure) {
  return failure.reason == FailureReason::StreamProtected || failure.reason == FailureReason::StreamLive;
}

using Clock = std::chrono::steady_clock;
// The journal keeps what a state says; more often would only cost syncs.
constexpr auto kStateInterval = std::chrono::seconds(2);

// A part's id: the track in the high half, the segment in the low one
// (kMaxSegments fits).
std::uint64_t PartId(std::size_t track, std::size_t segment) {
  return (static_cast<std::uint64_t>(track) << 32) | segment;
}

// One track: what the manifest says of it, its unfinished file, and its
// segments on their way from the server into that file.
struct Track {
  // A live track's segments start where its recording starts (their index
  // counts from there); `base` segments of `baseSeconds` were recorded
  // before, by an earlier worker.
  MediaTrack media;
  std::u16string path;
  platform::PartFile file;
  std::uint64_t size = 0;
  int lastInit = -1;
  // One whole file, fetched as a file download is (see FetchWholeFile).
  bool wholeFile = false;
  bool wholeFileDone = false;
  // Segments an earlier worker handed on.
  std::size_t resumeAt = 0;
  std::size_t base = 0;
  double baseSeconds = 0;
  std::optional<SegmentPlanner> planner;
  std::vector<std::string> initBytes;
  std::map<std::size_t, std::string> fetched;
  // A live track: its media playlist's address, re-read at reloadAt (one
  // read at a time), the first sequence number its last read listed and the
  // number after the last segment known.
  bool recorded = false;
  std::string playlist;
  // Of a DASH track: the representation the manifest is read again for.
  std::string representation;
  Clock::time_point reloadAt{};
  bool reloading = false;
  std::uint64_t firstListed = 0;
  std::uint64_t expected = 0;

  bool Append(std::string_view bytes) {
    if (!file.WriteAt(bytes.data(), bytes.size(), size)) return false;
    size += bytes.size();
    return true;
  }
  // Of media.segments.
  std::size_t SegmentsHandedOn() const {
    if (wholeFile) return wholeFileDone ? 1 : 0;
    return planner ? planner->HandedOn() : resumeAt;
  }
  std::size_t SegmentsWritten() const { return base + SegmentsHandedOn(); }
  StreamTrackProgress Progress() const {
    StreamTrackProgress progress;
    progress.segments = SegmentsWritten();
    const std::vector<MediaSegment>& segments = media.segments;
    const std::size_t next = SegmentsHandedOn();
    progress.nextSequence = next < segments.size() ? segments[next].sequence
                            : segments.empty()     ? expected
                                                   : segments.back().sequence + 1;
    progress.bytes = size;
    progress.lastInit = lastInit;
    return progress;
  }
  // Where segment i ends in the track's time (counted in segments when the
  // manifest gives no durations), and where the segments handed out so far
  // reach.
  std::vector<double> ends;
  double ahead = 0;
  double EndOf(std::size_t i) {
    for (std::size_t j = ends.size(); j <= i && j < media.segments.size(); ++j) {
      const double seconds = media.seconds > 0 ? media.segments[j].seconds : 1.0;
      ends.push_back((j == 0 ? 0 : ends[j - 1]) + seconds);
    }
    return i < ends.size() ? ends[i] : ahead;
  }
  // The recording starts at segment `first` of those listed.
  void StartAt(std::size_t first) {
    first = std::min(first, media.segments.size());
    media.segments.erase(media.segments.begin(), media.segments.begin() + static_cast<std::ptrdiff_t>(first));
    media.seconds = 0;
    for (const MediaSegment& s : media.segments) media.seconds += s.seconds;
  }
};

// The events of a track fetched as a file: its amounts and waits are the
// stream's, its own state and completion are not (the owner knows the
// stream's files, not the file engine's), and it stops with the stream.
class TrackEvents : public DownloadEvents {
 public:
  TrackEvents(DownloadEvents& owner, std::function<void(std::uint64_t, std::uint64_t)> amount)
      : owner_(owner), amount_(std::move(amount)) {
    stop.Follow(&owner.stop);
  }
  void OnPhase(DownloadPhase phase) override { owner_.OnPhase(phase); }
  void OnAmount(std::uint64_t bytes, std::uint64_t total) override { amount_(bytes, total); }
  void OnRetryWait(std::uint32_t seconds, std::uint32_t attempt, std::uint32_t tries) override {
    owner_.OnRetryWait(seconds, attempt, tries);
  }
  void OnTransferComplete(std::uint64_t, std::uint64_t, const std::u16string&) override {}
  void OnConversionStarted() override {}
  void OnConversionProgress(std::uint32_t, int) override {}
  void OnFinished(const Outcome&) override {}

 private:
  DownloadEvents& owner_;
  std::function<void(std::uint64_t, std::uint64_t)> amount_;
};

class StreamRun {
 public:
  StreamRun(DownloadEvents& events, const StreamFetchRequest& request, const TransferOptions& options)
      : events_(events),
        request_(request),
        options_(options),
        baseLines_(BaseLines(request.cookie, request.referer, request.origin, request.userAgent)) {}

  Outcome Run();

 private:
  enum class Stop { None, Cancel, Pause };
  // Whether the owner stopped the run, and how (taken once, then kept).
  Stop Look() {
    if (stop_ == Stop::None && events_.stop.TakeStop()) {
      stop_ = events_.stop.TakePause() ? Stop::Pause : Stop::Cancel;
    }
    return stop_;
  }
  Outcome StopOutcome() const { return Ended(stop_ == Stop::Pause ? Outcome::Kind::Paused : Outcome::Kind::Cancelled); }
  // A manifest (or key) fetched whole; empty with outcome_ set otherwise.
  std::optional<PartResult> FetchSmall(const std::string& url, std::size_t maxBytes,
                                      std::optional<SegmentRange> range = std::nullopt);
  // The tracks of the chosen quality, from the manifest at the address; the
  // first read names the quality exactly in choice_, for the reads after it
  // and for the state.
  // Where a live track is read again: its media playlist's address, or the
  // MPD's and the representation's id.
  struct TrackSource {
    std::string url;
    std::string representation;
  };
  // sources, when given, receives each track's.
  bool ReadTracks(const PartResult& manifest, std::vector<MediaTrack>& tracks,
                  std::vector<TrackSource>* sources = nullptr);
  // Reads the manifest again and takes the segments' addresses from it,
  // matched by sequence number: signed addresses that ran out are renewed.
  bool Reread(std::size_t index);
  // Opens the tracks' files: continued where request_.resume says, else
  // (or when the stream changed) empty.
  bool OpenFiles();
  bool Continue();
  // Every segment track's segments into its file, the tracks side by side
  // over one set of connections.
  bool FetchSegments();
  bool FetchSegmentsUntilDone();
  bool Take(Track& track, std::size_t index, PartResult& result);
  // A live track's playlist read again: the segments it lists after the
  // known ones join the track (after a gap, the first of them marked as a
  // discontinuity), the addresses of known ones are renewed, and the next
  // read is planned (a target duration later, half of it when nothing new
  // came); EXT-X-ENDLIST ends the recording once all is fetched.
  bool ApplyReload(std::size_t index, const PartResult& playlist);
  bool ReloadNow(std::size_t index);
  // A live segment that could not be had: the playlist is read again, and a
  // segment that left it is passed over; one still listed fails as any
  // segment does once refused again after that read.
  bool LiveSegmentFailed(Track& track, std::size_t index, std::size_t segment, const PartResult& result);
  bool WriteReady(std::size_t index);
  // A track that is one whole file (a DASH representation of one file) goes
  // through the file engine: ranges over several connections and no limit
  // on its size, instead of one part held in memory.
  bool FetchWholeFile(std::size_t index);
  // Decrypts bytes with the track's key `key` (none: -1), the IV the
  // playlist gave or the sequence number's.
  bool Decrypt(const MediaTrack& track, int key, std::uint64_t sequence, std::string& bytes);
  // A segment (or a whole-file track) of `seconds` written into the track
  // at index: counted and reported.
  void Written(std::size_t index, std::uint64_t bytes, double seconds);
  // What the whole stream will likely take on disk: from the bytes per
  // second of media so far, else from the quality's bandwidth, else from the
  // bytes per segment; 0 while nothing tells.
  std::uint64_t Estimate() const;
  // OnMediaTime (when the manifest gives durations) and OnAmount of bytes.
  void ReportAmount(std::uint64_t bytes);
  // Reports the state when force or kStateInterval passed since the last
  // report and something changed, once what it claims is on the disk.
  void ReportState(bool force);
  // Where the target's container can be had from the tracks as they
  // arrive, the converter starts muxing them now (see FedConversion).
  void StartFeeding();
  // The converter's arguments after its first input, which it reads from
  // `second` when there are two tracks.
  std::u16string MuxArguments(const std::u16string& second) const;
  // The one muxed track of a .ts target, which is the file itself.
  bool TrackIsTheFile() const;
  Outcome Mux();
  // The end of a run that did not finish: the files kept (a pause, a failure
  // worth another try) or removed.
  Outcome Unfinished();
  void RemoveTrackFiles();

  DownloadEvents& events_;
  const StreamFetchRequest& request_;
  TransferOptions options_;
  // Every segment's connection is one of this download's in the limits.
  RateShare rate_{options_.sharedLimit, options_.bytesPerSecond, options_.rateGroup};
  std::vector<std::string> baseLines_;
  Stop stop_ = Stop::None;
  std::optional<Outcome> outcome_;
  QualityChoice choice_;
  // A live stream is recorded: a pause finishes it.
  bool live_ = false;

  std::deque<Track> tracks_;  // not moved: each holds its open file
  // Reads the tracks' files: ended (Abandon) before they are closed.
  FedConversion fed_;
  std::map<std::string, CipherBlock> keys_;
  SegmentDecryptor decryptor_;
  // Until the files are opened it is the state the run started from.
  ResumeState state_;
  bool opened_ = false;
  bool changed_ = false;
  Clock::time_point reportedAt_{};
  std::uint64_t written_ = 0;
  std::uint64_t estimate_ = 0;
  std::uint64_t segmentsDone_ = 0;
  std::uint64_t segmentsTotal_ = 0;  // of every track
  // Of every track: the durations written and all.
  double secondsDone_ = 0;
  double secondsTotal_ = 0;
  // Of the video (or muxed) track, which the owner shows.
  double mediaSeconds_ = 0;
};

std::optional<PartResult> StreamRun::FetchSmall(const std::string& url, std::size_t maxBytes,
                                                std::optional<SegmentRange> range) {
  PartRequest request;
  request.url = url;
  request.range = range;
  request.maxBytes = maxBytes;
  std::optional<PartResult> result = FetchPart(baseLines_, request, options_.tries, options_.stallMs, options_.proxy,
                                               [this] { return Look() != Stop::None; });
  if (!result) {
    outcome_ = StopOutcome();
    return std::nullopt;
  }
  if (result->kind != PartResult::Kind::Fetched) {
    outcome_ = Failed(result->failure);
    return std::nullopt;
  }
  return result;
}

bool StreamRun::ReadTracks(const PartResult& manifest, std::vector<MediaTrack>& tracks,
                           std::vector<TrackSource>* sources) {
  const auto choose = [this](const std::vector<StreamQuality>& qualities) -> const StreamQuality& {
    const StreamQuality& q = qualities[ChooseQuality(qualities, choice_)];
    choice_ = {QualityChoice::Kind::Height, q.height, q.bandwidth};
    return q;
  };
  StreamFormat format = StreamFormatOfBody(manifest.body);
  if (format == StreamFormat::None) {
    outcome_ = Failed(Refusal(FailureReason::StreamUnreadable));
    return false;
  }
  if (format == StreamFormat::Hls) {
    HlsRead read = ReadHlsPlaylist(manifest.body, manifest.finalUrl);
    if (read.refusal != StreamRefusal::None) {
      outcome_ = Failed(RefusalOf(read.refusal, false));
      return false;
    }
    if (!read.isMaster) {
      tracks.push_back(std::move(read.track));
      if (sources) sources->push_back({platform::ToUtf8(request_.url), {}});
    } else {
      if (read.master.qualities.empty()) {
        outcome_ = Failed(Refusal(FailureReason::StreamUnreadable));
        return false;
      }
      const StreamQuality& q = choose(read.master.qualities);
      for (const std::string* locator : {&q.locator, &q.audioLocator}) {
        if (locator->empty()) continue;
        std::optional<PartResult> playlist = FetchSmall(*locator, kMaxManifestBytes);
        if (!playlist) return false;
        HlsRead media = ReadHlsPlaylist(playlist->body, playlist->finalUrl);
        if (media.refusal != StreamRefusal::None || media.isMaster) {
          // A variant that is a master again would lead round in circles.
          outcome_ = Failed(RefusalOf(media.isMaster ? StreamRefusal::Malformed : media.refusal, false));
          return false;
        }
        if (locator == &q.audioLocator) media.track.kind = TrackKind::Audio;
        tracks.push_back(std::move(media.track));
        if (sources) sources->push_back({*locator, {}});
      }
    }
  } else {
    DashRead read = ReadDashManifest(manifest.body, manifest.finalUrl);
    if (read.refusal != StreamRefusal::None || read.qualities.empty()) {
      outcome_ = Failed(RefusalOf(read.refusal == StreamRefusal::None ? StreamRefusal::Malformed : read.refusal,
                                  read.live && read.refusal == StreamRefusal::Unsupported));
      return false;
    }
    const StreamQuality& q = choose(read.qualities);
    for (const std::string* locator : {&q.locator, &q.audioLocator}) {
      if (locator->empty()) continue;
      DashTrackRead track = DashTrack(manifest.body, manifest.finalUrl, *locator);
      if (track.refusal != StreamRefusal::None) {
        // A live MPD whose segments follow from the clock is not recorded.
        outcome_ = Failed(RefusalOf(track.refusal, read.live && track.refusal == StreamRefusal::Unsupported));
        return false;
      }
      if (locator == &q.audioLocator) track.track.kind = TrackKind::Audio;
      MediaTrack& media = track.track;
      if (media.live && media.refreshSeconds <= 0) {
        // No minimumUpdatePeriod: read again as often as segments come.
        media.refreshSeconds = media.segments.empty() ? 1.0 : std::max(media.segments.back().seconds, 0.5);
      }
      tracks.push_back(std::move(track.track));
      if (sources) sources->push_back({platform::ToUtf8(request_.url), *locator});
    }
  }
  for (const MediaTrack& track : tracks) {
    // A live playlist may not list a segment yet; it is read again.
    if (track.segments.empty() && !track.live) {
      outcome_ = Failed(Refusal(FailureReason::StreamUnreadable));
      return false;
    }
  }
  return true;
}

bool StreamRun::Decrypt(const MediaTrack& track, int keyIndex, std::uint64_t sequence, std::string& bytes) {
  if (keyIndex < 0) return true;
  const SegmentKey& key = track.keys[static_cast<std::size_t>(keyIndex)];
  auto known = keys_.find(key.url);
  if (known == keys_.end()) {
    std::optional<PartResult> fetched = FetchSmall(key.url, kMaxKeyAnswer);
    if (!fetched) return false;
    if (fetched->body.size() != kKeyBytes) {
      outcome_ = Failed(Refusal(FailureReason::StreamUnreadable));
      return false;
    }
    CipherBlock block{};
    std::copy(fetched->body.begin(), fetched->body.end(), block.begin());
    known = keys_.emplace(key.url, block).first;
  }
  std::string plain;
  plain.reserve(bytes.size());
  if (!decryptor_.Begin(known->second, key.iv ? *key.iv : SequenceIv(sequence)) ||
      !decryptor_.Update(bytes, plain) || !decryptor_.Finish(plain)) {
    // The wrong key, or a segment cut to a size the cipher cannot have.
    outcome_ = Failed(Refusal(FailureReason::StreamUnreadable));
    return false;
  }
  bytes = std::move(plain);
  return true;
}

bool StreamRun::Reread(std::size_t index) {
  std::optional<PartResult> manifest = FetchSmall(platform::ToUtf8(request_.url), kMaxManifestBytes);
  if (!manifest) return false;
  std::vector<MediaTrack> fresh;
  if (!ReadTracks(*manifest, fresh)) return false;
  if (fresh.size() != tracks_.size()) {
    outcome_ = Failed(Refusal(FailureReason::StreamUnreadable));
    return false;
  }
  MediaTrack& track = tracks_[index].media;
  std::map<std::uint64_t, const MediaSegment*> bySequence;
  for (const MediaSegment& s : fresh[index].segments) bySequence.emplace(s.sequence, &s);
  for (MediaSegment& s : track.segments) {
    const auto found = bySequence.find(s.sequence);
    if (found == bySequence.end()) {
      // The stream the manifest names now is another one.
      outcome_ = Failed(Refusal(FailureReason::StreamUnreadable));
      return false;
    }
    s.url = found->second->url;
    s.range = found->second->range;
    s.key = found->second->key;
  }
  track.keys = std::move(fresh[index].keys);
  return true;
}

void StreamRun::Written(std::size_t index, std::uint64_t bytes, double seconds) {
  written_ += bytes;
  ++segmentsDone_;
  secondsDone_ += seconds;
  if (index == 0) mediaSeconds_ += seconds;
  changed_ = true;
  estimate_ = Estimate();
  ReportAmount(written_);
}

std::uint64_t StreamRun::Estimate() const {
  double estimate = 0;
  if (secondsDone_ > 0 && secondsTotal_ > 0) {
    // The bandwidth a manifest gives is the peak; what came so far tells
    // the stream's own rate.
    estimate = static_cast<double>(written_) * std::max(secondsTotal_, secondsDone_) / secondsDone_;
  } else if (choice_.bandwidth > 0 && !tracks_.empty() && tracks_[0].media.seconds > 0) {
    // A variant's bandwidth counts the audio that goes with it.
    estimate = static_cast<double>(choice_.bandwidth) * tracks_[0].media.seconds / 8;
  } else if (segmentsDone_ > 0) {
    estimate = static_cast<double>(written_) * static_cast<double>(std::max(segmentsTotal_, segmentsDone_)) /
               static_cast<double>(segmentsDone_);
  }
  return std::max(written_, static_cast<std::uint64_t>(estimate));
}

void StreamRun::ReportAmount(std::uint64_t bytes) {
  if (live_) {
    // How long it will be is the owner's to say.
    events_.OnMediaTime({mediaSeconds_, 0, true});
    events_.OnAmount(bytes, 0);
    return;
  }
  if (tracks_[0].media.seconds > 0) events_.OnMediaTime({mediaSeconds_, tracks_[0].media.seconds});
  events_.OnAmount(bytes, std::max(estimate_, bytes));
}

void StreamRun::ReportState(bool force) {
  const Clock::time_point now = Clock::now();
  if (!force && (!changed_ || now - reportedAt_ < kStateInterval)) return;
  // The journal trusts a state after a power cut: the bytes it claims must
  // be on the disk before it is. A failed sync keeps the last report, which
  // is.
  for (Track& t : tracks_) {
    if (t.file.IsOpen() && !t.file.Sync()) return;
  }
  if (opened_) {
    for (std::size_t i = 0; i < tracks_.size(); ++i) state_.stream->tracks[i] = tracks_[i].Progress();
  }
  events_.OnResumeState(state_);
  reportedAt_ = now;
  changed_ = false;
}

bool StreamRun::FetchWholeFile(std::size_t index) {
  Track& track = tracks_[index];
  track.file.Close();
  ResumeState state = FreshState(platform::FromUtf8(track.media.segments[0].url), track.path);
  FetchRequest request{state.url, request_.cookie, request_.referer, 0, true};
  request.origin = request_.origin;
  request.userAgent = request_.userAgent;
  const std::uint64_t before = written_;
  const double mediaBefore = mediaSeconds_;
  const bool shown = index == 0;
  TrackEvents events(events_, [&, before, mediaBefore](std::uint64_t bytes, std::uint64_t total) {
    if (shown && total > 0) {
      mediaSeconds_ = mediaBefore + track.media.seconds * static_cast<double>(std::min(bytes, total)) /
                                        static_cast<double>(total);
    }
    estimate_ = std::max(estimate_, before + total);
    ReportAmount(before + bytes);
  });
  FailureReason reason = FailureReason::Unknown;
  const std::uint32_t r = Fetch(events, request, state, options_, &reason);
  if (r == kSOk) {
    const long long size = platform::FileSize(track.path);
    track.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    track.wholeFileDone = true;
    mediaSeconds_ = mediaBefore;
    Written(index, track.size, track.media.seconds);
    return true;
  }
  DiscardUnfinished(events, state);
  if (r == kEAbort) {
    // The stop went to the stream's token, whose pause is the stream's.
    if (stop_ == Stop::None) stop_ = events_.stop.TakePause() ? Stop::Pause : Stop::Cancel;
    outcome_ = StopOutcome();
  } else {
    outcome_ = Failed(reason == FailureReason::Unknown ? FailureOfCode(r) : Failure{r, reason, 0});
  }
  return false;
}

bool StreamRun::Continue() {
  const StreamProgress& progress = *request_.resume;
  if (progress.tracks.size() != tracks_.size()) return false;
  // Where each live track goes on: its recorded next segment, or after a gap
  // the first one listed later than it (sequence numbers that went back are
  // another stream).
  std::vector<std::size_t> liveFrom(tracks_.size());
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const StreamTrackProgress& p = progress.tracks[i];
    const Track& t = tracks_[i];
    if (p.lastInit >= static_cast<std::int64_t>(t.media.inits.size())) return false;
    if (t.recorded) {
      const std::vector<MediaSegment>& segments = t.media.segments;
      const auto from = std::find_if(segments.begin(), segments.end(),
                                     [&p](const MediaSegment& s) { return s.sequence >= p.nextSequence; });
      if (from == segments.end()) return false;
      liveFrom[i] = static_cast<std::size_t>(from - segments.begin());
      continue;
    }
    if (p.segments > t.media.segments.size()) return false;
    StreamTrackProgress expected = t.Progress();
    expected.segments = p.segments;
    const std::vector<MediaSegment>& segments = t.media.segments;
    expected.nextSequence = p.segments < segments.size() ? segments[p.segments].sequence : segments.back().sequence + 1;
    if (expected.nextSequence != p.nextSequence) return false;
  }
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const StreamTrackProgress& p = progress.tracks[i];
    Track& t = tracks_[i];
    // What came after the bytes claimed was written after the last report,
    // of segments it did not count: cut off, they come again.
    if (!t.file.Open(t.path, false) || t.file.Size() < static_cast<long long>(p.bytes) || !t.file.Truncate(p.bytes)) {
      return false;
    }
    t.size = p.bytes;
    t.lastInit = p.lastInit;
    t.resumeAt = p.segments;
    t.wholeFileDone = t.wholeFile && p.segments == 1;
    written_ += p.bytes;
    segmentsDone_ += p.segments;
    if (t.recorded) {
      // The seconds recorded before are not kept; the segments' mean
      // duration stands for them.
      const double mean = t.media.segments.empty() ? 0 : t.media.seconds / static_cast<double>(t.media.segments.size());
      t.StartAt(liveFrom[i]);
      t.resumeAt = 0;
      t.base = p.segments;
      t.baseSeconds = mean * static_cast<double>(p.segments);
      if (!t.media.segments.empty() && t.media.segments.front().sequence != p.nextSequence) {
        t.media.segments.front().discontinuity = true;
      }
    }
  }
  return true;
}

bool StreamRun::OpenFiles() {
  state_.stream->quality = choice_;
  if (request_.resume) {
    if (Continue()) {
      opened_ = true;
      return true;
    }
    for (Track& t : tracks_) t.file.Close();
    // The stream is another one now. The state says so before the old
    // bytes go, so that no saved state claims them afterwards.
    events_.OnPhase(DownloadPhase::StartingOver);
    state_.stream->tracks.assign(tracks_.size(), StreamTrackProgress{});
    ReportState(true);
    for (const std::u16string& file : UnfinishedFiles(state_)) platform::RemoveFile(file);
    for (Track& t : tracks_) {
      t.size = 0;
      t.lastInit = -1;
      t.resumeAt = 0;
      t.wholeFileDone = false;
    }
    written_ = segmentsDone_ = 0;
  }
  state_.stream->tracks.assign(tracks_.size(), StreamTrackProgress{});
  state_.partOnDisk = true;
  opened_ = true;
  for (Track& t : tracks_) {
    if (t.recorded) t.StartAt(t.media.segments.size() - std::min(t.media.segments.size(), kLiveEdgeSegments));
    if (!t.file.Open(t.path, true)) {
      outcome_ = Failed({kDownloadFailed, FailureReason::CannotCreateFile, 0});
      return false;
    }
  }
  return true;
}

bool StreamRun::Take(Track& track, std::size_t index, PartResult& result) {
  const std::size_t segment = static_cast<std::size_t>(result.id & 0xFFFFFFFFu);
  if (segment == kReloadPart) {
    track.reloading = false;
    if (result.kind != PartResult::Kind::Fetched) {
      outcome_ = Failed(result.failure);
      return false;
    }
    return ApplyReload(index, result);
  }
  if (track.recorded && result.kind != PartResult::Kind::Fetched) {
    return LiveSegmentFailed(track, index, segment, result);
  }
  if (result.kind == PartResult::Kind::Expired) {
    const SegmentPlanner::ExpiryAnswer answer = track.planner->Expired(segment);
    if (answer == SegmentPlanner::ExpiryAnswer::Reread) {
      if (!Reread(index)) return false;
      track.planner->Reread();
    }
    if (answer != SegmentPlanner::ExpiryAnswer::Failed) return true;
  }
  if (result.kind != PartResult::Kind::Fetched) {
    outcome_ = Failed(result.failure);
    return false;
  }
  const MediaSegment& s = track.media.segments[segment];
  if (!Decrypt(track.media, s.key, s.sequence, result.body)) return false;
  track.fetched[segment] = std::move(result.body);
  track.planner->Fetched(segment);
  return true;
}

bool StreamRun::ApplyReload(std::size_t index, const PartResult& playlist) {
  Track& t = tracks_[index];
  MediaTrack fresh;
  if (t.representation.empty()) {
    HlsRead read = ReadHlsPlaylist(playlist.body, playlist.finalUrl);
    if (read.refusal != StreamRefusal::None || read.isMaster) {
      outcome_ = Failed(RefusalOf(read.isMaster ? StreamRefusal::Malformed : read.refusal, false));
      return false;
    }
    fresh = std::move(read.track);
  } else {
    DashTrackRead read = DashTrack(playlist.body, playlist.finalUrl, t.representation);
    if (read.refusal != StreamRefusal::None) {
      outcome_ = Failed(RefusalOf(read.refusal, false));
      return false;
    }
    fresh = std::move(read.track);
  }
  // The read's keys and sections by their place in the track's own lists.
  std::vector<int> keyAt(fresh.keys.size()), initAt(fresh.inits.size());
  for (std::size_t k = 0; k < fresh.keys.size(); ++k) {
    auto known = std::find(t.media.keys.begin(), t.media.keys.end(), fresh.keys[k]);
    if (known == t.media.keys.end()) known = t.media.keys.insert(t.media.keys.end(), fresh.keys[k]);
    keyAt[k] = static_cast<int>(known - t.media.keys.begin());
  }
  for (std::size_t n = 0; n < fresh.inits.size(); ++n) {
    InitSection section = fresh.inits[n];
    if (section.key >= 0) section.key = keyAt[static_cast<std::size_t>(section.key)];
    auto known = std::find(t.media.inits.begin(), t.media.inits.end(), section);
    if (known == t.media.inits.end()) {
      std::optional<PartResult> got = FetchSmall(section.url, kMaxSegmentBytes, section.range);
      if (!got || !Decrypt(t.media, section.key, 0, got->body)) return false;
      t.initBytes.push_back(std::move(got->body));
      known = t.media.inits.insert(t.media.inits.end(), section);
    }
    initAt[n] = static_cast<int>(known - t.media.inits.begin());
  }
  const auto own = [&](MediaSegment s) {
    if (s.key >= 0) s.key = keyAt[static_cast<std::size_t>(s.key)];
    if (s.init >= 0) s.init = initAt[static_cast<std::size_t>(s.init)];
    return s;
  };
  std::map<std::uint64_t, const MediaSegment*> bySequence;
  for (const MediaSegment& s : fresh.segments) bySequence.emplace(s.sequence, &s);
  for (MediaSegment& s : t.media.segments) {
    const auto found = bySequence.find(s.sequence);
    if (found == bySequence.end()) continue;
    const MediaSegment renewed = own(*found->second);
    s.url = renewed.url;
    s.range = renewed.range;
    s.key = renewed.key;
  }
  bool grew = false;
  for (const MediaSegment& s : fresh.segments) {
    if (s.sequence < t.expected) continue;
    if (t.media.segments.size() >= kMaxSegments) {
      // As long as a track may be: the recording ends here.
      fresh.live = false;
      break;
    }
    MediaSegment added = own(s);
    // Segments that came and left between two reads are lost; the
    // recording goes on after the gap.
    if (s.sequence > t.expected) added.discontinuity = true;
    t.media.segments.push_back(std::move(added));
    t.expected = s.sequence + 1;
    grew = true;
  }
  t.firstListed = fresh.segments.empty() ? t.expected : fresh.segments.front().sequence;
  if (!fresh.live) t.media.live = false;
  if (fresh.refreshSeconds > 0) t.media.refreshSeconds = fresh.refreshSeconds;
  t.planner->Grow(t.media.segments.size());
  t.reloadAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                  grew ? t.media.refreshSeconds : t.media.refreshSeconds / 2));
  return true;
}

bool StreamRun::ReloadNow(std::size_t index) {
  std::optional<PartResult> playlist = FetchSmall(tracks_[index].playlist, kMaxManifestBytes);
  return playlist && ApplyReload(index, *playlist);
}

bool StreamRun::LiveSegmentFailed(Track& track, std::size_t index, std::size_t segment, const PartResult& result) {
  const SegmentPlanner::ExpiryAnswer answer = track.planner->Expired(segment);
  if (answer == SegmentPlanner::ExpiryAnswer::Reread) {
    if (!ReloadNow(index)) return false;
    track.planner->Reread();
  }
  if (track.media.segments[segment].sequence < track.firstListed) {
    // Gone before it came: a gap, and the file goes on after it.
    track.planner->Drop(segment);
    if (segment + 1 < track.media.segments.size()) track.media.segments[segment + 1].discontinuity = true;
    return true;
  }
  if (answer != SegmentPlanner::ExpiryAnswer::Failed) return true;
  outcome_ = Failed(result.failure);
  return false;
}

bool StreamRun::WriteReady(std::size_t index) {
  Track& track = tracks_[index];
  for (const std::size_t ready : track.planner->TakeReady()) {
    const MediaSegment& s = track.media.segments[ready];
    if (s.init >= 0 && s.init != track.lastInit) {
      if (!track.Append(track.initBytes[static_cast<std::size_t>(s.init)])) {
        outcome_ = WriteFailed();
        return false;
      }
      track.lastInit = s.init;
    }
    const std::string bytes = std::move(track.fetched[ready]);
    track.fetched.erase(ready);
    if (!track.Append(bytes)) {
      outcome_ = WriteFailed();
      return false;
    }
    Written(index, bytes.size(), s.seconds);
  }
  fed_.Grown(index, track.size);
  return true;
}

bool StreamRun::FetchSegments() {
  if (FetchSegmentsUntilDone()) return true;
  // A pause finishes a live recording, wherever it came: what is in order
  // is written.
  return live_ && stop_ == Stop::Pause;
}

bool StreamRun::FetchSegmentsUntilDone() {
  const std::uint32_t connections = std::max<std::uint32_t>(options_.connections, 1);
  PartFetcher fetcher(baseLines_, connections, options_.tries, options_.stallMs, options_.proxy, &rate_);
  if (!fetcher.Ready()) {
    outcome_ = Failed(Refusal(FailureReason::Unknown));
    return false;
  }
  for (Track& t : tracks_) {
    if (t.wholeFile) continue;
    t.planner.emplace(t.media.segments.size(), connections, connections * kWindowPerConnection);
    t.planner->Skip(t.resumeAt);
    t.reloadAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(t.media.refreshSeconds));
    if (t.planner->Done() && !t.media.live) continue;
    // The initialisation sections first: few and small, and every segment
    // after them needs its own.
    for (const InitSection& section : t.media.inits) {
      std::optional<PartResult> got = FetchSmall(section.url, kMaxSegmentBytes, section.range);
      if (!got) return false;
      if (!Decrypt(t.media, section.key, 0, got->body)) return false;
      t.initBytes.push_back(std::move(got->body));
    }
  }
  // The wait last shown: shown again only when its seconds or try change.
  bool waitShown = false;
  std::uint32_t shownSeconds = 0, shownAttempt = 0;
  for (;;) {
    if (Look() != Stop::None) {
      outcome_ = StopOutcome();
      return false;
    }
    bool done = true;
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      Track& t = tracks_[i];
      if (t.media.live && !t.reloading && now >= t.reloadAt && fetcher.Free() > 0) {
        fetcher.Add({PartId(i, kReloadPart), t.playlist, std::nullopt, kMaxManifestBytes});
        t.reloading = true;
      }
      if (!t.planner || (t.planner->Done() && !t.media.live)) continue;
      done = false;
    }
    if (done) return true;
    // The track furthest behind in time goes first, so that the tracks come
    // together, as the converter interleaving them takes them.
    std::vector<bool> dry(tracks_.size(), false);
    while (fetcher.Free() > 0) {
      std::optional<std::size_t> pick;
      for (std::size_t i = 0; i < tracks_.size(); ++i) {
        const Track& t = tracks_[i];
        if (dry[i] || !t.planner || (t.planner->Done() && !t.media.live)) continue;
        if (!pick || t.ahead < tracks_[*pick].ahead) pick = i;
      }
      if (!pick) break;
      Track& t = tracks_[*pick];
      const std::optional<std::size_t> next = t.planner->Next();
      if (!next) {
        dry[*pick] = true;
        continue;
      }
      const MediaSegment& s = t.media.segments[*next];
      fetcher.Add({PartId(*pick, *next), s.url, s.range, kMaxSegmentBytes});
      t.ahead = std::max(t.ahead, t.EndOf(*next));
    }
    // Between a live playlist's reads there may be nothing to fetch.
    if (fetcher.Pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (PartResult& result : fetcher.Poll(std::chrono::milliseconds(100))) {
      const std::size_t index = static_cast<std::size_t>(result.id >> 32);
      if (!Take(tracks_[index], index, result)) return false;
    }
    if (const auto wait = fetcher.Pending() > 0 ? fetcher.AllWaiting() : std::nullopt) {
      if (!waitShown || wait->seconds != shownSeconds || wait->attempt != shownAttempt) {
        events_.OnRetryWait(wait->seconds, wait->attempt, wait->tries);
        waitShown = true;
        shownSeconds = wait->seconds;
        shownAttempt = wait->attempt;
      }
    } else if (waitShown) {
      events_.OnPhase(DownloadPhase::Downloading);
      waitShown = false;
    }
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      if (tracks_[i].planner && !WriteReady(i)) return false;
    }
    ReportState(false);
  }
}

void StreamRun::RemoveTrackFiles() {
  fed_.Abandon();
  for (Track& t : tracks_) t.file.Close();
  for (const std::u16string& file : UnfinishedFiles(state_)) platform::RemoveFile(file);
  if (!state_.partOnDisk) return;
  state_.partOnDisk = false;
  for (StreamTrackProgress& t : state_.stream->tracks) t = StreamTrackProgress{};
  events_.OnResumeState(state_);
}

Outcome StreamRun::Unfinished() {
  Outcome outcome = *outcome_;
  if (outcome.kind == Outcome::Kind::Failed) {
    outcome.retryable = request_.keepUnfinished && !Refused(outcome.failure);
  }
  if (state_.partOnDisk && (outcome.kind == Outcome::Kind::Paused || outcome.retryable)) {
    ReportState(true);
    fed_.Abandon();
    for (Track& t : tracks_) t.file.Close();
    return outcome;
  }
  RemoveTrackFiles();
  return outcome;
}

bool StreamRun::TrackIsTheFile() const {
  const std::u16string extension = LowerAscii(SplitExtension(request_.targetPath).second);
  return tracks_.size() == 1 && tracks_[0].media.kind == TrackKind::Muxed && extension == u".ts" &&
         tracks_[0].media.inits.empty();
}

std::u16string StreamRun::MuxArguments(const std::u16string& second) const {
  const std::u16string extension = LowerAscii(SplitExtension(request_.targetPath).second);
  std::u16string arguments;
  if (tracks_.size() == 2) arguments = u"-i " + platform::QuoteArgument(second) + u" -map 0:v:0 -map 1:a:0 ";
  arguments += extension == u".m4a" ? u"-vn -c copy" : u"-c copy";
  return arguments;
}

void StreamRun::StartFeeding() {
  if (TrackIsTheFile() || tracks_.size() > 2) return;
  std::vector<std::u16string> inputs;
  for (const Track& t : tracks_) {
    // A whole-file track (a plain MP4 as a rule) keeps its index at its end,
    // which a converter reading a pipe cannot reach.
    if (t.wholeFile) return;
    inputs.push_back(t.file.ReaderPath());
  }
  if (!fed_.Start(inputs, StreamMuxPath(state_), request_.targetPath, MuxArguments(u"pipe:3"))) return;
  for (std::size_t i = 0; i < tracks_.size(); ++i) fed_.Grown(i, tracks_[i].size);
}

Outcome StreamRun::Mux() {
  if (fed_.Running()) {
    std::optional<Outcome> fed = fed_.Finish(events_, request_.replaceTarget);
    if (fed && fed->kind == Outcome::Kind::Done) {
      events_.OnTransferComplete(written_, written_, fed->resultPath == request_.targetPath ? u"" : fed->resultPath);
      return *fed;
    }
    if (fed) return *fed;
    // The converter failed on the way; the whole files may still convert,
    // and where they do not, the plain conversion keeps what it keeps.
  }
  for (Track& t : tracks_) t.file.Close();
  if (TrackIsTheFile()) {
    // The track is the file: no second pass over it.
    const std::u16string placed = PlaceFinishedFile(tracks_[0].path, request_.targetPath, request_.replaceTarget);
    if (placed.empty()) return Failed(FailureOfCode(kErrWriteFault));
    Outcome done;
    done.resultPath = placed;
    events_.OnTransferComplete(tracks_[0].size, tracks_[0].size, placed == request_.targetPath ? u"" : placed);
    return done;
  }
  ConversionJob job;
  job.events = &events_;
  job.inputPath = tracks_[0].path;
  job.targetPath = request_.targetPath;
  job.conversionArguments = MuxArguments(tracks_.size() == 2 ? tracks_[1].path : u"");
  job.replaceTarget = request_.replaceTarget;
  // What a failed mux keeps is the track as it came.
  job.nativeExtension = tracks_[0].media.inits.empty() ? u"ts" : u"mp4";
  Outcome outcome = RunConversion(job);
  if (outcome.kind == Outcome::Kind::Done) {
    events_.OnTransferComplete(written_, written_, outcome.resultPath == request_.targetPath ? u"" : outcome.resultPath);
  } else if (outcome.kind == Outcome::Kind::Cancelled && !outcome.resultPath.empty()) {
    // A cancel leaves nothing: the track the conversion kept goes too.
    platform::RemoveFile(outcome.resultPath);
    outcome.resultPath.clear();
  }
  return outcome;
}

Outcome StreamRun::Run() {
  choice_ = request_.resume ? request_.resume->quality : request_.quality;
  state_ = FreshState(request_.url, request_.targetPath);
  // Until the files are opened, what the last worker left is as it said.
  state_.stream = request_.resume.value_or(StreamProgress{});
  state_.partOnDisk = request_.resume.has_value();
  std::optional<PartResult> manifest = FetchSmall(platform::ToUtf8(request_.url), kMaxManifestBytes);
  std::vector<MediaTrack> media;
  std::vector<TrackSource> sources;
  if (!manifest || !ReadTracks(*manifest, media, &sources)) return Unfinished();
  for (std::size_t i = 0; i < media.size(); ++i) {
    MediaTrack& m = media[i];
    Track& t = tracks_.emplace_back();
    t.path = StreamTrackPath(state_.partPath, m.kind == TrackKind::Audio);
    t.recorded = m.live;
    live_ = live_ || m.live;
    if (t.recorded) {
      t.playlist = sources[i].url;
      t.representation = sources[i].representation;
      t.firstListed = m.segments.empty() ? 0 : m.segments.front().sequence;
      t.expected = m.segments.empty() ? 0 : m.segments.back().sequence + 1;
    }
    t.wholeFile = !m.live && m.segments.size() == 1 && !m.segments[0].range && m.segments[0].key < 0 &&
                  m.segments[0].init < 0;
    t.media = std::move(m);
    segmentsTotal_ += t.media.segments.size();
    secondsTotal_ += t.media.seconds;
  }
  if (!OpenFiles()) return Unfinished();
  ReportState(true);
  StartFeeding();
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const std::vector<MediaSegment>& segments = tracks_[i].media.segments;
    const std::size_t written = tracks_[i].SegmentsHandedOn();
    double seconds = tracks_[i].baseSeconds;
    for (std::size_t j = 0; j < written && j < segments.size(); ++j) seconds += segments[j].seconds;
    secondsDone_ += seconds;
    if (i == 0) mediaSeconds_ = seconds;
  }
  estimate_ = Estimate();
  ReportAmount(written_);
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (tracks_[i].wholeFile && !tracks_[i].wholeFileDone && !FetchWholeFile(i)) return Unfinished();
  }
  if (!FetchSegments()) return Unfinished();
  if (live_ && written_ == 0) {
    // A recording finished before its first segment came: nothing to keep.
    outcome_ = Ended(Outcome::Kind::Cancelled);
    RemoveTrackFiles();
    return *outcome_;
  }
  Outcome outcome = Mux();
  if (outcome.kind == Outcome::Kind::Done) state_.targetPath = outcome.resultPath;
  RemoveTrackFiles();
  return outcome;
}

}  // namespace

std::size_t ChooseQuality(const std::vector<StreamQuality>& qualities, const QualityChoice& choice) {
  if (qualities.empty()) return 0;
  switch (choice.kind) {
    case QualityChoice::Kind::Best:
      return 0;
    case QualityChoice::Kind::Worst:
      return qualities.size() - 1;
    case QualityChoice::Kind::Height:
      for (std::size_t i = 0; i < qualities.size(); ++i) {
        if (qualities[i].height <= choice.height &&
            (choice.bandwidth == 0 || qualities[i].bandwidth <= choice.bandwidth)) {
          return i;
        }
      }
      return qualities.size() - 1;
  }
  return 0;
}

StreamFormat StreamFormatOfType(std::string_view type) {
  const std::size_t end = type.find(';');
  type = type.substr(0, end);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  for (const std::string_view hls : {"application/vnd.apple.mpegurl", "application/x-mpegurl", "audio/mpegurl",
                                     "audio/x-mpegurl"}) {
    if (EqualsIgnoringCase(type, hls)) return StreamFormat::Hls;
  }
  if (EqualsIgnoringCase(type, "application/dash+xml")) return StreamFormat::Dash;
  return StreamFormat::None;
}

StreamFormat StreamFormatOfBody(std::string_view body) {
  if (LooksLikeHlsPlaylist(body)) return StreamFormat::Hls;
  if (LooksLikeDashManifest(body)) return StreamFormat::Dash;
  return StreamFormat::None;
}

StreamFormat StreamFormatOfAddress(std::u16string_view url) {
  url = url.substr(0, std::min(url.find(u'?'), url.find(u'#')));
  const std::size_t dot = url.rfind(u'.');
  if (dot == std::u16string_view::npos || url.find(u'/', dot) != std::u16string_view::npos) return StreamFormat::None;
  const std::u16string extension = LowerAscii(std::u16string(url.substr(dot)));
  if (extension == u".m3u8" || extension == u".m3u") return StreamFormat::Hls;
  if (extension == u".mpd") return StreamFormat::Dash;
  return StreamFormat::None;
}

Outcome FetchStream(DownloadEvents& events, const StreamFetchRequest& request, const TransferOptions& options) {
  return StreamRun(events, request, options).Run();
}

}  // namespace transfer
