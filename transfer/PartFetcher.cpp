#include "transfer/PartFetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <limits>
#include <thread>

#include "transfer/CurlRequest.h"
#include "transfer/Download.h"
#include "transfer/HttpAnswer.h"
#include "transfer/RateLimit.h"
#include "transfer/Retry.h"

namespace transfer {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a poll sleeps while a part waits for the speed limit.
constexpr std::chrono::milliseconds kLimitPollInterval{10};

// A part in the fetcher: running on a connection, or waiting for its turn
// or its next try.
struct Part {
  explicit Part(RateShare* rate) : rate(rate), rateId(rate ? rate->Join() : 0) {}
  ~Part() {
    if (rate) rate->Leave(rateId);
  }
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

  // Its place in the speed limit, and whether it waits for it (libcurl holds
  // the chunk it refused and hands it again once it goes on). libcurl does
  // not count a paused transfer's time towards its stall time.
  RateShare* rate;
  std::uint64_t rateId;
  bool paused = false;
  PartRequest request;
  CurlRequest curl;
  HttpAnswer answer;
  std::string body;
  std::uint32_t failures = 0;
  Clock::time_point notBefore{};
  bool running = false;
  // The answer was looked at (at its first body byte).
  bool judged = false;
  // The answer was refused; the body callback ends the transfer.
  bool refused = false;
  // A 200 to a range brought the range; the rest of the file is not read.
  bool enough = false;
  // The body went past what the part may hold.
  bool overflow = false;
  // Where the body's bytes that are kept start and end (a 200 to a range).
  std::uint64_t skip = 0;
  std::uint64_t keep = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t seen = 0;
  // The fetcher's count of body bytes.
  std::uint64_t* received = nullptr;
};

bool IsExpiry(long status) { return status == 403 || status == 410; }

}  // namespace

struct PartFetcher::Impl {
  Impl(std::vector<std::string> lines, std::uint32_t connections, std::uint32_t tries, std::uint32_t stallMs,
       const ProxySettings& proxy, RateShare* rate)
      : baseLines(std::move(lines)), connections(connections), tries(tries), stallMs(stallMs), proxy(proxy),
        rate(rate) {}

