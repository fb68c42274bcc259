// The converter run on inputs that are still being written: a stream's
// tracks are muxed while their segments arrive, so that the file is done
// moments after the last segment rather than after a second pass over all
// of it. Each input is an unfinished file the caller appends to; a feeder
// thread per input reads it from its start as it grows and writes it into
// the converter's pipe (pipe:0, pipe:3, ...). The file, not memory, holds
// what the converter has not taken yet, so the caller never waits on it, and
// the file stays whole for a pause or a later plain conversion.
//
// Calling sequence (one owner thread; the feeders are private):
//   Start(inputs, output, target, args) the converter runs, feeders wait;
//   Grown(k, bytes) after each append  input k may be read up to bytes;
//   Finish(events, replace)            every input is whole: waits for the
//                                      converter, places the result;
//   or Abandon() (also the destructor) the converter ended, its output gone.
// A converter that failed at any point costs nothing but time: Finish says
// so (nullopt) and the caller converts the whole files as before.
//
// Output: the converter writes an unfinished file the caller names, one that
// belongs to the download (so that whoever removes the download's unfinished
// files removes it, after a kill too); it is renamed onto the target only
// once the converter succeeded, as RunConversion does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/File.h"
#include "platform/Process.h"
#include "transfer/DownloadEvents.h"
#include "transfer/Outcome.h"

namespace transfer {

class FedConversion {
public:
  FedConversion() = default;
  ~FedConversion(); // Abandon()
  FedConversion(const FedConversion &) = delete;
  FedConversion &operator=(const FedConversion &) = delete;

  // inputs: paths that name the files being written (PartFile::ReaderPath),
  // each holding nothing that may be read until Grown says so. arguments go
  // between "-y" and the output, as a ConversionJob's do, and name every
  // input after the first (-i pipe:3 ...). False when the converter or its
  // output could not be had; nothing is left then.
  // output: the unfinished file; a file already there is an earlier run's
  // and is replaced.
  bool Start(const std::vector<std::u16string> &inputs,
             const std::u16string &output, const std::u16string &target, const std::u16string &arguments);
  bool Running() const { return converter_ != nullptr; }

  void Grown(std::size_t input, std::uint64_t bytes);

  // Reports OnPhase(Converting), OnConversionStarted and OnConversionProgress
  // while the converter finishes. Done (resultPath the placed file,
  // convertedSize its size); Cancelled when the owner stopped it meanwhile
  // (nothing left); nullopt when the converter failed or the result could
  // not be placed (nothing left either).
  std::optional<Outcome> Finish(DownloadEvents &events, bool replaceTarget);

  void Abandon();

private:
  struct Feeder {
    platform::InputFile file;
    int pipe = -1;
    std::uint64_t readable = 0; // guarded by mutex_
    std::thread thread;
  };
  void Feed(Feeder &feeder);
  void EndFeeders();

  std::unique_ptr<platform::Process> converter_;
  std::u16string target_;
  std::u16string output_;
  std::vector<std::unique_ptr<Feeder>> feeders_;
  std::mutex mutex_;
  std::condition_variable grown_;
  bool whole_ = false;   // guarded by mutex_: no input grows any more
  bool abandon_ = false; // guarded by mutex_
  std::atomic<bool> feedFailed_{false};
};

} // namespace transfer
