// One connection's libcurl easy handle, set up as every request of a download
// is made (Download.h, "HTTP"), and the header lines its tries send. Private
// to transfer/: only the fetch engine (Fetch.cpp) uses it, and nothing here is
// part of the transfer's contract beyond what Download.h promises.
//
// Calling sequence: CurlReady() before the first handle; Open() once per
// connection; before each try SetLines(), after which Handle() goes into the
// engine's multi handle until the try ends. The request owns its handle and
// the header list the handle points to; both live as long as it does, so it
// must outlive the handle's time in the multi handle. Thread: the one that
// drives the multi handle.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transfer/Outcome.h"
#include "transfer/Proxy.h"
#include "transfer/ResumeState.h"

namespace transfer {

// Initialises libcurl once for the process; false when it cannot be.
bool CurlReady();

// The lines every request of a download carries: "Cookie: " and "Referer: " /
// "Referrer: ", and the page's player's "Origin: " and "User-Agent: " (in
// place of Vexaro's own), only for non-empty values, each value cut at its
// first control character so that it cannot add header lines of its own.
std::vector<std::string> BaseLines(const std::u16string& cookie, const std::u16string& referer,
                                   const std::u16string& origin = {}, const std::u16string& userAgent = {});

// The line of a first request that asks whether ranges work.
std::vector<std::string> ProbeLines();

// The lines asking for bytes [begin, end) of the version state names: a Range
// (open, "the rest", when the piece runs to the end of the file or end is
// kOpenEnd) and an If-Range with the strong ETag, else the Last-Modified date.
std::vector<std::string> RangeLines(std::uint64_t begin, std::uint64_t end, const ResumeState& state);

// Failures of the network on the way (tried again), as opposed to an address
// or a set-up that can never work.
bool IsTransientCurlCode(CURLcode code);
// What a connection that never opened tells the user.
FailureReason ReasonOfCurlCode(CURLcode code);

class CurlRequest {
 public:
  // libcurl's write and header callback: data, 1, length, owner.
  using Receiver = std::size_t (*)(char*, std::size_t, std::size_t, void*);

  // Makes the handle for url, reaching it as proxy says: its header lines go
  // to onHeader and its body to onBody, each with owner, which is also the
  // handle's CURLINFO_PRIVATE. False when libcurl refuses a handle or an
  // option, or the proxy cannot be used (Proxy.h).
  bool Open(const std::string& url, const ProxySettings& proxy, Receiver onHeader, Receiver onBody, void* owner);
  // The header lines of the next try: base, then lines. False when out of
  // memory; the handle then keeps the lines it had.
  bool SetLines(const std::vector<std::string>& base, const std::vector<std::string>& lines);
  CURL* Handle() const { return easy_.get(); }

 private:
  struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  std::unique_ptr<CURL, CurlDeleter> easy_;
  std::unique_ptr<curl_slist, HeaderListDeleter> headers_;
};

}  // namespace transfer
