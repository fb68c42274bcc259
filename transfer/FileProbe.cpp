/*
 * Probes an http or https address for a file's type, size, final address and a safe file name,
 * without fetching the file. ProbeFile first sends HEAD. If that gets nothing, a 2xx with no
 * Content-Type, or a 403/405/501, it retries as a GET asking for only the first byte. Each pass
 * fills a Request through curl callbacks: OnHeader keeps the last answer's header lines, and
 * OnBody stops the transfer at the first body byte. Perform drives the request while checking the
 * stop callback, and Found turns the collected headers into a ProbedFile whose name comes from
 * Content-Disposition or else from the URL, passed through SafeFileName.
 */
#include "transfer/FileProbe.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/Text.h"
#include "transfer/AsciiText.h"
#include "transfer/CurlRequest.h"
#include "transfer/Download.h"
#include "transfer/HttpAnswer.h"

namespace transfer {

namespace {

// The longest media type kept. A Content-Type header may be four times this, since parameters
// follow the type.
constexpr std::size_t kMaxTypeBytes = 255;
// An extension longer than this is no extension worth keeping whole when a
// long name is cut.
constexpr std::size_t kMaxKeptExtensionBytes = 32;

// Trailing CR and LF are trimmed as well, because curl hands over header lines with their line
// ending.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// RFC 9110's tchar.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Each byte of 0x80 or above becomes two UTF-8 bytes, for example 0xE9 becomes 0xC3 0xA9. Twice
// the input size is therefore the most the output can need.
std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// RFC 8187's ext-value: charset'language'percent-encoded.
std::optional<std::string> ExtValue(std::string_view value) {
  // The language between the two quotes is ignored. Any charset other than UTF-8 or ISO-8859-1
  // yields nothing, so the caller falls back to the plain filename.
  const std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view charset = TrimBlanks(value.substr(0, first));
  const std::string decoded = PercentDecoded(value.substr(second + 1));
  if (EqualsIgnoringCase(charset, "utf-8")) return decoded;
  if (EqualsIgnoringCase(charset, "iso-8859-1")) return Latin1ToUtf8(decoded);
  return std::nullopt;
}

// Invisible marks that turn the text around them (a name that shows as
// "photo_gpj.exe" ending in ".jpg"), and the byte-order mark.
bool IsHiddenMark(char16_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF;
}

// A high surrogate stands for its whole pair's 4 bytes, so the low half adds nothing. For example,
// D83D DE00 counts 4 + 0.
std::size_t Utf8Bytes(char16_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c >= 0xD800 && c <= 0xDBFF) return 4;  // with its low half, counted as 0
  if (c >= 0xDC00 && c <= 0xDFFF) return 0;
  return 3;
}

std::size_t Utf8Bytes(std::u16string_view text) {
  std::size_t bytes = 0;
  for (const char16_t c : text) bytes += Utf8Bytes(c);
  return bytes;
}

// The longest start of text that fits in maxBytes of UTF-8, never half a
// surrogate pair.
std::u16string CutTo(std::u16string_view text, std::size_t maxBytes) {
  std::size_t bytes = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    // A high surrogate with a unit after it advances by two, so a pair is kept or dropped as one.
    // A lone high surrogate at the end still counts 4 bytes.
    const std::size_t units = (text[end] >= 0xD800 && text[end] <= 0xDBFF && end + 1 < text.size()) ? 2 : 1;
    const std::size_t size = Utf8Bytes(text[end]);
    if (bytes + size > maxBytes) break;
    bytes += size;
    end += units;
  }
  return std::u16string(text.substr(0, end));
}