  std::vector<std::string> baseLines;
  std::uint32_t connections;
  std::uint32_t tries;
  std::uint32_t stallMs;
  ProxySettings proxy;
  RateShare* rate;
  CURLM* multi = nullptr;
  std::deque<std::unique_ptr<Part>> parts;  // added, not given back
  std::uint64_t received = 0;

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* owner) {
    Part& p = *static_cast<Part*>(owner);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.substr(0, 5) == "HTTP/") {
      p.answer = HttpAnswer();
      return length;
    }
    if (line != "\r\n" && line != "\n") p.answer.Read(line, std::time(nullptr));
    return length;
  }

  // Decides, at the first body byte, whether the answer is the part asked
  // for; the status itself is judged when the transfer ends.
  static bool Judge(Part& p) {
    long status = 0;
    curl_easy_getinfo(p.curl.Handle(), CURLINFO_RESPONSE_CODE, &status);
    p.answer.status = status;
    if (status < 200 || status > 299) return false;
    if (!p.request.range) return true;
    const SegmentRange& r = *p.request.range;
    if (status == 206) {
      const auto& cr = p.answer.contentRange;
      // Exactly the bytes asked for, or it is another part of the file.
      if (!cr || cr->first != r.offset || cr->last - cr->first + 1 != r.length) return false;
      p.keep = r.length;
      return true;
    }
    // A server that ignores ranges sends the whole file: keep the range.
    p.skip = r.offset;
    p.keep = r.length;
    return true;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* owner) {
    Part& p = *static_cast<Part*>(owner);
    const std::size_t length = size * count;
    // Never a sleep here: the other parts would wait too.
    if (p.rate && !p.rate->Take(p.rateId, length)) {
      p.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!p.judged) {
      p.judged = true;
      if (!Judge(p)) {
        p.refused = true;
        return 0;
      }
      // The body's size is known from here: one allocation rather than a
      // string regrown (and copied) as a segment of megabytes arrives.
      std::uint64_t expected = p.keep;
      if (expected == std::numeric_limits<std::uint64_t>::max() && p.answer.contentLength) {
        expected = *p.answer.contentLength;
      }
      if (expected != std::numeric_limits<std::uint64_t>::max()) {
        p.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, p.request.maxBytes)));
      }
    }
    *p.received += length;
    const std::uint64_t start = p.seen;
    p.seen += length;
    const std::uint64_t end = p.keep == std::numeric_limits<std::uint64_t>::max() ? p.keep : p.skip + p.keep;
    if (p.answer.status == 206 && p.seen > end) {
      p.overflow = true;  // longer than the range it was promised for
      return 0;
    }
    const std::uint64_t from = std::max(start, p.skip);
    const std::uint64_t to = std::min(p.seen, end);
    if (from < to) {
      if (p.body.size() + (to - from) > p.request.maxBytes) {
        p.overflow = true;
        return 0;
      }
      p.body.append(data + (from - start), static_cast<std::size_t>(to - from));
    }
    if (p.seen >= end) {
      p.enough = true;
      return 0;
    }
    return length;
  }

  bool Launch(Part& p) {
    p.answer = HttpAnswer();
    p.body.clear();
    p.judged = p.refused = p.enough = p.overflow = p.paused = false;
    p.skip = 0;
    p.keep = std::numeric_limits<std::uint64_t>::max();
    p.seen = 0;
    std::vector<std::string> lines;
    if (p.request.range) {
      const SegmentRange& r = *p.request.range;
      lines.push_back("Range: bytes=" + std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length - 1));
    }
    if (!p.curl.Handle() && !p.curl.Open(p.request.url, proxy, &OnHeader, &OnBody, &p)) return false;
    CURL* h = p.curl.Handle();
    curl_easy_setopt(h, CURLOPT_URL, p.request.url.c_str());
    const long stallSeconds = std::max<long>(1, static_cast<long>((stallMs + 999) / 1000));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::uint32_t>(stallMs, 1000)));
    if (!p.curl.SetLines(baseLines, lines)) return false;
    if (curl_multi_add_handle(multi, h) != CURLM_OK) return false;
    p.running = true;
    return true;
  }

  // A try ended: the part's result, or nothing when it is to be tried again.
  std::optional<PartResult> Ended(Part& p, CURLcode code) {
    curl_multi_remove_handle(multi, p.curl.Handle());
    p.running = false;
    long status = p.answer.status;
    if (!status) curl_easy_getinfo(p.curl.Handle(), CURLINFO_RESPONSE_CODE, &status);
    PartResult result;
    result.id = p.request.id;
    bool transient = false;
    Failure failure;
    const bool whole = code == CURLE_OK || (code == CURLE_WRITE_ERROR && p.enough);
    if (whole && status >= 200 && status <= 299 && !p.refused && !p.overflow) {
      if (p.request.range && p.body.size() != p.request.range->length) {
        // A body that ended before the range did.
        failure = {kErrDownloadFailure, FailureReason::ConnectionLost, 0};
        transient = status == 206;
      } else {
        result.kind = PartResult::Kind::Fetched;
        result.body = std::move(p.body);
        if (const char* url = nullptr; curl_easy_getinfo(p.curl.Handle(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
          result.finalUrl = url;
        if (const char* type = nullptr; curl_easy_getinfo(p.curl.Handle(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
          result.contentType = type;
        return result;
      }
    } else if (p.overflow) {
      failure = {kErrDownloadFailure, FailureReason::ConnectionLost, 0};
    } else if (status != 0 && (status < 200 || status > 299) && (code == CURLE_OK || p.refused)) {
      if (IsExpiry(status)) {
        result.kind = PartResult::Kind::Expired;
        result.failure = {kErrHttpStatusBase + static_cast<std::uint32_t>(status), FailureReason::HttpStatus,
                          static_cast<std::uint32_t>(status)};
        return result;
      }
      failure = {kErrHttpStatusBase + static_cast<std::uint32_t>(status), FailureReason::HttpStatus,
                 static_cast<std::uint32_t>(status)};
      transient = IsTransientStatus(status);
    } else if (p.refused) {
      // A 2xx that is not the range asked for.
      failure = {kErrDownloadFailure, FailureReason::ConnectionLost, 0};
    } else if (code == CURLE_TOO_MANY_REDIRECTS) {
      failure = {kErrRedirectFailed, FailureReason::TooManyRedirects, 0};
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      failure = {kErrConnectionTimeout, FailureReason::TimedOut, 0};
      transient = true;
    } else {
      failure = {kDownloadFailed, ReasonOfCurlCode(code), 0};
      if (failure.reason == FailureReason::ConnectionLost) failure.code = kErrDownloadFailure;
      transient = IsTransientCurlCode(code);
    }
    ++p.failures;
    if (transient && p.failures < tries) {
      p.notBefore = Clock::now() + RetryPause(p.failures, p.answer.retryAfter);
      return std::nullopt;
    }
    result.kind = PartResult::Kind::Failed;
    result.failure = failure;
    return result;
  }
};

PartFetcher::PartFetcher(std::vector<std::string> baseLines, std::uint32_t connections, std::uint32_t tries,
                         std::uint32_t stallMs, const ProxySettings& proxy, RateShare* rate)
    : impl_(std::make_unique<Impl>(std::move(baseLines), std::max<std::uint32_t>(connections, 1),
                                   std::max<std::uint32_t>(tries, 1), std::max<std::uint32_t>(stallMs, 1000), proxy,
                                   rate)) {
  if (CurlReady()) impl_->multi = curl_multi_init();
}

PartFetcher::~PartFetcher() {
  for (const auto& p : impl_->parts) {
    if (p->running) curl_multi_remove_handle(impl_->multi, p->curl.Handle());
  }
  impl_->parts.clear();
  if (impl_->multi) curl_multi_cleanup(impl_->multi);
}

bool PartFetcher::Ready() const { return impl_->multi != nullptr; }

std::size_t PartFetcher::Free() const {
  return impl_->parts.size() >= impl_->connections ? 0 : impl_->connections - impl_->parts.size();
}

std::size_t PartFetcher::Pending() const { return impl_->parts.size(); }

void PartFetcher::Add(PartRequest request) {
  auto part = std::make_unique<Part>(impl_->rate);
  part->request = std::move(request);
  part->received = &impl_->received;
  impl_->parts.push_back(std::move(part));
}

std::uint64_t PartFetcher::BytesReceived() const { return impl_->received; }

std::optional<PartFetcher::RetryWait> PartFetcher::AllWaiting() const {
  const auto now = Clock::now();
  std::optional<RetryWait> wait;
  for (const auto& p : impl_->parts) {
    if (p->running || p->notBefore <= now) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(p->notBefore - now + std::chrono::milliseconds(999));
    const auto seconds = static_cast<std::uint32_t>(left.count());
    if (!wait || seconds < wait->seconds) wait = RetryWait{seconds, p->failures + 1, impl_->tries};
  }
  return wait;
}

std::vector<PartResult> PartFetcher::Poll(std::chrono::milliseconds wait) {
  Impl& m = *impl_;
  std::vector<PartResult> ended;
  const auto now = Clock::now();
  for (auto& p : m.parts) {
    if (p->running || p->notBefore > now) continue;
    if (!m.multi || !m.Launch(*p)) {
      PartResult failed;
      failed.id = p->request.id;
      failed.failure = {kDownloadFailed, FailureReason::Unknown, 0};
      ended.push_back(std::move(failed));
      p.reset();
    }
  }
  std::erase_if(m.parts, [](const auto& p) { return !p; });
  if (!ended.empty() || !m.multi) return ended;

  bool held = false;
  for (auto& p : m.parts) {
    if (!p->running || !p->paused) continue;
    if (!m.rate->Ready(p->rateId)) {
      held = true;
      continue;
    }
    p->paused = false;
    curl_easy_pause(p->curl.Handle(), CURLPAUSE_CONT);
  }
  if (held) wait = std::min(wait, kLimitPollInterval);
  const auto launched = std::count_if(m.parts.begin(), m.parts.end(), [](const auto& p) { return p->running; });
  int running = 0;
  curl_multi_perform(m.multi, &running);
  if (launched == 0) {
    // Every part waits for its next try.
    if (!m.parts.empty()) std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(100)));
  } else if (running >= launched) {
    curl_multi_poll(m.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    curl_multi_perform(m.multi, &running);
  }
  // Otherwise a transfer has just ended and is handed back at once: any
  // wait here would leave its connection idle for that long.
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(m.multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    Part* part = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &part);
    const CURLcode code = message->data.result;
    if (std::optional<PartResult> result = m.Ended(*part, code)) {
      ended.push_back(std::move(*result));
      std::erase_if(m.parts, [part](const auto& p) { return p.get() == part; });
    }
  }
  return ended;
}

std::optional<PartResult> FetchPart(const std::vector<std::string>& baseLines, const PartRequest& request,
                                    std::uint32_t tries, std::uint32_t stallMs, const ProxySettings& proxy,
                                    const std::function<bool()>& stopped) {
  PartFetcher fetcher(baseLines, 1, tries, stallMs, proxy);
  fetcher.Add(request);
  for (;;) {
    if (stopped()) return std::nullopt;
    std::vector<PartResult> ended = fetcher.Poll(std::chrono::milliseconds(100));
    if (!ended.empty()) return std::move(ended.front());
  }
}

}  // namespace transfer
