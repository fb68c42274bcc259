// How a download ended, as one value: what the worker, the fetch engine and
// the conversion hand their owner last (DownloadEvents::OnFinished), and what
// the owner alone turns into words, error records and an exit code.
//
// The codes are the platform's status-code style of Download.h; they stay
// what users and support have always seen on a failed row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transfer/Checksum.h"

namespace transfer {

// Why a download or a conversion failed, beyond its code. Words for it are
// the receiver's business.
enum class FailureReason {
  Unknown,  // nothing more than the code
  ServerNotFound,
  ConnectionRefused,
  ConnectionLost,
  TimedOut,
  TooManyRedirects,
  SecureConnection,
  BadAddress,
  HttpStatus,  // detail: the status
  CannotCreateFile,
  DiskFull,
  WriteFailed,
  ConverterFailed,  // detail: the exit code
  ConverterWroteNothing,
  StreamProtected,   // a stream under DRM, refused
  StreamUnreadable,  // a stream's manifest that cannot be read or breaks a bound
  StreamLive,        // a live stream, which is not recorded yet
  ChecksumMismatch,  // the finished file is not the one the digest names
};
inline constexpr int kFailureReasons = static_cast<int>(FailureReason::ChecksumMismatch) + 1;

struct Failure {
  std::uint32_t code = 0;
  FailureReason reason = FailureReason::Unknown;
  std::uint32_t detail = 0;

  bool operator==(const Failure&) const = default;
};

// The reason a code alone tells: a final HTTP status, a full disk, a write
// fault, a connection lost or stalled, too many redirects; Unknown for the
// others (1: the address never opened, which only the transfer can tell
// apart).
Failure FailureOfCode(std::uint32_t code);

struct Outcome {
  enum class Kind {
    Done,
    Failed,
    Cancelled,  // the user's Cancel (or the row going away)
    Paused,     // stopped on request; the unfinished file and its state stay
  };
  // Where it ended: the transfer, the converter's start, or the conversion.
  enum class Stage { Transfer, ConverterLaunch, Conversion };

  Kind kind = Kind::Done;
  Stage stage = Stage::Transfer;
  // Failed and Cancelled: the code (kEAbort for a cancelled transfer), the
  // reason and its detail. ConverterLaunch: the platform's error number.
  Failure failure{};
  // Done: the file that holds the result (the target, or the free name it
  // took beside one that was there). Failed or Cancelled conversion: where
  // the downloaded original was kept beside the target, or empty. A
  // checksum mismatch: the downloaded file, kept under its unfinished name.
  std::u16string resultPath{};
  // Done: the downloaded file was checked against the digest of this kind
  // (and matched) before it took its name.
  std::optional<DigestKind> verified{};
  // Done conversion: the size of the converted file, when it could be read.
  std::optional<std::uint64_t> convertedSize{};
  // A failed transfer whose unfinished file stays for a new try.
  bool retryable = false;

  bool operator==(const Outcome&) const = default;
};

}  // namespace transfer
