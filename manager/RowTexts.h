// The words of a download's row, in one place: the table of keys and their
// English fallbacks, the texts composed from a worker's events and outcome,
// and TextRow, which turns those events into the texts a row shows.
//
// Words are looked up once, on the thread that makes the row, before its
// worker starts (LookupRowWords); the worker's thread then only composes from
// the copy, so it never reads the dictionary, which the launch sequence may
// destroy while a converter still runs. Without a dictionary each text is its
// key, as for a text the dictionary lacks (the reasons fall back to English).
//
// Qt-free: the manager's widget row and the store tool's console row both
// derive from TextRow, so their texts are the same code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transfer/DownloadEvents.h"
#include "transfer/Outcome.h"

namespace localisation {
class Dictionary;
}

namespace manager {

struct RowWords {
  std::u16string downloadFile = u"MANAGER_DOWNLOAD_FILE";
  std::u16string downloadFileTemp = u"MANAGER_DOWNLOAD_FILE_TEMP";
  std::u16string downloading = u"MANAGER_STATUS_DOWNLOADING";
  // A live stream being recorded.
  std::u16string recording = u"MANAGER_STATUS_RECORDING";
  // A continued download whose bytes the server cannot continue.
  std::u16string startingOver = u"MANAGER_STATUS_STARTING_OVER";
  // With %1 seconds, %2 the coming try, %3 the tries (see RetryText).
  std::u16string retrying = u"MANAGER_STATUS_RETRYING";
  std::u16string paused = u"MANAGER_STATUS_PAUSED";
  // A row waiting for its turn in the window's queue.
  std::u16string queued = u"MANAGER_STATUS_QUEUED";
  std::u16string cancelled = u"MANAGER_ERROR_DOWNLOAD_CANCELED";
  // The word between the two amounts; these two are English until looked up
  // (MANAGER_DOWNLOAD_PROGRESS_TEXT_OF, MANAGER_DOWNLOAD_COMPLETED).
  std::u16string of = u"of";
  std::u16string completed = u"Download completed";
  // A stream's media written (see MediaTimeText), English until looked up
  // too: %1 the time written, %2 the stream's duration, %3 the size
  // (MANAGER_MEDIA_TIME_OF); without a duration, %1 the time, %2 the size
  // (MANAGER_MEDIA_TIME_RECORDED).
  std::u16string mediaTimeOf = u"%1 of %2, %3";
  std::u16string mediaTimeRecorded = u"%1 recorded, %2";
  // A download with a digest: checked before it takes its name
  // (MANAGER_STATUS_VERIFYING); %1 the digest's name once it matched
  // (MANAGER_DIGEST_VERIFIED); %1 the file kept when it did not
  // (MANAGER_DIGEST_KEPT). English until looked up.
  std::u16string verifying = u"Checking the file";
  std::u16string verified = u"%1 verified";
  std::u16string digestKept = u"Kept for you to check: %1";
  std::u16string converting = u"MANAGER_STATUS_CONVERTING";
  std::u16string elapsed = u"MANAGER_CONVERSION_TIME_ELAPSED";
  std::u16string convertedSize = u"MANAGER_CONVERSION_CONVERTED_SIZE";
  std::u16string launchFailed = u"DOWNLOAD_FILE_STATUS_ERROR_LAUNCH";
  std::u16string done = u"MANAGER_STATUS_DONE";
  std::u16string conversionCancelled = u"MANAGER_ERROR_CONVERSION_CANCELED";
  std::u16string originalKept = u"MANAGER_ORIGINAL_KEPT";
  // A failure's reason, by transfer::FailureReason; English until looked up.
  std::u16string reasons[transfer::kFailureReasons];