// One request of the probe and what its answers' header lines said; the
// lines of a redirect's or a 1xx's answer are forgotten at the next status
// line, their bytes are not.
struct Request {
  // The easy handle for this request, also read back by Found and ProbeFile for the effective URL
  // and status.
  CurlRequest curl;
  HttpAnswer answer;
  std::string contentType;
  std::string disposition;
  // Counts every header byte of every answer on this request, redirects and 1xx answers included,
  // against kMaxProbeHeaderBytes.
  std::size_t headerBytes = 0;
  bool headerOverflow = false;
  bool gotBody = false;

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* owner) {
    Request& r = *static_cast<Request*>(owner);
    const std::size_t length = size * count;
    r.headerBytes += length;
    if (r.headerBytes > kMaxProbeHeaderBytes) {
      r.headerOverflow = true;
      // Returning less than length makes curl abort the transfer. ProbeFile checks headerOverflow
      // before the curl code, so this reads as a lost connection.
      return 0;
    }
    const std::string_view line(data, length);
    // Each status line starts a new answer, so fields from a redirect never leak into the final
    // one.
    if (line.substr(0, 5) == "HTTP/") {
      r.answer = HttpAnswer();
      r.contentType.clear();
      r.disposition.clear();
      return length;
    }
    r.answer.Read(line, std::time(nullptr));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string_view name = TrimBlanks(line.substr(0, colon));
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (EqualsIgnoringCase(name, "content-type")) {
      // An over-long value is stored empty and so counts as absent. For Content-Type this sends a
      // HEAD on to the GET pass.
      r.contentType = value.size() <= kMaxTypeBytes * 4 ? std::string(value) : std::string();
    } else if (EqualsIgnoringCase(name, "content-disposition")) {
      r.disposition = value.size() <= kMaxDispositionBytes ? std::string(value) : std::string();
    }
    return length;
  }

  // The first byte of a body is enough: only the head was wanted.
  static std::size_t OnBody(char*, std::size_t, std::size_t, void* owner) {
    static_cast<Request*>(owner)->gotBody = true;
    // Returning 0 makes curl stop with CURLE_WRITE_ERROR, which ProbeFile accepts only when
    // gotBody is set.
    return 0;
  }
};

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs the request to its end; empty when `stopped` said yes first.
std::optional<CURLcode> Perform(Request& request, const std::function<bool()>& stopped) {
  // A multi handle lets the loop check stopped between polls, at most about 100 ms apart.
  const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_FAILED_INIT;
  CURL* easy = request.curl.Handle();
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  std::optional<CURLcode> code;
  for (;;) {
    if (stopped()) break;
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    if (running == 0) {
      // Stays CURLE_FAILED_INIT if curl reports no DONE message for this handle.
      code = CURLE_FAILED_INIT;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) code = message->data.result;
      }
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  // The easy handle is taken back out before the multi handle is cleaned up, and request.curl
  // keeps it for later getinfo calls.
  curl_multi_remove_handle(multi.get(), easy);
  return code;
}

Failure FailureOfCurl(CURLcode code) {
  // Redirect and timeout failures get their own codes. The rest follow ReasonOfCurlCode, with a
  // lost connection marked kErrDownloadFailure.
  if (code == CURLE_TOO_MANY_REDIRECTS) return {kErrRedirectFailed, FailureReason::TooManyRedirects, 0};
  if (code == CURLE_OPERATION_TIMEDOUT) return {kErrConnectionTimeout, FailureReason::TimedOut, 0};
  Failure failure{kDownloadFailed, ReasonOfCurlCode(code), 0};
  if (failure.reason == FailureReason::ConnectionLost) failure.code = kErrDownloadFailure;
  return failure;
}

Failure FailureOfStatus(long status) {
  // For example, a 404 becomes code kErrHttpStatusBase + 404, with 404 kept as the failure's
  // value.
  const auto value = static_cast<std::uint32_t>(status);
  return {kErrHttpStatusBase + value, FailureReason::HttpStatus, value};
}

ProbedFile Failed(Failure failure) {
  ProbedFile probed;
  probed.kind = ProbedFile::Kind::Failed;
  probed.failure = failure;
  return probed;
}

bool IsWebAddress(std::u16string_view url) {
  const std::u16string lower = LowerAscii(std::u16string(url.substr(0, 8)));
  return lower.starts_with(u"http://") || lower.starts_with(u"https://");
}

// A server that will not answer HEAD as it answers GET.
bool RefusesHead(long status) { return status == 403 || status == 405 || status == 501; }

