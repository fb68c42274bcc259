// Fetches the small parts of a stream (its manifests, keys and segments) over
// up to N connections at once, each part whole into memory, every request with
// the download's header lines (cookie, referer) and as Download.h describes
// its HTTP (libcurl, http and https only, redirects, the proxy it is given).
//
// Calling sequence (one thread, the worker's): Add() a part while Free() > 0;
// Poll() runs the transfers for a while and gives back the parts that ended,
// each exactly once. A part that fails on the way (a cut body, a refused
// connection, a stall, 408/429/5xx) is tried again by the fetcher itself after
// RetryPause, up to `tries` tries, and only its last failure comes back.
// Destroying the fetcher abandons what runs.
//
// Bounds: a part's body is kept only up to its maxBytes (a bigger one fails);
// a part with a byte range takes a 206 for exactly that range, or a 200 whose
// body holds the range (the rest is dropped), and nothing else: a body longer
// than the range it was promised for is a failure, never cut to fit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transfer/Outcome.h"
#include "transfer/Proxy.h"
#include "transfer/StreamTracks.h"

namespace transfer {

struct PartRequest {
  std::uint64_t id = 0;  // the caller's, given back with the result
  std::string url;
  std::optional<SegmentRange> range;
  std::size_t maxBytes = 0;
};

struct PartResult {
  enum class Kind {
    Fetched,
    Expired,  // 403 or 410: a signed address that ran out
    Failed,
  };
  std::uint64_t id = 0;
  Kind kind = Kind::Failed;
  std::string body;
  // The address the body came from after redirects (a manifest's base).
  std::string finalUrl;
  std::string contentType;
  // Failed: what the last try was (code and reason as a file's transfer
  // would report them).
  Failure failure;
};

class RateShare;

class PartFetcher {
 public:
  // connections and tries are taken as at least 1; stallMs: no byte for
  // this long fails the try (time held back by the speed limit aside);
  // proxy: how every part's request reaches its server (Proxy.h).
  // rate: the download's part in the speed limits (RateLimit.h), null for
  // none; it outlives the fetcher, and each pending part is one of its
  // connections.
  PartFetcher(std::vector<std::string> baseLines, std::uint32_t connections, std::uint32_t tries,
              std::uint32_t stallMs, const ProxySettings& proxy, RateShare* rate = nullptr);
  ~PartFetcher();
  PartFetcher(const PartFetcher&) = delete;
  PartFetcher& operator=(const PartFetcher&) = delete;

  // libcurl set up; nothing can be fetched otherwise.
  bool Ready() const;
  // Connections that can take a part now.
  std::size_t Free() const;
  // Parts added and not yet given back.
  std::size_t Pending() const;
  void Add(PartRequest request);
  // Runs the transfers for at most `wait` (less once a part ended).
  std::vector<PartResult> Poll(std::chrono::milliseconds wait);
  // Body bytes received so far over all parts and tries.
  std::uint64_t BytesReceived() const;
  // When every pending part waits for its next try: the seconds until the
  // first of them and its try number.
  struct RetryWait {
    std::uint32_t seconds = 0;
    std::uint32_t attempt = 0;
    std::uint32_t tries = 0;
  };
  std::optional<RetryWait> AllWaiting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fetches one part on its own (a manifest, a key), asking `stopped` about
// every tenth of a second; empty when it said yes.
std::optional<PartResult> FetchPart(const std::vector<std::string>& baseLines, const PartRequest& request,
                                    std::uint32_t tries, std::uint32_t stallMs, const ProxySettings& proxy,
                                    const std::function<bool()>& stopped);

}  // namespace transfer