  RowWords();
};

// The words from dictionary (none: the keys). The conversion's words only
// for a row that converts: a row that does not never shows them, and looking
// them up would only report keys the dictionary lacks.
RowWords LookupRowWords(localisation::Dictionary* dictionary, bool converting);

// "Error: %u (0x%8.8x)" of a failure code.
std::u16string ErrorCodeText(std::uint32_t code);

// The text before ": " and the path on a failed row. The code stays first as
// it always was (support reads it); the reason follows in the user's
// language:
//   "Error: 2149122452 (0x80190194), HTTP 404 Not Found"
//   "Error: 1 (0x00000001), converter failed (exit 1)"
//   "Error: 1 (0x00000001)" when there are no words for it.
std::u16string FailureText(const transfer::Failure& failure, const RowWords& words);

// The standard reason phrase of an HTTP status ("Not Found"); empty for a
// status without one.
const char* HttpReasonPhrase(std::uint32_t status);

// A Mb in every text of the program is 1,024,000 bytes.
inline constexpr std::uint64_t kBytesPerMb = 1024000;
inline constexpr std::uint64_t kBytesPerKb = 1024;

// The unit an amount is shown in, chosen by the amount: above kBytesPerMb Mb,
// above kBytesPerKb Kb, else bytes.
struct SizeUnit {
  std::uint64_t bytes;  // 1 for plain bytes
  const char* name;     // "Mb", "Kb", "bytes"
};
SizeUnit UnitFor(std::uint64_t amount);

// The detail line and the bar position of bytes of total (0: unknown).
std::u16string ProgressText(std::uint64_t bytes, std::uint64_t total, const std::u16string& ofText);
int ProgressPercent(std::uint64_t bytes, std::uint64_t total);

// An amount in the unit UnitFor chooses: "800 bytes", "1.5 Kb", "310.0 Mb".
std::u16string SizeAmountText(std::uint64_t size);

// Whole seconds as a clock: "12:40", or "1:02:03" when an hour or more;
// with `hours`, always with the hours ("0:59:59").
std::u16string MediaClockText(double seconds, bool hours);

// The detail line of a stream whose manifest gives durations: the time
// written of the stream's and the bytes on disk ("12:40 of 45:10, 310.0 Mb";
// both times with hours when the longer has them), or without a duration
// the time recorded ("12:40 recorded, 310.0 Mb").
std::u16string MediaTimeText(const transfer::MediaTime& time, std::uint64_t bytes, const RowWords& words);

// text with each %1, %2 ... (up to %9) replaced by values[0], values[1] ...,
// the markers found in the text as given (a value that reads "%2" stays).
// A marker without a value stays as it is.
std::u16string FillMarkers(const std::u16string& text, const std::vector<std::u16string>& values);

// "SHA-256 verified": the words' verified text with the digest's name; a text
// without %1 gets the name before it.
std::u16string VerifiedText(transfer::DigestKind kind, const RowWords& words);

// The status while a download waits for its next try: the dictionary's text
// with %1 the seconds left, %2 the number of the coming try and %3 the number
// of tries ("Retrying in %1 s (attempt %2 of %3)"). A text without %1 (a
// missing key stands for itself) gets the numbers after it, so they are
// never lost.
std::u16string RetryText(const std::u16string& text, std::uint32_t seconds, std::uint32_t attempt,
                         std::uint32_t tries);

// label + ": minutes:seconds" of the converter's elapsed seconds
// ("Elapsed: 1:05").
std::u16string ConversionElapsedText(const std::u16string& label, std::uint32_t seconds);

// The row's bar colour while converting, as 0x00BBGGRR.
inline constexpr std::uint32_t kConversionBarColour = 100u | (30u << 8) | (100u << 16);  // RGB(100, 30, 100)

// Turns a worker's events and outcome into a row's texts, bar and buttons,
// and records a failure in the error record. The view methods below are what
// a row implements; like the events they are called on the worker thread (see
// DownloadEvents.h for what that allows).
class TextRow : public transfer::DownloadEvents {
 public:
  virtual void SetStatusText(const std::u16string& text) = 0;
  virtual void SetDetailText(const std::u16string& text) = 0;
  // 0..100; never more (a count past its total shows full).
  virtual void SetBarPosition(int position) = 0;
  // Colour as 0x00BBGGRR.
  virtual void SetBarColour(std::uint32_t rgb) = 0;
  virtual void HideCancel() = 0;
  // Cancel again, for a stop that the worker honours after the transfer (a
  // running conversion).
  virtual void ShowCancel() {}
  // False once the row's progress bar is gone (row being destroyed): amounts
  // are no longer shown.
  virtual bool BarExists() const = 0;
  // The file that holds the result once the download (and its conversion)
  // succeeded; after a failed conversion, the download kept beside the target.
  virtual void SetResultPath(const std::u16string& path) { (void)path; }
  // The worker's outcome (not a pause); finishReported is set before. Its last
  // call but workerDone.
  virtual void NotifyFinished(const transfer::Outcome& outcome) = 0;
  // The worker stopped for a pause: nothing is finished, the unfinished file
  // and the last reported state are kept. Its last call but workerDone.
  virtual void NotifyPaused() {}
  // The download is a live stream's recording: a pause finishes it, so a
  // row offers "Stop recording" where it offers Pause.
  virtual void ShowLive() {}

  // DownloadEvents.
  void OnPhase(transfer::DownloadPhase phase) override;
  void OnAmount(std::uint64_t bytes, std::uint64_t total) override;
  // A stream's row shows its media time instead of the bytes from now on;
  // a live one says it records, and ShowLive() once.
  void OnMediaTime(const transfer::MediaTime& time) override;
  void OnRetryWait(std::uint32_t seconds, std::uint32_t attempt, std::uint32_t tries) override;
  void OnTransferComplete(std::uint64_t bytes, std::uint64_t total, const std::u16string& placedPath) override;
  void OnConversionStarted() override;
  void OnConversionProgress(std::uint32_t elapsedSeconds, int position) override;
  void OnFinished(const transfer::Outcome& outcome) override;

  // The words, set when the row is made, before its worker starts.
  RowWords words;
  // The target path the texts name. Set when the row is made and only read
  // afterwards, by both threads.
  std::u16string targetPath;
  // False for a run whose failures are not the program's to record (the
  // store tool's convert).
  bool recordErrors = true;
  // Set before NotifyFinished, cleared when a worker starts.
  std::atomic<bool> finishReported{false};

 private:
  // Only the worker thread touches these.
  std::u16string lastDetail_;
  std::optional<transfer::MediaTime> media_;
};

}  // namespace manager