ProbedFile Found(Request& request, long status) {
  ProbedFile probed;
  probed.kind = ProbedFile::Kind::Found;
  probed.mimeType = MimeTypeOf(request.contentType);
  // A 206 answers the one-byte range, so its Content-Length is 1. The total comes from
  // Content-Range instead: "bytes 0-0/5000" gives 5000.
  if (status == 206) {
    // The first byte's answer: its range's total is the file's size.
    if (request.answer.contentRange && request.answer.contentRange->total) {
      probed.size = *request.answer.contentRange->total;
    }
  } else if (status != 416 && request.answer.contentLength) {
    probed.size = *request.answer.contentLength;
  }
  std::string finalUrl;
  // The effective URL is the address after redirects, so a name taken from the URL reflects where
  // the file really is.
  if (const char* url = nullptr; curl_easy_getinfo(request.curl.Handle(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
    finalUrl = url;
  }
  probed.finalUrl = platform::FromUtf8(finalUrl);
  std::optional<std::string> name = FileNameOfDisposition(request.disposition);
  if (!name) name = FileNameOfUrl(finalUrl);
  probed.fileName = SafeFileName(name.value_or(std::string()));
  return probed;
}

}  // namespace

// Reads the filename from a Content-Disposition value, preferring filename* over filename in
// whatever order they appear. For example, attachment; filename="a.txt";
// filename*=UTF-8''b%20c.txt gives "b c.txt". Returns nothing when neither yields a non-empty
// name.
std::optional<std::string> FileNameOfDisposition(std::string_view value) {
  std::optional<std::string> plain;
  std::optional<std::string> extended;
  std::size_t i = 0;
  const auto skipBlanks = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  const auto skipPast = [&](char c) {
    while (i < value.size() && value[i] != c) ++i;
    if (i < value.size()) ++i;
  };
  // The disposition type, unless the value starts with a parameter.
  skipBlanks();
  std::size_t start = i;
  while (i < value.size() && IsTokenChar(value[i])) ++i;
  skipBlanks();
  // A first token followed by '=' is a parameter, not a type, so scanning restarts at it.
  if (i < value.size() && value[i] == '=') {
    i = start;
  } else {
    skipPast(';');
  }
  while (i < value.size()) {
    skipBlanks();
    if (i < value.size() && value[i] == ';') {
      ++i;
      continue;
    }
    start = i;
    while (i < value.size() && IsTokenChar(value[i])) ++i;
    const std::string_view name = value.substr(start, i - start);
    skipBlanks();
    // A parameter with no name or no '=' is skipped up to the next semicolon.
    if (name.empty() || i >= value.size() || value[i] != '=') {
      skipPast(';');
      continue;
    }
    ++i;
    skipBlanks();
    std::string parameter;
    if (i < value.size() && value[i] == '"') {
      // A quoted string; one that never closes runs to the end.
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // A backslash keeps the next character literally, so "a\"b" yields a"b.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        parameter += value[i];
      }
      skipPast(';');
    } else {
      start = i;
      while (i < value.size() && value[i] != ';') ++i;
      parameter = std::string(TrimBlanks(value.substr(start, i - start)));
    }
    // The first of a parameter counts; a repeated one is ignored.
    if (EqualsIgnoringCase(name, "filename*")) {
      if (!extended) {
        extended = ExtValue(parameter);
        // An empty decoding is dropped like an undecodable one, leaving a later filename* free to
        // be used.
        if (extended && extended->empty()) extended.reset();
      }
    } else if (EqualsIgnoringCase(name, "filename")) {
      if (!plain && !parameter.empty()) plain = std::move(parameter);
    }
  }
  return extended ? extended : plain;
}

std::optional<std::string> FileNameOfUrl(std::string_view url) {
  // The fragment and query are cut first, so "/f.zip?x=/y" still names f.zip.
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t path = url.find('/', scheme + 3);
  if (path == std::string_view::npos) return std::nullopt;
  const std::string_view segment = url.substr(url.rfind('/') + 1);
  if (segment.empty()) return std::nullopt;
  std::string name = PercentDecoded(segment);
  if (name.empty()) return std::nullopt;
  return name;
}

std::u16string SafeFileName(std::string_view bytes) {
  std::u16string kept;
  for (const char16_t c : platform::FromUtf8(bytes)) {
    // A slash or backslash becomes '_', so a name cannot reach into another folder. C0 controls,
    // DEL, C1 controls and hidden marks are dropped.
    if (c == u'/' || c == u'\\') {
      kept += u'_';
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || IsHiddenMark(c)) {
      continue;
    } else {
      kept += c;
    }
  }
  std::size_t begin = 0;
  while (begin < kept.size() && (kept[begin] == u'.' || platform::IsSpace(kept[begin]))) ++begin;
  std::size_t end = kept.size();
  while (end > begin && platform::IsSpace(kept[end - 1])) --end;
  const std::u16string_view name(kept.data() + begin, end - begin);
  if (name.empty()) return u"download";
  if (Utf8Bytes(name) <= kMaxFileNameBytes) return std::u16string(name);
  // When cutting, an extension of at most 32 bytes is kept whole and only the stem is shortened.
  // With ".pdf", for example, the stem gets kMaxFileNameBytes - 4 bytes. A leading dot (dot == 0)
  // is not treated as an extension.
  const std::size_t dot = name.rfind(u'.');
  if (dot != std::u16string_view::npos && dot > 0) {
    const std::u16string_view extension = name.substr(dot);
    const std::size_t extensionBytes = Utf8Bytes(extension);
    if (extensionBytes <= kMaxKeptExtensionBytes) {
      return CutTo(name.substr(0, dot), kMaxFileNameBytes - extensionBytes) + std::u16string(extension);
    }
  }
  return CutTo(name, kMaxFileNameBytes);
}

