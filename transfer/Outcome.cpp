#include "transfer/Outcome.h"

#include "transfer/Download.h"

namespace transfer {

Failure FailureOfCode(std::uint32_t code) {
  Failure failure{code, FailureReason::Unknown, 0};
  if (code > kErrHttpStatusBase && code <= kErrHttpStatusBase + 999) {
    failure.reason = FailureReason::HttpStatus;
    failure.detail = code - kErrHttpStatusBase;
  } else if (code == kErrDownloadFailure) {
    failure.reason = FailureReason::ConnectionLost;
  } else if (code == kErrConnectionTimeout) {
    failure.reason = FailureReason::TimedOut;
  } else if (code == kErrRedirectFailed) {
    failure.reason = FailureReason::TooManyRedirects;
  } else if (code == kErrDiskFull) {
    failure.reason = FailureReason::DiskFull;
  } else if (code == kErrWriteFault) {
    failure.reason = FailureReason::WriteFailed;
  }
  return failure;
}

}  // namespace transfer
