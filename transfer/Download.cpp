#include "transfer/Download.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/File.h"
#include "transfer/Conversion.h"
#include "transfer/StreamFetch.h"

namespace transfer {

namespace {

// Values left at 0 in the params come from the owner's settings; the proxy
// and the limits always do.
TransferOptions ResolveOptions(const DownloadThreadParams& params) {
  TransferOptions options;
  if (params.loadOptions) options = params.loadOptions();
  if (params.connections != 0) options.connections = std::min(params.connections, kMaxConnections);
  if (params.tries != 0) options.tries = params.tries;
  if (params.stallMs != 0) options.stallMs = params.stallMs;
  return options;
}

}  // namespace

void DiscardUnfinished(DownloadEvents& events, ResumeState& state) {
  if (!state.partOnDisk) return;
  for (const std::u16string& file : UnfinishedFiles(state)) platform::RemoveFile(file);
  state.partOnDisk = false;
  state.onDisk.Clear();
  if (state.stream) {
    for (StreamTrackProgress& track : state.stream->tracks) track = StreamTrackProgress{};
  }
  events.OnResumeState(state);
}

std::uint32_t DownloadToFile(DownloadEvents& events, const std::u16string& url, const std::u16string& filePath,
                             std::uint64_t size, const std::u16string& cookie, const std::u16string& referer,
                             const TransferOptions& options) {
  ResumeState state = FreshState(url, platform::WrittenPath(filePath));
  const FetchRequest request{url, cookie, referer, size};
  const std::uint32_t result = Fetch(events, request, state, options);
  if (result != kSOk) DiscardUnfinished(events, state);
  return result;
}

std::uint32_t DownloadToFile(DownloadEvents& events, const std::u16string& url, const std::u16string& filePath,
                             std::uint64_t size, const std::u16string& cookie, const std::u16string& referer,
                             std::uint32_t stallMs) {
  TransferOptions options;
  options.stallMs = stallMs;
  return DownloadToFile(events, url, filePath, size, cookie, referer, options);
}

std::uint32_t Download::Run(DownloadThreadParams* raw) {
  std::unique_ptr<DownloadThreadParams> params(raw);
  DownloadEvents& events = *params->events;
  const DownloadOrder& order = params->order;
  // The last word, then the last touch of events.
  const auto end = [&params, &events](const Outcome& outcome) {
    events.OnFinished(outcome);
    params.reset();
    events.workerDone = true;
    return 1u;
  };
  // Bytes on disk that the server cannot continue are fetched again whole;
  // the user should know why the bar starts from nothing.
  const bool startsOver =
      params->resume && params->resume->partOnDisk && !params->resume->onDisk.Empty() && !params->resume->CanContinue();
  events.OnPhase(startsOver ? DownloadPhase::StartingOver : DownloadPhase::Downloading);

  const std::u16string file = FetchedPath(order.targetPath, order.tempPath);
  // A conversion whose temporary file could not be named gets the temporary
  // folder itself (see DownloadThreadParams): it fails as a download whose
  // output file cannot be created, before any byte is fetched.
  const bool noTemporaryFile = order.Converts() && order.tempPath.back() == u'/';
  std::uint32_t r = kDownloadFailed;
  FailureReason reason = noTemporaryFile ? FailureReason::CannotCreateFile : FailureReason::Unknown;
  std::u16string placed;
  const bool fetched = !noTemporaryFile && order.Converts() && params->resume &&
                       IsPlacedAt(*params->resume, file) &&
                       platform::FileSize(file) == static_cast<long long>(*params->resume->size);
  Outcome streamed;
  bool mismatch = false;
  if (fetched) {
    r = kSOk;
  } else if (order.stream && !noTemporaryFile) {
    const bool continues = params->resume && params->resume->partOnDisk && params->resume->stream;
    const StreamFetchRequest request{.url = order.url,
                                     .cookie = order.cookie,
                                     .referer = order.referer,
                                     .origin = order.origin,
                                     .userAgent = order.userAgent,
                                     .targetPath = file,
                                     .quality = *order.stream,
                                     .replaceTarget = order.replaceTarget || order.Converts(),
                                     .keepUnfinished = params->keepUnfinished,
                                     .resume = continues ? params->resume->stream : std::nullopt};
    streamed = FetchStream(events, request, ResolveOptions(*params));
    // A pause: the tracks' files and their last reported state stay.
    if (streamed.kind == Outcome::Kind::Paused) return end(streamed);
    r = streamed.kind == Outcome::Kind::Done ? kSOk : kDownloadFailed;
    if (r == kSOk) placed = streamed.resultPath;
  } else if (!noTemporaryFile) {
    const TransferOptions options = ResolveOptions(*params);
    ResumeState state = params->resume && params->resume->partOnDisk ? *params->resume : FreshState(order.url, file);
    // The raw download of a conversion goes to a name of our own.
    const FetchRequest request{order.url,        order.cookie,
                               order.referer,    order.KnownSize(),
                               order.replaceTarget || order.Converts(), order.origin,
                               order.userAgent,  order.digest};
    r = Fetch(events, request, state, options, &reason);
    if (r == kEAbort && events.stop.TakePause()) {
      // A pause: the unfinished file and its state stay for the worker that
      // continues (the last report is exact, the earlier ones lag by up to a
      // couple of seconds).
      events.OnResumeState(state);
      Outcome paused;
      paused.kind = Outcome::Kind::Paused;
      return end(paused);
    }
    // A file that does not match its digest is the user's to judge: it
    // stays whole under its unfinished name whatever the row keeps.
    mismatch = r == kErrChecksumMismatch;
    const bool keep = (params->keepUnfinished || mismatch) && r != kSOk && r != kEAbort;
    if (r != kSOk && !keep) DiscardUnfinished(events, state);
    if (keep) events.OnResumeState(state);
    if (r == kSOk) placed = state.targetPath;
    if (mismatch) placed = state.partPath;
  }
  // A pause asked for as the transfer ended comes too late.
  events.stop.DropPause();
  Outcome outcome;
  if (order.stream && r != kSOk) {
    // Its own: where it ended (the mux is a conversion) and what it kept.
    outcome = streamed;
  } else if (r != kSOk) {
    outcome.kind = r == kEAbort ? Outcome::Kind::Cancelled : Outcome::Kind::Failed;
    outcome.failure = reason == FailureReason::Unknown ? FailureOfCode(r) : Failure{r, reason, 0};
    outcome.retryable = r != kEAbort && params->keepUnfinished && !noTemporaryFile;
    if (mismatch) outcome.resultPath = placed;
  } else if (order.Converts()) {
    const ConversionJob job{&events,
                            order.tempPath,
                            order.targetPath,
                            order.conversionArgs,
                            order.replaceTarget,
                            params->nativeExtension};
    outcome = RunConversion(job);
  } else {
    outcome.resultPath = placed;
  }
  // A stream has no published digest to check: its file is made here.
  if (r == kSOk && order.digest && !order.stream && outcome.kind == Outcome::Kind::Done) {
    outcome.verified = order.digest->kind;
  }
  return end(outcome);
}

bool Download::Start(DownloadThreadParams* params) {
  try {
    std::thread(&Download::Run, params).detach();
    return true;
  } catch (const std::system_error&) {
    delete params;
    return false;
  }
}

}  // namespace transfer