// Keeps only a valid type/subtype made of token characters, lowered. For example, "Text/HTML;
// charset=utf-8" gives "text/html", while "text/" or "/html" gives empty.
std::u16string MimeTypeOf(std::string_view contentType) {
  const std::string_view type = TrimBlanks(contentType.substr(0, contentType.find(';')));
  if (type.empty() || type.size() > kMaxTypeBytes) return {};
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return {};
  std::u16string lower;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (i != slash && !IsTokenChar(type[i])) return {};
    lower += static_cast<char16_t>(LowerAscii(type[i]));
  }
  return lower;
}

ProbedFile ProbeFile(const std::u16string& url, const std::u16string& cookie, const std::u16string& referer,
                     const TransferOptions& options, const std::function<bool()>& stopped) {
  if (!IsWebAddress(url)) return Failed({kDownloadFailed, FailureReason::BadAddress, 0});
  if (!CurlReady()) return Failed({kDownloadFailed, FailureReason::Unknown, 0});
  const std::string address = platform::ToUtf8(url);
  const std::vector<std::string> base = BaseLines(cookie, referer);
  // The stall time is raised to at least 1000 ms, so a tiny setting cannot fail every probe at
  // once.
  const long limitMs = static_cast<long>(std::max<std::uint32_t>(options.stallMs, 1000));

  // The HEAD pass either finishes the probe or continues to the GET pass.
  for (const bool head : {true, false}) {
    Request request;
    if (!request.curl.Open(address, options.proxy, &Request::OnHeader, &Request::OnBody, &request)) {
      return Failed({kDownloadFailed, FailureReason::Unknown, 0});
    }
    CURL* h = request.curl.Handle();
    curl_easy_setopt(h, CURLOPT_NOBODY, head ? 1L : 0L);
    // A probe waits for a head, never for a file: the stall time bounds the
    // whole request, a head trickled in byte by byte included.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMs);
    // The GET pass asks for one byte, and OnBody stops it as soon as that byte arrives.
    const std::vector<std::string> lines = head ? std::vector<std::string>{} : std::vector<std::string>{"Range: bytes=0-0"};
    if (!request.curl.SetLines(base, lines)) return Failed({kDownloadFailed, FailureReason::Unknown, 0});

    const std::optional<CURLcode> code = Perform(request, stopped);
    // A stopped probe returns a default ProbedFile, not a failure.
    if (!code) return ProbedFile{};
    // Checked before the curl code, since an overflow surfaces as a write error from the header
    // callback.
    if (request.headerOverflow) return Failed({kErrDownloadFailure, FailureReason::ConnectionLost, 0});
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (head) {
      // A server that closes on HEAD without answering gets a GET instead.
      if (*code == CURLE_GOT_NOTHING) continue;
      if (*code != CURLE_OK) return Failed(FailureOfCurl(*code));
      if (status >= 200 && status <= 299) {
        if (request.contentType.empty()) continue;
        return Found(request, status);
      }
      if (RefusesHead(status)) continue;
      return Failed(FailureOfStatus(status));
    }
    // A write error after a body byte is the probe's own stop in OnBody, so the head arrived
    // whole.
    const bool whole = *code == CURLE_OK || (*code == CURLE_WRITE_ERROR && request.gotBody);
    if (!whole) return Failed(FailureOfCurl(*code));
    // 416 to the first byte: a file with no bytes at all.
    if ((status >= 200 && status <= 299) || status == 416) return Found(request, status);
    return Failed(FailureOfStatus(status));
  }
  return Failed({kDownloadFailed, FailureReason::Unknown, 0});
}

}  // namespace transfer
