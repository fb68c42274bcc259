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
//           environment's no_proxy still lists the hosts reached directly;
//           user and password, when the desktop's answer held an account, go
//           to that proxy); otherwise libcurl's own reading of http_proxy,
//           https_proxy, all_proxy and no_proxy (upper case too, but for
//           http_proxy). The owner asks the desktop only when the
//           environment names no proxy (EnvironmentNamesProxy): variables
//           set for a shell win over the desktop, as they did before.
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
#include <vector>

namespace transfer {

struct ProxySettings {
  enum class Mode { None, System, Manual } mode = Mode::System;
  enum class Kind { Http, Https, Socks5 } kind = Kind::Http;
  std::string host;  // UTF-8
  std::uint16_t port = 0;
  // The manual proxy's account, or (system) the one the desktop's answer
  // held; the owner empties the file's user for the system mode.
  std::string user;      // UTF-8; empty: no account
  std::string password;  // from the secret store or the desktop, never from a file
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

// Whether the environment names a proxy as libcurl reads it: http_proxy,
// https_proxy or HTTPS_PROXY, all_proxy or ALL_PROXY, set and not empty.
bool EnvironmentNamesProxy();

// What libcurl is to use of the desktop's answers for an address (see
// platform/DesktopProxy.h), as systemUrl: the first answer that is direct://
// or a proxy libcurl speaks decides; http and https stay, socks and socks5
// become socks5h, socks4 socks4a. Empty for direct:// or when no answer is
// usable (another scheme, no port, a host that is no address). An account in
// the answer ("user:pass@", percent-encoded) goes to user and password,
// decoded, never into the URL; both are emptied otherwise.
std::string SystemProxyFromDesktop(const std::vector<std::string>& answers, std::string& user, std::string& password);

// Sets the proxy options of a libcurl easy handle (all of them, so a handle
// reused under other settings keeps nothing of the old ones). False when
// libcurl refuses an option or a manual proxy is not usable: the caller then
// does not send the request.
bool ApplyProxy(CURL* easy, const ProxySettings& proxy);

}  // namespace transfer
