#include "transfer/Proxy.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/Text.h"
#include "transfer/AsciiText.h"

namespace transfer {

namespace {

std::optional<std::u16string> Value(const std::map<std::u16string, std::u16string>& section, const char16_t* key) {
  const auto it = section.find(key);
  if (it == section.end()) return std::nullopt;
  return platform::Trim(it->second);
}

bool HasControl(std::u16string_view text) {
  for (const char16_t c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A name or an address; an IPv6 address comes back in brackets, ready for a
// URL. Empty when the text could change what the URL says (its user, path,
// port) or is no address at all.
std::u16string HostOfText(std::u16string text) {
  if (text.size() >= 2 && text.front() == u'[' && text.back() == u']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 253 || HasControl(text)) return {};
  const bool ipv6 = text.find(u':') != std::u16string::npos;
  for (const char16_t c : text) {
    if (ipv6) {
      const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
      if (!hex && c != u':' && c != u'.') return {};
    } else if (c == u' ' || c == u'/' || c == u'\\' || c == u'@' || c == u'?' || c == u'#' || c == u'%' ||
               c == u'[' || c == u']') {
      return {};
    }
  }
  return ipv6 ? u"[" + text + u"]" : text;
}

std::uint16_t PortOfText(const std::u16string& text) {
  if (text.empty() || text.size() > 5) return 0;
  std::uint32_t port = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return 0;
    port = port * 10 + static_cast<std::uint32_t>(c - u'0');
  }
  return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

const char* SchemeOf(ProxySettings::Kind kind) {
  switch (kind) {
    case ProxySettings::Kind::Http: return "http://";
    case ProxySettings::Kind::Https: return "https://";
    // "h": the proxy resolves the name, as a browser's SOCKS proxy does.
    case ProxySettings::Kind::Socks5: return "socks5h://";
  }
  return "http://";
}

// What the environment lists as reached without a proxy, as libcurl reads it.
const char* EnvironmentNoProxy() {
  if (const char* list = std::getenv("no_proxy")) return list;
  return std::getenv("NO_PROXY");
}

bool Set(CURL* easy, CURLoption option, const char* value) { return curl_easy_setopt(easy, option, value) == CURLE_OK; }

bool NonEmptyVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The scheme libcurl is given for a scheme of the desktop's; empty for one
// it does not speak.
std::string CurlSchemeOf(const std::string& scheme) {
  if (scheme == "http" || scheme == "https") return scheme + "://";
  // The proxy resolves the names, as for the manual SOCKS proxy.
  if (scheme == "socks" || scheme == "socks5") return "socks5h://";
  if (scheme == "socks4") return "socks4a://";
  return {};
}

}  // namespace

ProxySettings ParseProxySettings(const std::map<std::u16string, std::u16string>& section) {
  ProxySettings proxy;
  if (const auto mode = Value(section, u"mode")) {
    const std::u16string word = LowerAscii(*mode);
    if (word == u"none") proxy.mode = ProxySettings::Mode::None;
    if (word == u"manual") proxy.mode = ProxySettings::Mode::Manual;
  }
  if (const auto type = Value(section, u"type")) {
    const std::u16string word = LowerAscii(*type);
    if (word == u"https") proxy.kind = ProxySettings::Kind::Https;
    if (word == u"socks5") proxy.kind = ProxySettings::Kind::Socks5;
  }
  if (const auto host = Value(section, u"host")) proxy.host = platform::ToUtf8(HostOfText(*host));
  if (const auto port = Value(section, u"port")) proxy.port = PortOfText(*port);
  if (const auto user = Value(section, u"user"); user && !HasControl(*user)) proxy.user = platform::ToUtf8(*user);
  return proxy;
}

std::string ManualProxyUrl(const ProxySettings& proxy) {
  const std::u16string host = HostOfText(platform::FromUtf8(proxy.host));
  if (host.empty() || proxy.port == 0) return {};
  return SchemeOf(proxy.kind) + platform::ToUtf8(host) + ":" + std::to_string(proxy.port);
}

bool EnvironmentNamesProxy() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (NonEmptyVariable(name)) return true;
  }
  return false;
}

std::string SystemProxyFromDesktop(const std::vector<std::string>& answers, std::string& user, std::string& password) {
  user.clear();
  password.clear();
  for (const std::string& answer : answers) {
    const std::size_t schemeEnd = answer.find("://");
    if (schemeEnd == std::string::npos) continue;
    std::string scheme = answer.substr(0, schemeEnd);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme == "direct") return {};
    const std::string curlScheme = CurlSchemeOf(scheme);
    if (curlScheme.empty()) continue;
    std::string_view authority = std::string_view(answer).substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find('/'));
    std::string_view account;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      account = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    // host:port, the host of an IPv6 address in brackets.
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || (authority.find(']') != std::string_view::npos && colon < authority.find(']'))) {
      continue;
    }
    const std::u16string host = HostOfText(platform::FromUtf8(std::string(authority.substr(0, colon))));
    const std::uint16_t port = PortOfText(platform::FromUtf8(std::string(authority.substr(colon + 1))));
    if (host.empty() || port == 0) continue;
    if (!account.empty()) {
      const std::size_t split = account.find(':');
      user = PercentDecoded(account.substr(0, split));
      if (split != std::string_view::npos) password = PercentDecoded(account.substr(split + 1));
    }
    return curlScheme + platform::ToUtf8(host) + ":" + std::to_string(port);
  }
  return {};
}

bool ApplyProxy(CURL* easy, const ProxySettings& proxy) {
  // Back to libcurl's defaults first: the environment decides.
  if (!Set(easy, CURLOPT_PROXY, nullptr) || !Set(easy, CURLOPT_NOPROXY, nullptr) ||
      !Set(easy, CURLOPT_PROXYUSERNAME, nullptr) || !Set(easy, CURLOPT_PROXYPASSWORD, nullptr)) {
    return false;
  }
  switch (proxy.mode) {
    case ProxySettings::Mode::None:
      // An empty proxy is libcurl's "none", stronger than any variable.
      return Set(easy, CURLOPT_PROXY, "");
    case ProxySettings::Mode::System:
      if (proxy.systemUrl.empty()) return true;
      // A proxy set here makes libcurl skip the variables that name one, but
      // the hosts the environment sends around a proxy stay around it.
      if (const char* list = EnvironmentNoProxy(); list && !Set(easy, CURLOPT_NOPROXY, list)) return false;
      if (!Set(easy, CURLOPT_PROXY, proxy.systemUrl.c_str())) return false;
      if (proxy.user.empty()) return true;
      return Set(easy, CURLOPT_PROXYUSERNAME, proxy.user.c_str()) &&
             Set(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    case ProxySettings::Mode::Manual: {
      const std::string url = ManualProxyUrl(proxy);
      if (url.empty()) return false;
      if (!Set(easy, CURLOPT_PROXY, url.c_str()) || !Set(easy, CURLOPT_NOPROXY, "")) return false;
      if (proxy.user.empty()) return true;
      return Set(easy, CURLOPT_PROXYUSERNAME, proxy.user.c_str()) &&
             Set(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }
  }
  return false;
}

}  // namespace transfer
