#include "manager/RowTexts.h"

#include <algorithm>

#include "localisation/Dictionary.h"
#include "platform/Text.h"
#include "settings/ErrorSites.h"
#include "settings/Settings.h"
#include "transfer/Download.h"

namespace manager {

namespace {

using transfer::FailureReason;

struct ReasonKey {
  FailureReason reason;
  const char16_t* key;
  const char16_t* english;
};

constexpr ReasonKey kReasonKeys[] = {
    {FailureReason::ServerNotFound, u"MANAGER_REASON_SERVER_NOT_FOUND", u"server not found"},
    {FailureReason::ConnectionRefused, u"MANAGER_REASON_CONNECTION_REFUSED", u"connection refused"},
    {FailureReason::ConnectionLost, u"MANAGER_REASON_CONNECTION_LOST", u"connection lost"},
    {FailureReason::TimedOut, u"MANAGER_REASON_TIMED_OUT", u"no data from the server for too long"},
    {FailureReason::TooManyRedirects, u"MANAGER_REASON_TOO_MANY_REDIRECTS", u"too many redirects"},
    {FailureReason::SecureConnection, u"MANAGER_REASON_SECURE_CONNECTION", u"secure connection failed"},
    {FailureReason::BadAddress, u"MANAGER_REASON_BAD_ADDRESS", u"address not supported"},
    {FailureReason::CannotCreateFile, u"MANAGER_REASON_CANNOT_CREATE_FILE", u"the file cannot be created"},
    {FailureReason::DiskFull, u"MANAGER_REASON_DISK_FULL", u"disk full"},
    {FailureReason::WriteFailed, u"MANAGER_REASON_WRITE_FAILED", u"the file cannot be written"},
    {FailureReason::ConverterFailed, u"MANAGER_REASON_CONVERTER_FAILED", u"converter failed"},
    {FailureReason::ConverterWroteNothing, u"MANAGER_REASON_CONVERTER_WROTE_NOTHING", u"the converter wrote nothing"},
    {FailureReason::StreamProtected, u"MANAGER_REASON_STREAM_PROTECTED", u"this video is protected (DRM)"},
    {FailureReason::StreamUnreadable, u"MANAGER_REASON_STREAM_UNREADABLE", u"the stream's manifest cannot be read"},
    {FailureReason::StreamLive, u"MANAGER_REASON_STREAM_LIVE", u"live streams cannot be saved yet"},
    {FailureReason::ChecksumMismatch, u"MANAGER_REASON_CHECKSUM_MISMATCH", u"checksum mismatch"},
};

// Amounts pass through single precision before printing; at a rounding
// boundary that decides the last digit shown, so it is kept on purpose.
double Scaled(std::uint64_t bytes, std::uint64_t unit) {
  return static_cast<float>(static_cast<double>(bytes) / static_cast<double>(unit));
}

// The unit goes by the total, so both amounts of a line share it.
std::u16string AmountText(std::uint64_t progress, std::uint64_t total, const std::u16string& ofText) {
  const std::string of = platform::ToUtf8(ofText);
  const SizeUnit unit = UnitFor(total);
  if (unit.bytes == 1) {
    return platform::Format("%llu %s %llu bytes", static_cast<unsigned long long>(progress), of.c_str(),
                            static_cast<unsigned long long>(total));
  }
  return platform::Format("%.1f %s %.1f %s", Scaled(progress, unit.bytes), of.c_str(), Scaled(total, unit.bytes),
                          unit.name);
}

// progress * 100 / total without overflow, full at 100.
int Percent(std::uint64_t progress, std::uint64_t total) {
  if (progress >= total) return 100;
  if (progress <= UINT64_MAX / 100) return static_cast<int>(progress * 100 / total);
  // Here total > progress > 2^64 / 100: dividing by total / 100 can come out
  // one point high at most, and only for amounts beyond 184 petabytes.
  return static_cast<int>(std::min<std::uint64_t>(progress / (total / 100), 100));
}


}  // namespace

RowWords::RowWords() {
  for (const ReasonKey& entry : kReasonKeys) reasons[static_cast<int>(entry.reason)] = entry.english;
}

RowWords LookupRowWords(localisation::Dictionary* dictionary, bool converting) {
  RowWords words;
  if (!dictionary) return words;
  const auto look = [dictionary](std::u16string& text) { text = dictionary->Lookup(text); };
  const auto lookOr = [dictionary](std::u16string& text, const char16_t* english) {
    text = dictionary->Lookup(text, english);
  };
  look(words.downloadFile);
  look(words.downloadFileTemp);
  look(words.downloading);
  lookOr(words.recording, u"Recording");
  lookOr(words.startingOver, u"Starting over, the server cannot resume");
  lookOr(words.retrying, u"Retrying in %1 s (attempt %2 of %3)");
  lookOr(words.paused, u"Paused");
  lookOr(words.queued, u"Queued");
  look(words.cancelled);
  words.of = dictionary->Lookup(u"MANAGER_DOWNLOAD_PROGRESS_TEXT_OF");
  words.completed = dictionary->Lookup(u"MANAGER_DOWNLOAD_COMPLETED", u"Download completed");
  words.mediaTimeOf = dictionary->Lookup(u"MANAGER_MEDIA_TIME_OF", words.mediaTimeOf);
  words.mediaTimeRecorded = dictionary->Lookup(u"MANAGER_MEDIA_TIME_RECORDED", words.mediaTimeRecorded);
  words.verifying = dictionary->Lookup(u"MANAGER_STATUS_VERIFYING", words.verifying);
  words.verified = dictionary->Lookup(u"MANAGER_DIGEST_VERIFIED", words.verified);
  words.digestKept = dictionary->Lookup(u"MANAGER_DIGEST_KEPT", words.digestKept);
  for (const ReasonKey& entry : kReasonKeys) {
    words.reasons[static_cast<int>(entry.reason)] = dictionary->Lookup(entry.key, entry.english);
  }
  if (converting) {
    look(words.converting);
    look(words.elapsed);
    look(words.convertedSize);
    look(words.launchFailed);
    look(words.done);
    lookOr(words.conversionCancelled, u"Conversion canceled");
    lookOr(words.originalKept, u"Original kept");
  }
  return words;
}

std::u16string ErrorCodeText(std::uint32_t code) { return platform::Format("Error: %u (0x%8.8x)", code, code); }

std::u16string FailureText(const transfer::Failure& failure, const RowWords& words) {
  const std::u16string code = ErrorCodeText(failure.code);
  switch (failure.reason) {
    case FailureReason::Unknown:
      return code;
    case FailureReason::HttpStatus: {
      const char* phrase = HttpReasonPhrase(failure.detail);
      return code + (*phrase ? platform::Format(", HTTP %u %s", failure.detail, phrase)
                             : platform::Format(", HTTP %u", failure.detail));
    }
    case FailureReason::ConverterFailed:
      return code + u", " + words.reasons[static_cast<int>(failure.reason)] +
             platform::Format(" (exit %u)", failure.detail);
    default:
      return code + u", " + words.reasons[static_cast<int>(failure.reason)];
  }
}

const char* HttpReasonPhrase(std::uint32_t status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

SizeUnit UnitFor(std::uint64_t amount) {
  if (amount > kBytesPerMb) return {kBytesPerMb, "Mb"};
  if (amount > kBytesPerKb) return {kBytesPerKb, "Kb"};
  return {1, "bytes"};
}

std::u16string ProgressText(std::uint64_t bytes, std::uint64_t total, const std::u16string& ofText) {
  return total > 0 ? AmountText(bytes, total, ofText) : platform::Format("%.1f Mb", Scaled(bytes, kBytesPerMb));
}

int ProgressPercent(std::uint64_t bytes, std::uint64_t total) { return total > 0 ? Percent(bytes, total) : 0; }

std::u16string SizeAmountText(std::uint64_t size) {
  const SizeUnit unit = UnitFor(size);
  if (unit.bytes == 1) return platform::Format("%llu bytes", static_cast<unsigned long long>(size));
  return platform::Format("%.1f %s", static_cast<double>(size) / static_cast<double>(unit.bytes), unit.name);
}

std::u16string MediaClockText(double seconds, bool hours) {
  // Whole seconds that have passed: a clock never shows a second early.
  const std::uint64_t whole = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  const auto h = static_cast<unsigned long long>(whole / 3600);
  const auto m = static_cast<unsigned>(whole / 60 % 60);
  const auto s = static_cast<unsigned>(whole % 60);
  if (hours || h > 0) return platform::Format("%llu:%2.2u:%2.2u", h, m, s);
  return platform::Format("%u:%2.2u", m, s);
}

std::u16string MediaTimeText(const transfer::MediaTime& time, std::uint64_t bytes, const RowWords& words) {
  const std::u16string size = SizeAmountText(bytes);
  if (time.totalSeconds <= 0) return FillMarkers(words.mediaTimeRecorded, {MediaClockText(time.seconds, false), size});
  const bool hours = std::max(time.seconds, time.totalSeconds) >= 3600;
  return FillMarkers(words.mediaTimeOf,
                     {MediaClockText(time.seconds, hours), MediaClockText(time.totalSeconds, hours), size});
}

std::u16string FillMarkers(const std::u16string& text, const std::vector<std::u16string>& values) {
  std::u16string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t value = i + 1 < text.size() && text[i] == u'%' && text[i + 1] >= u'1' && text[i + 1] <= u'9'
                                  ? static_cast<std::size_t>(text[i + 1] - u'1')
                                  : values.size();
    if (value < values.size()) {
      result += values[value];
      ++i;
    } else {
      result += text[i];
    }
  }
  return result;
}

std::u16string VerifiedText(transfer::DigestKind kind, const RowWords& words) {
  const std::u16string name = platform::FromUtf8(transfer::DigestName(kind));
  if (words.verified.find(u"%1") == std::u16string::npos) return name + u" " + words.verified;
  return FillMarkers(words.verified, {name});
}

std::u16string RetryText(const std::u16string& text, std::uint32_t seconds, std::uint32_t attempt,
                         std::uint32_t tries) {
  const std::u16string secondsText = platform::Format("%u", seconds);
  const std::u16string attemptText = platform::Format("%u", attempt);
  const std::u16string triesText = platform::Format("%u", tries);
  if (text.find(u"%1") == std::u16string::npos) {
    return text + u" " + secondsText + u" s (" + attemptText + u"/" + triesText + u")";
  }
  return FillMarkers(text, {secondsText, attemptText, triesText});
}

std::u16string ConversionElapsedText(const std::u16string& label, std::uint32_t seconds) {
  return label + platform::Format(": %u:%2.2u", seconds / 60, seconds % 60);
}

void TextRow::OnPhase(transfer::DownloadPhase phase) {
  using transfer::DownloadPhase;
  if (phase == DownloadPhase::Converting) {
    SetStatusText(words.converting + u": " + targetPath);
    return;
  }
  if (phase == DownloadPhase::Verifying) {
    SetStatusText(words.verifying + u": " + targetPath);
    return;
  }
  // A worker starts (or a try runs again after a wait): nothing is finished.
  finishReported = false;
  const std::u16string& running = media_ && media_->live ? words.recording : words.downloading;
  SetStatusText((phase == DownloadPhase::StartingOver ? words.startingOver : running) + u": " + targetPath);
}

void TextRow::OnMediaTime(const transfer::MediaTime& time) {
  const bool startsLive = time.live && !(media_ && media_->live);
  media_ = time;
  if (!startsLive) return;
  SetStatusText(words.recording + u": " + targetPath);
  ShowLive();
}

void TextRow::OnAmount(std::uint64_t bytes, std::uint64_t total) {
  if (!BarExists()) return;
  const std::u16string text = media_ ? MediaTimeText(*media_, bytes, words) : ProgressText(bytes, total, words.of);
  if (text != lastDetail_) {
    SetDetailText(text);
    lastDetail_ = text;
  }
  // Without a total the bar has nothing to measure against; it jumps to full
  // with the completion.
  if (total > 0) SetBarPosition(Percent(bytes, total));
}

void TextRow::OnRetryWait(std::uint32_t seconds, std::uint32_t attempt, std::uint32_t tries) {
  SetStatusText(RetryText(words.retrying, seconds, attempt, tries) + u": " + targetPath);
}

void TextRow::OnTransferComplete(std::uint64_t, std::uint64_t, const std::u16string& placedPath) {
  if (!BarExists()) return;
  SetStatusText(words.completed + u": " + (placedPath.empty() ? targetPath : placedPath));
  SetBarPosition(100);
  HideCancel();
}

void TextRow::OnConversionStarted() {
  // The bar starts over in the conversion's colour: it stood full from the
  // transfer, and a bar that fell back from there would read as going back.
  SetBarColour(kConversionBarColour);
  SetBarPosition(0);
  ShowCancel();
}

void TextRow::OnConversionProgress(std::uint32_t elapsedSeconds, int position) {
  SetDetailText(ConversionElapsedText(words.elapsed, elapsedSeconds));
  if (position >= 0) SetBarPosition(position);
}

void TextRow::OnFinished(const transfer::Outcome& outcome) {
  using Kind = transfer::Outcome::Kind;
  using Stage = transfer::Outcome::Stage;
  if (outcome.kind == Kind::Paused) {
    SetStatusText(words.paused + u": " + targetPath);
    NotifyPaused();
    return;
  }
  if (outcome.stage == Stage::Transfer) {
    if (outcome.kind == Kind::Done) {
      if (outcome.verified) SetDetailText(VerifiedText(*outcome.verified, words));
      SetResultPath(outcome.resultPath);
    } else {
      // A cancel is recorded too: support sees what ended a transfer.
      if (recordErrors) settings::ReportError(outcome.failure.code, settings::errors::kTransferFailed);
      SetStatusText((outcome.kind == Kind::Cancelled ? words.cancelled : FailureText(outcome.failure, words)) +
                    u": " + targetPath);
      if (outcome.failure.reason == FailureReason::ChecksumMismatch && !outcome.resultPath.empty()) {
        SetDetailText(FillMarkers(words.digestKept, {outcome.resultPath}));
      }
      HideCancel();
    }
  } else {
    if (recordErrors && outcome.kind == Kind::Failed) {
      settings::ReportError(outcome.failure.code, outcome.stage == Stage::ConverterLaunch
                                                      ? settings::errors::kConverterLaunch
                                                      : settings::errors::kConverterFailed);
    }
    SetDetailText(std::u16string());
    SetBarPosition(100);
    if (outcome.kind == Kind::Done) {
      std::u16string detail;
      if (outcome.convertedSize) detail = words.convertedSize + u": " + SizeAmountText(*outcome.convertedSize);
      if (outcome.verified) detail += (detail.empty() ? u"" : u"; ") + VerifiedText(*outcome.verified, words);
      if (!detail.empty()) SetDetailText(detail);
      SetStatusText(words.done + u": " + outcome.resultPath);
      SetResultPath(outcome.resultPath);
    } else {
      if (outcome.kind == Kind::Cancelled) {
        SetStatusText(words.conversionCancelled + u": " + targetPath);
      } else if (outcome.stage == Stage::ConverterLaunch) {
        SetStatusText(words.launchFailed + u": " + targetPath);
      } else {
        SetStatusText(FailureText(outcome.failure, words) + u": " + targetPath);
      }
      if (!outcome.resultPath.empty()) {
        SetDetailText(words.originalKept + u": " + outcome.resultPath);
        SetResultPath(outcome.resultPath);
      }
    }
    HideCancel();
  }
  finishReported = true;
  NotifyFinished(outcome);
}

}  // namespace manager
