#include "transfer/StreamFetch.h"

#include <algorithm>
#include <deque>
#include <map>

#include "platform/Errors.h"
#include "platform/File.h"
#include "platform/PartFile.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "transfer/AsciiText.h"
#include "transfer/Conversion.h"
#include "transfer/CurlRequest.h"
#include "transfer/DashManifest.h"
#include "transfer/Download.h"
#include "transfer/FilePlacement.h"
#include "transfer/HlsPlaylist.h"
#include "transfer/PartFetcher.h"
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

Outcome Cancelled() {
  Outcome outcome;
  outcome.kind = Outcome::Kind::Cancelled;
  outcome.failure = FailureOfCode(kEAbort);
  return outcome;
}

std::u16string Lower(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

// One track's segments written in order into its unfinished file.
struct TrackFile {
  std::u16string path;
  platform::PartFile file;
  std::uint64_t size = 0;
  int lastInit = -1;

  bool Append(std::string_view bytes) {
    if (!file.WriteAt(bytes.data(), bytes.size(), size)) return false;
    size += bytes.size();
    return true;
  }
};

class StreamRun {
 public:
  StreamRun(DownloadEvents& events, const StreamFetchRequest& request, const TransferOptions& options)
      : events_(events),
        request_(request),
        options_(options),
        baseLines_(BaseLines(request.cookie, request.referer)) {}

  Outcome Run();

 private:
  bool Stopped() {
    if (stopped_) return true;
    stopped_ = events_.stop.TakeStop();
    if (stopped_) events_.stop.DropPause();
    return stopped_;
  }
  // A manifest (or key) fetched whole; empty with outcome_ set otherwise.
  std::optional<PartResult> FetchSmall(const std::string& url, std::size_t maxBytes,
                                      std::optional<SegmentRange> range = std::nullopt);
  // The tracks of the chosen quality, from the manifest at the address.
  bool ReadTracks(const PartResult& manifest, std::vector<MediaTrack>& tracks);
  // Reads the manifest again and takes the segments' addresses from it,
  // matched by sequence number: signed addresses that ran out are renewed.
  bool Reread(std::size_t index, MediaTrack& track);
  bool FetchTrack(std::size_t index, MediaTrack& track, TrackFile& out);
  // A track that is one whole file (a DASH representation of one file) goes
  // through the file engine: ranges over several connections and no limit
  // on its size, instead of one part held in memory.
  bool FetchWholeFile(const MediaTrack& track, TrackFile& out);
  // Decrypts bytes with the track's key `key` (none: -1), the IV the
  // playlist gave or the sequence number's.
  bool Decrypt(const MediaTrack& track, int key, std::uint64_t sequence, std::string& bytes);
  Outcome Mux();
  void RemoveTrackFiles();

  DownloadEvents& events_;
  const StreamFetchRequest& request_;
  TransferOptions options_;
  std::vector<std::string> baseLines_;
  bool stopped_ = false;
  std::optional<Outcome> outcome_;

  std::vector<MediaTrack> tracks_;
  std::deque<TrackFile> files_;  // not moved: each holds its open file
  std::map<std::string, CipherBlock> keys_;
  SegmentDecryptor decryptor_;
  std::uint64_t written_ = 0;
  std::uint64_t estimate_ = 0;
  std::uint64_t segmentsDone_ = 0;
  std::uint64_t segmentsTotal_ = 0;  // of every track
};

std::optional<PartResult> StreamRun::FetchSmall(const std::string& url, std::size_t maxBytes,
                                                std::optional<SegmentRange> range) {
  PartRequest request;
  request.url = url;
  request.range = range;
  request.maxBytes = maxBytes;
  std::optional<PartResult> result =
      FetchPart(baseLines_, request, options_.tries, options_.stallMs, [this] { return Stopped(); });
  if (!result) {
    outcome_ = Cancelled();
    return std::nullopt;
  }
  if (result->kind != PartResult::Kind::Fetched) {
    outcome_ = Failed(result->failure);
    return std::nullopt;
  }
  return result;
}

bool StreamRun::ReadTracks(const PartResult& manifest, std::vector<MediaTrack>& tracks) {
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
    } else {
      if (read.master.qualities.empty()) {
        outcome_ = Failed(Refusal(FailureReason::StreamUnreadable));
        return false;
      }
      const StreamQuality& q = read.master.qualities[ChooseQuality(read.master.qualities, request_.quality)];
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
      }
    }
  } else {
    DashRead read = ReadDashManifest(manifest.body, manifest.finalUrl);
    if (read.refusal != StreamRefusal::None || read.live || read.qualities.empty()) {
      outcome_ = Failed(RefusalOf(read.refusal == StreamRefusal::None && read.qualities.empty()
                                      ? StreamRefusal::Malformed
                                      : read.refusal,
                                  read.live));
      return false;
    }
    const StreamQuality& q = read.qualities[ChooseQuality(read.qualities, request_.quality)];
    for (const std::string* locator : {&q.locator, &q.audioLocator}) {
      if (locator->empty()) continue;
      DashTrackRead track = DashTrack(manifest.body, manifest.finalUrl, *locator);
      if (track.refusal != StreamRefusal::None) {
        outcome_ = Failed(RefusalOf(track.refusal, false));
        return false;
      }
      if (locator == &q.audioLocator) track.track.kind = TrackKind::Audio;
      tracks.push_back(std::move(track.track));
    }
  }
  for (const MediaTrack& track : tracks) {
    if (track.live) {
      outcome_ = Failed(Refusal(FailureReason::StreamLive));
      return false;
    }
    if (track.segments.empty()) {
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

bool StreamRun::Reread(std::size_t index, MediaTrack& track) {
  std::optional<PartResult> manifest = FetchSmall(platform::ToUtf8(request_.url), kMaxManifestBytes);
  if (!manifest) return false;
  std::vector<MediaTrack> fresh;
  if (!ReadTracks(*manifest, fresh)) return false;
  if (fresh.size() != tracks_.size()) {
    outcome_ = Failed(Refusal(FailureReason::StreamUnreadable));
    return false;
  }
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

bool StreamRun::FetchWholeFile(const MediaTrack& track, TrackFile& out) {
  out.file.Close();
  ResumeState state = FreshState(platform::FromUtf8(track.segments[0].url), out.path);
  const FetchRequest request{state.url, request_.cookie, request_.referer, 0, true};
  FailureReason reason = FailureReason::Unknown;
  const std::uint32_t r = Fetch(events_, request, state, options_, &reason);
  if (r == kSOk) {
    const long long size = platform::FileSize(out.path);
    out.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    written_ += out.size;
    return true;
  }
  DiscardUnfinished(events_, state);
  if (r == kEAbort) {
    outcome_ = Cancelled();
  } else {
    outcome_ = Failed(reason == FailureReason::Unknown ? FailureOfCode(r) : Failure{r, reason, 0});
  }
  return false;
}

bool StreamRun::FetchTrack(std::size_t index, MediaTrack& track, TrackFile& out) {
  const bool wholeFile = track.segments.size() == 1 && !track.segments[0].range && track.segments[0].key < 0 &&
                         track.segments[0].init < 0;
  if (wholeFile) return FetchWholeFile(track, out);
  const std::uint32_t connections = std::max<std::uint32_t>(options_.connections, 1);
  SegmentPlanner planner(track.segments.size(), connections, connections * kWindowPerConnection);
  PartFetcher fetcher(baseLines_, connections, options_.tries, options_.stallMs);
  if (!fetcher.Ready()) {
    outcome_ = Failed(Refusal(FailureReason::Unknown));
    return false;
  }
  // The initialisation sections first: few and small, and every segment
  // after them needs its own.
  std::vector<std::string> initBytes;
  for (const InitSection& section : track.inits) {
    std::optional<PartResult> got = FetchSmall(section.url, kMaxSegmentBytes, section.range);
    if (!got) return false;
    if (!Decrypt(track, section.key, 0, got->body)) return false;
    initBytes.push_back(std::move(got->body));
  }
  std::map<std::size_t, std::string> fetched;
  // The wait last shown: shown again only when its seconds or try change.
  bool waitShown = false;
  std::uint32_t shownSeconds = 0, shownAttempt = 0;
  while (!planner.Done()) {
    if (Stopped()) {
      outcome_ = Cancelled();
      return false;
    }
    while (fetcher.Free() > 0) {
      const std::optional<std::size_t> next = planner.Next();
      if (!next) break;
      const MediaSegment& s = track.segments[*next];
      fetcher.Add({*next, s.url, s.range, kMaxSegmentBytes});
    }
    for (PartResult& result : fetcher.Poll(std::chrono::milliseconds(100))) {
      const std::size_t segment = static_cast<std::size_t>(result.id);
      if (result.kind == PartResult::Kind::Expired) {
        const SegmentPlanner::ExpiryAnswer answer = planner.Expired(segment);
        if (answer == SegmentPlanner::ExpiryAnswer::Reread) {
          if (!Reread(index, track)) return false;
          planner.Reread();
        }
        if (answer != SegmentPlanner::ExpiryAnswer::Failed) continue;
      }
      if (result.kind != PartResult::Kind::Fetched) {
        outcome_ = Failed(result.failure);
        return false;
      }
      if (!Decrypt(track, track.segments[segment].key, track.segments[segment].sequence, result.body)) return false;
      fetched[segment] = std::move(result.body);
      planner.Fetched(segment);
    }
    if (const auto wait = fetcher.AllWaiting()) {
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
    for (const std::size_t ready : planner.TakeReady()) {
      const MediaSegment& s = track.segments[ready];
      if (s.init >= 0 && s.init != out.lastInit) {
        if (!out.Append(initBytes[static_cast<std::size_t>(s.init)])) {
          outcome_ = WriteFailed();
          return false;
        }
        out.lastInit = s.init;
      }
      const std::string bytes = std::move(fetched[ready]);
      fetched.erase(ready);
      if (!out.Append(bytes)) {
        outcome_ = WriteFailed();
        return false;
      }
      written_ += bytes.size();
      ++segmentsDone_;
      // What the rest will likely bring, from what came so far.
      const std::uint64_t rest = written_ / segmentsDone_ * (segmentsTotal_ - segmentsDone_);
      estimate_ = std::max(estimate_, written_ + rest);
      events_.OnAmount(written_, estimate_);
    }
  }
  return true;
}

void StreamRun::RemoveTrackFiles() {
  for (TrackFile& f : files_) {
    f.file.Close();
    platform::RemoveFile(f.path);
  }
}

Outcome StreamRun::Mux() {
  const std::u16string extension = Lower(SplitExtension(request_.targetPath).second);
  const bool oneMuxedTrack = tracks_.size() == 1 && tracks_[0].kind == TrackKind::Muxed;
  if (oneMuxedTrack && extension == u".ts" && tracks_[0].inits.empty()) {
    // The track is the file: no second pass over it.
    files_[0].file.Close();
    const std::u16string placed = PlaceFinishedFile(files_[0].path, request_.targetPath, request_.replaceTarget);
    if (placed.empty()) return Failed(FailureOfCode(kErrWriteFault));
    Outcome done;
    done.resultPath = placed;
    events_.OnTransferComplete(files_[0].size, files_[0].size, placed == request_.targetPath ? u"" : placed);
    return done;
  }
  std::u16string arguments;
  if (files_.size() == 2) {
    arguments = u"-i " + platform::QuoteArgument(files_[1].path) + u" -map 0:v:0 -map 1:a:0 ";
  }
  arguments += extension == u".m4a" ? u"-vn -c copy" : u"-c copy";
  for (TrackFile& f : files_) f.file.Close();
  ConversionJob job;
  job.events = &events_;
  job.inputPath = files_[0].path;
  job.targetPath = request_.targetPath;
  job.conversionArguments = arguments;
  job.replaceTarget = request_.replaceTarget;
  // What a failed mux keeps is the track as it came.
  job.nativeExtension = tracks_[0].inits.empty() ? u"ts" : u"mp4";
  Outcome outcome = RunConversion(job);
  if (outcome.kind == Outcome::Kind::Done) {
    events_.OnTransferComplete(written_, written_, outcome.resultPath == request_.targetPath ? u"" : outcome.resultPath);
  }
  return outcome;
}

Outcome StreamRun::Run() {
  std::optional<PartResult> manifest = FetchSmall(platform::ToUtf8(request_.url), kMaxManifestBytes);
  if (!manifest) return *outcome_;
  if (!ReadTracks(*manifest, tracks_)) return *outcome_;

  const std::u16string part = PartPathFor(request_.targetPath);
  for (const MediaTrack& track : tracks_) {
    segmentsTotal_ += track.segments.size();
    TrackFile& f = files_.emplace_back();
    f.path = part + (track.kind == TrackKind::Audio ? u".audio" : u".video");
    if (!f.file.Open(f.path, true)) {
      files_.pop_back();
      RemoveTrackFiles();
      return Failed({kDownloadFailed, FailureReason::CannotCreateFile, 0});
    }
  }
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (!FetchTrack(i, tracks_[i], files_[i])) {
      RemoveTrackFiles();
      return *outcome_;
    }
  }
  Outcome outcome = Mux();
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
  const std::u16string extension = Lower(std::u16string(url.substr(dot)));
  if (extension == u".m3u8" || extension == u".m3u") return StreamFormat::Hls;
  if (extension == u".mpd") return StreamFormat::Dash;
  return StreamFormat::None;
}

Outcome FetchStream(DownloadEvents& events, const StreamFetchRequest& request, const TransferOptions& options) {
  return StreamRun(events, request, options).Run();
}

}  // namespace transfer
