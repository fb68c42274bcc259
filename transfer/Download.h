// The transfer worker: one thread per download fetches its URL over HTTP
// into a file, runs the conversion when one was chosen, and reports events
// and one outcome to its owner.
//
// Calling sequence: the owner fills a new DownloadThreadParams and hands it
// to Download::Start (or runs Download::Run on a thread of its own). The
// worker owns the params from then on and deletes them. It talks to its owner
// only through DownloadEvents (see DownloadEvents.h for threads and lifetime).
//
// HTTP: libcurl's multi interface, driven by the worker thread alone. User
// agent "Vexaro"; the lines "Cookie: " and "Referer: " / "Referrer: " only for
// non-empty values, each cut at its first control character so a value
// cannot add header lines; redirects followed (at most 20); http and https
// only; no cookie engine; the proxy of TransferOptions::proxy (Proxy.h: none,
// the system's or the environment's, or the user's own); the system's
// certificates; the body arrives in chunks of at most 50,000 bytes
// per connection, each written and reported through DownloadEvents::OnAmount
// with the count of all bytes on disk.
//
// Files: the bytes go to an unfinished file beside the download's file
// (PartPathFor: "clip.flv.vxpart"; for a conversion the temporary file's,
// "vx_1A.flv.vxpart"), reserved to the server's size when it is known, and
// renamed onto the file only when complete (of exactly that size). Until then
// an existing file of that name stays as it was. After a failure or a Cancel
// the worker removes the unfinished file.
//
// Retry and resume: a transient failure (connection refused or reset, a body
// cut short, a stall, HTTP 408, 429, 500, 502, 503, 504) is tried again after
// 1, 2, 4 ... s (at most 60 s, or the server's Retry-After within that bound),
// up to the tries of TransferOptions; a try that brought new bytes starts the
// count again. Meanwhile the worker reports OnRetryWait, and
// OnPhase(Downloading) once the next try starts. The next try asks for the missing bytes only (Range, with If-Range:
// the first answer's strong ETag, else its Last-Modified) and appends only a
// 206 whose Content-Range starts there and agrees with the file's version; a
// 200, a 416 or another version starts the file over from zero, so it never
// mixes two versions. Without a validator the bytes cannot be continued and a
// new try starts from zero.
//
// Connections: when the first answer shows ranges work (a 206 to "Range:
// bytes=0-", or "Accept-Ranges: bytes" with a size), the file has a validator
// and is at least 4 MiB, it is split over up to TransferOptions::connections
// connections, each writing its piece at its offset. A connection that ends
// its piece takes a piece nobody has or splits the largest one left (no piece
// below 1 MiB). Each connection retries and continues on its own; one whose
// tries are spent while others still work drops out, as does one refused with
// a 4xx (servers limit connections so), and the download fails only with its
// last connection. After a start over the rest runs on one connection.
//
// Result codes of DownloadToFile, in the platform's status-code style:
//   0                          the whole body was received and written
//   kEAbort (0x80004004)       cancelled through the stop event
//   kDownloadFailed (1)        no HTTP session, the URL could not be opened,
//                              or the output file could not be created
//   0x80190000 + HTTP status   a final response outside 2xx (0x80190194: 404)
//   kErrDownloadFailure        the connection failed mid-body or the body was
//                              shorter than its Content-Length
//   kErrConnectionTimeout      no byte arrived for the stall time
//   kErrRedirectFailed         more than 20 redirects
//   kErrDiskFull / kErrWriteFault  reserving or writing the file failed
//   kErrChecksumMismatch       the complete file does not match the digest
// A failure that was retried reports the code of its last try.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "transfer/DownloadEvents.h"
#include "transfer/DownloadOrder.h"
#include "transfer/Outcome.h"
#include "transfer/ResumeState.h"
#include "transfer/StreamFetch.h"
#include "transfer/TransferOptions.h"

