// How every request of the engine reaches the network: straight, through the
// proxy the desktop names, or through one the user entered. Stored in
// settings.ini, section [Proxy] (the password never: it lives in the
// desktop's secret store under the key "proxy", see platform/SecretStore.h):
//   mode  none | system | manual        default system
//   type  http | https | socks5         default http (manual only)
//   host  a name, an IPv4 address, or an IPv6 one (bare or in brackets)
//   port  1..65535
//   user  the proxy account's name; empty: no account
// Values compare without regard to ASCII case and blanks around them. A value
// that is absent or unreadable takes its default; a host holding characters
// an address cannot hold ('/', '@', blanks, ...) is no host.
//
// A manual proxy without a usable host or port is NOT taken as "system" or
// "none": every request then fails before it is sent (ApplyProxy refuses; a
// download ends with kDownloadFailed and no reason of its own, a stream's
// part likewise), so a download never goes around a proxy the user asked
// for. The settings window is expected to keep such values from being saved
// (ManualProxyUrl tells whether they can be used).
//
// Modes on the wire:
//   None    no proxy at all, also none from http_proxy, https_proxy, all_proxy.
//   System  systemUrl when the owner resolved one from the desktop (the
//           environment's no_proxy still lists the hosts reached directly);
//           otherwise libcurl's own reading of http_proxy, https_proxy,
//           all_proxy and no_proxy (upper case too, but for http_proxy).
//   Manual  everything through http://, https:// or socks5h:// host:port (a
//           SOCKS proxy resolves the names itself, so a name the local resolver
//           cannot see still works); no_proxy is not consulted: the user chose
//           this proxy for all downloads. user and password go to the proxy
//           as its account, never inside a URL, and nothing here logs them.
//
// Plain values, no locks; ApplyProxy on the thread that owns the handle.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <string>

namespace transfer {

struct ProxySettings {
  enum class Mode { None, System, Manual } mode = Mode::System;
  enum class Kind { Http, Https, Socks5 } kind = Kind::Http;
  std::string host;  // UTF-8
  std::uint16_t port = 0;
  std::string user;      // UTF-8; empty: no account
  std::string password;  // from the secret store, never from a file
  // System mode: the proxy the desktop names for web addresses, as the owner
  // resolved it ("http://proxy.example:3128", "socks5://..."); empty: the
  // environment's variables.
  std::string systemUrl;
};

// The [Proxy] section's values (key to value) over the defaults; the password
// stays empty (the owner asks the secret store).
ProxySettings ParseProxySettings(const std::map<std::u16string, std::u16string>& section);

// The manual proxy's address without any account ("socks5h://[::1]:1080"),
// or empty when its host or port is not usable.
std::string ManualProxyUrl(const ProxySettings& proxy);

// Sets the proxy options of a libcurl easy handle (all of them, so a handle
// reused under other settings keeps nothing of the old ones). False when
// libcurl refuses an option or a manual proxy is not usable: the caller then
// does not send the request.
bool ApplyProxy(CURL* easy, const ProxySettings& proxy);

}  // namespace transfer
