#include "transfer/FedConversion.h"

#include <algorithm>
#include <chrono>

#include "platform/Errors.h"
#include "platform/File.h"
#include "platform/FileName.h"
#include "platform/ProgramFolders.h"
#include "platform/Stream.h"
#include "transfer/Conversion.h"
#include "transfer/FilePlacement.h"

namespace transfer {

namespace {

constexpr std::uint32_t kWaitMs = 1000;
constexpr std::uint32_t kStopTestMs = 100;
constexpr std::uint32_t kTerminateGraceMs = 3000;
constexpr std::size_t kFeedBuffer = 1 << 20;

} // namespace

FedConversion::~FedConversion() { Abandon(); }

bool FedConversion::Start(const std::vector<std::u16string> &inputs,
                          const std::u16string &output,
                          const std::u16string &target,
                          const std::u16string &arguments) {
  if (converter_ || inputs.empty())
    return false;
  // A converter that dies must fail our write, not end this process.
  platform::IgnoreBrokenPipe();
  target_ = target;
  // What is there is an earlier run's, ended before it could remove it. A
  // name taken again between the two calls is not ours: no mux then.
  platform::RemoveFile(output);
  if (!platform::CreateExclusive(output, 0666))
    return false;
  output_ = output;
  // The inputs are opened here, while their writer surely holds them open.
  for (const std::u16string &input : inputs) {
    auto feeder = std::make_unique<Feeder>();
    if (!feeder->file.Open(input, platform::Share::Read)) {
      feeders_.clear();
      platform::RemoveFile(output_);
      output_.clear();
      return false;
    }
    feeders_.push_back(std::move(feeder));
  }
  converter_ = std::make_unique<platform::Process>();
  std::vector<int> pipes;
  // -nostdin: the standard input is the first track, not keys for the
  // converter's console.
  if (!converter_->StartFed(BuildConversionCommandLine(
                                platform::ProgramFilesCommon(), u"pipe:0",
                                u"-nostdin -nostats " + arguments, output_),
                            inputs.size(), pipes)) {
    converter_.reset();
    feeders_.clear();
    platform::RemoveFile(output_);
    output_.clear();
    return false;
  }
  whole_ = abandon_ = false;
  feedFailed_ = false;
  for (std::size_t k = 0; k < inputs.size(); ++k)
    feeders_[k]->pipe = pipes[k];
  for (auto &feeder : feeders_)
    feeder->thread = std::thread([this, f = feeder.get()] { Feed(*f); });
  return true;
}

void FedConversion::Grown(std::size_t input, std::uint64_t bytes) {
  if (!converter_ || input >= feeders_.size())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    feeders_[input]->readable = std::max(feeders_[input]->readable, bytes);
  }
  grown_.notify_all();
}

void FedConversion::Feed(Feeder &feeder) {
  platform::InputFile &file = feeder.file;
  std::string buffer;
  std::uint64_t fed = 0;
  while (!feedFailed_) {
    std::uint64_t readable = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      grown_.wait(lock,
                  [&] { return abandon_ || whole_ || feeder.readable > fed; });
      if (abandon_)
        break;
      readable = feeder.readable;
      if (readable == fed && whole_)
        break;
    }
    buffer.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(readable - fed, kFeedBuffer)));
    const long long got = file.Read(buffer.data(), buffer.size());
    // Fewer bytes than the owner said are there: the file is not what was
    // written, and the converter would get a cut input.
    if (got <= 0) {
      feedFailed_ = true;
      break;
    }
    buffer.resize(static_cast<std::size_t>(got));
    // No deadline: a converter that takes its time holds only this thread,
    // and one that ended fails the write at once.
    if (platform::WriteAll(feeder.pipe, buffer, platform::Deadline::max()) !=
        platform::StreamResult::Complete) {
      feedFailed_ = true;
      break;
    }
    fed += static_cast<std::uint64_t>(got);
  }
  // End of file for the converter, whatever the end here.
  platform::CloseStream(feeder.pipe);
  feeder.pipe = -1;
}

void FedConversion::EndFeeders() {
  for (auto &feeder : feeders_) {
    if (feeder->thread.joinable())
      feeder->thread.join();
  }
  feeders_.clear();
}

std::optional<Outcome> FedConversion::Finish(DownloadEvents &events,
                                             bool replaceTarget) {
  if (!converter_)
    return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    whole_ = true;
  }
  grown_.notify_all();
  events.OnPhase(DownloadPhase::Converting);
  events.OnConversionStarted();
  std::uint32_t exitCode = 0;
  platform::ProcessWait waited = platform::ProcessWait::TimedOut;
  bool stopped = false;
  int bar = 0;
  using Clock = std::chrono::steady_clock;
  Clock::time_point passEnd = Clock::now() + std::chrono::milliseconds(kWaitMs);
  for (std::uint32_t passes = 1; waited == platform::ProcessWait::TimedOut;) {
    waited = converter_->Wait(kStopTestMs, exitCode);
    if (waited != platform::ProcessWait::TimedOut)
      break;
    // A Pause clicked as the last segment came: a conversion is not paused.
    if (events.stop.TakeStop() && !events.stop.TakePause()) {
      stopped = true;
      break;
    }
    if (Clock::now() >= passEnd) {
      const int position = std::min(ConversionBarPosition(passes), 100);
      events.OnConversionProgress(passes,
                                  position > bar ? (bar = position) : -1);
      ++passes;
      passEnd += std::chrono::milliseconds(kWaitMs);
    }
  }
  if (stopped) {
    Abandon();
    Outcome cancelled;
    cancelled.kind = Outcome::Kind::Cancelled;
    cancelled.stage = Outcome::Stage::Conversion;
    return cancelled;
  }
  // Every feeder has ended: the converter that exited closed its pipes.
  EndFeeders();
  const bool ok = waited == platform::ProcessWait::Exited && exitCode == 0 &&
                  !feedFailed_ && platform::FileSize(output_) > 0;
  converter_->Close();
  converter_.reset();
  const std::u16string placed =
      ok ? PlaceFinishedFile(output_, target_, replaceTarget)
         : std::u16string();
  if (placed.empty()) {
    platform::RemoveFile(output_);
    output_.clear();
    return std::nullopt;
  }
  output_.clear();
  Outcome done;
  done.stage = Outcome::Stage::Conversion;
  done.resultPath = placed;
  const long long size = platform::FileSize(placed);
  if (size >= 0)
    done.convertedSize = static_cast<std::uint64_t>(size);
  return done;
}

void FedConversion::Abandon() {
  if (!converter_)
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandon_ = true;
  }
  grown_.notify_all();
  std::uint32_t exitCode = 0;
  // Ending the converter first fails a write a feeder is blocked in.
  converter_->Terminate(kTerminateGraceMs, exitCode);
  EndFeeders();
  converter_->Close();
  converter_.reset();
  platform::RemoveFile(output_);
  output_.clear();
}

} // namespace transfer