namespace transfer {

inline constexpr std::uint32_t kSOk = 0;
inline constexpr std::uint32_t kEAbort = 0x80004004u;  // E_ABORT
inline constexpr std::uint32_t kDownloadFailed = 1;
inline constexpr std::uint32_t kErrHttpStatusBase = 0x80190000u;     // HTTP_E_STATUS_*
inline constexpr std::uint32_t kErrDownloadFailure = 0x800C0008u;    // INET_E_DOWNLOAD_FAILURE
inline constexpr std::uint32_t kErrConnectionTimeout = 0x800C000Bu;  // INET_E_CONNECTION_TIMEOUT
inline constexpr std::uint32_t kErrRedirectFailed = 0x800C0014u;     // INET_E_REDIRECT_FAILED
inline constexpr std::uint32_t kErrDiskFull = 0x80070070u;           // ERROR_DISK_FULL
inline constexpr std::uint32_t kErrWriteFault = 0x8007001Du;         // ERROR_WRITE_FAULT
inline constexpr std::uint32_t kErrChecksumMismatch = 0x80091007u;  // CRYPT_E_HASH_VALUE

inline constexpr std::size_t kChunkSize = 50000;

// Lifetime: events must outlive the worker, including a conversion that runs
// to its end: the converter runs on whatever happens to the owner, and the
// worker reports until it ends. The owner keeps events until their
// workerDone is set.
struct DownloadThreadParams {
  DownloadEvents* events = nullptr;
  // The download. Its target is the user's file: the final result, written
  // at exactly that name. The worker follows no link there: a link met at the
  // name is an entry in the way (replaced itself with replaceTarget, else
  // stepped around to a numbered name). A caller whose user may save onto a
  // link of their own resolves it first, as the Save-As offer does
  // (platform::WrittenPath), so that the owner and its journal entry name the
  // file the bytes go to. A tempPath that is a folder (ending in '/') stands
  // for a conversion whose temporary file could not be named: the download
  // fails (kDownloadFailed) without fetching anything, rather than fetching
  // unconverted bytes into the target's name. Without replaceTarget the
  // result of a conversion never replaces a file; it takes a free numbered
  // name.
  DownloadOrder order;
  // The download's own extension (without '.'), under which the conversion
  // runner keeps the download when converting fails; may be empty.
  std::u16string nativeExtension;
  // 0 takes the value of loadOptions (called on the worker thread as it
  // starts, so a changed setting counts from the next download), else the
  // defaults; the proxy and the speed limits come from loadOptions whatever
  // these say. No byte for stallMs counts as a stall (kErrConnectionTimeout).
  std::function<TransferOptions()> loadOptions;
  std::uint32_t connections = 0;
  std::uint32_t tries = 0;
  std::uint32_t stallMs = 0;
  // An unfinished download to continue (its partPath must be the unfinished
  // file of the file this download goes to); empty for a fresh one. A
  // stream's state (with its `stream` progress) continues the stream
  // (StreamFetch.h); a stream pauses as a file does. For a conversion, a state whose transfer was over (the temporary file placed,
  // nothing unfinished) goes straight to the converter while that file is
  // still there at the size the state names: a program ended during a
  // conversion does not fetch the file again.
  std::optional<ResumeState> resume;
  // After a failed transfer the unfinished file (a stream's: its tracks'
  // files) stays with its last reported state for a new try, and the outcome
  // is retryable; its owner removes it (UnfinishedFiles) when it gives the
  // download up. Otherwise it goes at once.
  bool keepUnfinished = false;
};

class Download {
 public:
  // Thread procedure: downloads, reports, converts and ends with
  // OnFinished. Deletes params. Returns 1 on every way out.
  static std::uint32_t Run(DownloadThreadParams* params);

  // Runs Run on a new detached thread. False when no thread could be made;
  // params are then deleted and events are left as they were (never
  // finished, no worker to wait for).
  static bool Start(DownloadThreadParams* params);
};

// What one fetch needs besides its ResumeState.
struct FetchRequest {
  std::u16string url;
  std::u16string cookie;
  std::u16string referer;
  // The total reported with the amounts: the size from the command line, or
  // 0 for the server's.
  std::uint64_t size = 0;
  // An existing file at the target may be replaced (the user agreed, or named
  // it outright); otherwise the finished file takes a free numbered name
  // beside it (see PlaceFinishedFile), which OnTransferComplete names.
  bool replaceTarget = true;
  // The page's player's headers (see DownloadOrder).
  std::u16string origin{};
  std::u16string userAgent{};
  // Checked on the complete unfinished file before it takes its name (phase
  // Verifying). A mismatch fails with kErrChecksumMismatch and keeps the
  // file where it is, whole, for the user to decide.
  std::optional<ExpectedDigest> digest{};
};

// Fetches request.url into state.targetPath, continuing from what state says
// is on disk (a fresh state starts from nothing), with the retries and
// connections above. Reports every chunk, retry waits and the completion to
// events, and state changes through events.OnResumeState (never OnFinished).
// A stop signalled after the last chunk comes too late and is taken. On
// success the file is complete and the unfinished file gone; otherwise the
// unfinished file is left as state describes it: state.onDisk lists exactly
// the bytes written (bytes still in a connection's buffer are not), so a
// later Fetch from a copy of it continues correctly. DiscardUnfinished
// removes the file; a pause would stop the same way and keep it. Returns a
// code above.
// reason, when given, receives what a kDownloadFailed was (the server not
// found, the connection refused, the file not created ...).
std::uint32_t Fetch(DownloadEvents& events, const FetchRequest& request, ResumeState& state,
                    const TransferOptions& options, FailureReason* reason = nullptr);

// Removes the unfinished files of state (UnfinishedFiles), if any, and
// reports the state.
void DiscardUnfinished(DownloadEvents& events, ResumeState& state);

// Fetches url into filePath, or into the file a link of this user's there
// leads to (Fetch from a fresh state, then DiscardUnfinished on failure).
// size 0 shows the total from the server's answer (0 when it has none).
// Returns a code above.
std::uint32_t DownloadToFile(DownloadEvents& events, const std::u16string& url, const std::u16string& filePath,
                             std::uint64_t size, const std::u16string& cookie, const std::u16string& referer,
                             const TransferOptions& options);
// The same with the default options and the given stall time.
std::uint32_t DownloadToFile(DownloadEvents& events, const std::u16string& url, const std::u16string& filePath,
                             std::uint64_t size, const std::u16string& cookie, const std::u16string& referer,
                             std::uint32_t stallMs = kDefaultStallMs);

}  // namespace transfer
