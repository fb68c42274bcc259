#include "transfer/CurlRequest.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "platform/Text.h"
#include "transfer/Download.h"
#include "transfer/PiecePlanner.h"

namespace transfer {

namespace {

constexpr long kMaxRedirects = 20;

// A control character would end the header line early and let the page's
// value add lines of its own, so the value ends before the first one.
std::string HeaderValue(const std::u16string& value) {
  const auto end = std::find_if(value.begin(), value.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; });
  return platform::ToUtf8(std::u16string_view(value.data(), static_cast<std::size_t>(end - value.begin())));
}

}  // namespace

bool CurlReady() {
  static std::once_flag once;
  static CURLcode result = CURLE_FAILED_INIT;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result == CURLE_OK;
}

std::vector<std::string> BaseLines(const std::u16string& cookie, const std::u16string& referer,
                                   const std::u16string& origin, const std::u16string& userAgent) {
  std::vector<std::string> lines;
  if (const std::string value = HeaderValue(origin); !value.empty()) lines.push_back("Origin: " + value);
  // libcurl sends a line given here instead of its own User-Agent.
  if (const std::string value = HeaderValue(userAgent); !value.empty()) lines.push_back("User-Agent: " + value);
  if (const std::string value = HeaderValue(cookie); !value.empty()) lines.push_back("Cookie: " + value);
  if (const std::string value = HeaderValue(referer); !value.empty()) {
    lines.push_back("Referer: " + value);
    lines.push_back("Referrer: " + value);
  }
  return lines;
}

std::vector<std::string> ProbeLines() { return {"Range: bytes=0-"}; }

std::vector<std::string> RangeLines(std::uint64_t begin, std::uint64_t end, const ResumeState& state) {
  std::string range = "Range: bytes=" + std::to_string(begin) + "-";
  // A piece that runs to the end of the file asks for "the rest": also what
  // a server whose file grew would send of the same version.
  if (end != kOpenEnd && !(state.size && end >= *state.size)) range += std::to_string(end - 1);
  return {range, "If-Range: " + (!state.etag.empty() ? state.etag : state.lastModified)};
}

bool IsTransientCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

FailureReason ReasonOfCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return FailureReason::ServerNotFound;
    case CURLE_COULDNT_CONNECT:
      return FailureReason::ConnectionRefused;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return FailureReason::ConnectionLost;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureReason::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return FailureReason::SecureConnection;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return FailureReason::BadAddress;
    default:
      return FailureReason::Unknown;
  }
}

bool CurlRequest::Open(const std::string& url, const ProxySettings& proxy, Receiver onHeader, Receiver onBody,
                       void* owner) {
  easy_.reset(curl_easy_init());
  CURL* h = easy_.get();
  // No cookie file is named, so libcurl's cookie engine stays off;
  // certificates come from the system.
  return h && ApplyProxy(h, proxy) && curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_USERAGENT, "Vexaro") == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkSize)) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_WRITEDATA, owner) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_HEADERDATA, owner) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_PRIVATE, owner) == CURLE_OK;
}

bool CurlRequest::SetLines(const std::vector<std::string>& base, const std::vector<std::string>& lines) {
  std::unique_ptr<curl_slist, HeaderListDeleter> list;
  for (const auto* group : {&base, &lines}) {
    for (const std::string& line : *group) {
      curl_slist* grown = curl_slist_append(list.get(), line.c_str());
      if (!grown) return false;
      list.release();
      list.reset(grown);
    }
  }
  // The handle lets go of the old list before it is freed.
  curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, list.get());
  headers_ = std::move(list);
  return true;
}

}  // namespace transfer
