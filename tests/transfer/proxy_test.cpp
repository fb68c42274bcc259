// settings.ini's [Proxy] as the engine reads it, the proxy address it makes
// of a manual proxy, and what it takes of the desktop's answers.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transfer/Proxy.h"

namespace {

using Kind = transfer::ProxySettings::Kind;
using Mode = transfer::ProxySettings::Mode;
using Section = std::map<std::u16string, std::u16string>;

TEST(ProxySettingsTest, SectionValuesAndTheirDefaults) {
  const struct {
    const char* name;
    Section section;
    Mode mode;
    Kind kind;
    std::string host;
    std::uint16_t port;
    std::string user;
  } cases[] = {
      {"no section: the system's proxy", {}, Mode::System, Kind::Http, "", 0, ""},
      {"none", {{u"mode", u"none"}}, Mode::None, Kind::Http, "", 0, ""},
      {"manual, blanks and capitals",
       {{u"mode", u" Manual "}, {u"type", u"SOCKS5"}, {u"host", u" proxy.example "}, {u"port", u" 1080 "}},
       Mode::Manual, Kind::Socks5, "proxy.example", 1080, ""},
      {"an unknown mode is the system's", {{u"mode", u"direct"}}, Mode::System, Kind::Http, "", 0, ""},
      {"https", {{u"type", u"https"}}, Mode::System, Kind::Https, "", 0, ""},
      {"an unknown type is http", {{u"type", u"socks4"}}, Mode::System, Kind::Http, "", 0, ""},
      {"IPv4", {{u"host", u"10.0.0.1"}, {u"port", u"3128"}}, Mode::System, Kind::Http, "10.0.0.1", 3128, ""},
      {"bare IPv6 gets its brackets", {{u"host", u"::1"}}, Mode::System, Kind::Http, "[::1]", 0, ""},
      {"bracketed IPv6", {{u"host", u"[fe80::1]"}}, Mode::System, Kind::Http, "[fe80::1]", 0, ""},
      {"IPv6 with a stray letter", {{u"host", u"[fe80::g]"}}, Mode::System, Kind::Http, "", 0, ""},
      {"an account hidden in the host", {{u"host", u"alice@proxy"}}, Mode::System, Kind::Http, "", 0, ""},
      {"a path in the host", {{u"host", u"proxy/x"}}, Mode::System, Kind::Http, "", 0, ""},
      {"a port in the host", {{u"host", u"proxy:8080"}}, Mode::System, Kind::Http, "", 0, ""},
      {"a blank in the host", {{u"host", u"my proxy"}}, Mode::System, Kind::Http, "", 0, ""},
      {"a line break in the host", {{u"host", u"proxy\nX: y"}}, Mode::System, Kind::Http, "", 0, ""},
      {"a name not in ASCII", {{u"host", u"pröxy.example"}}, Mode::System, Kind::Http, "pröxy.example", 0, ""},
      {"the highest port", {{u"port", u"65535"}}, Mode::System, Kind::Http, "", 65535, ""},
      {"port 0", {{u"port", u"0"}}, Mode::System, Kind::Http, "", 0, ""},
      {"a port past the highest", {{u"port", u"65536"}}, Mode::System, Kind::Http, "", 0, ""},
      {"a port of many digits", {{u"port", u"100000000000000080"}}, Mode::System, Kind::Http, "", 0, ""},
      {"a negative port", {{u"port", u"-80"}}, Mode::System, Kind::Http, "", 0, ""},
      {"a port with a letter", {{u"port", u"80a"}}, Mode::System, Kind::Http, "", 0, ""},
      {"a user", {{u"user", u" alice "}}, Mode::System, Kind::Http, "", 0, "alice"},
      {"a user with a line break", {{u"user", u"alice\r\nX"}}, Mode::System, Kind::Http, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const transfer::ProxySettings proxy = transfer::ParseProxySettings(c.section);
    EXPECT_EQ(proxy.mode, c.mode);
    EXPECT_EQ(proxy.kind, c.kind);
    EXPECT_EQ(proxy.host, c.host);
    EXPECT_EQ(proxy.port, c.port);
    EXPECT_EQ(proxy.user, c.user);
    EXPECT_EQ(proxy.systemUrl, "");
  }
}

TEST(ProxySettingsTest, APasswordInTheFileIsNeverTaken) {
  const transfer::ProxySettings proxy = transfer::ParseProxySettings(
      {{u"mode", u"manual"}, {u"user", u"alice"}, {u"password", u"s3cret"}, {u"pass", u"s3cret"}});
  EXPECT_EQ(proxy.user, "alice");
  EXPECT_EQ(proxy.password, "");
}

TEST(ProxySettingsTest, TheManualProxysAddressHoldsNoAccount) {
  const struct {
    Kind kind;
    std::string host;
    std::uint16_t port;
    std::string url;
  } cases[] = {
      {Kind::Http, "proxy.example", 3128, "http://proxy.example:3128"},
      {Kind::Https, "proxy.example", 443, "https://proxy.example:443"},
      // The proxy resolves the name: the "h" of socks5h.
      {Kind::Socks5, "proxy.example", 1080, "socks5h://proxy.example:1080"},
      {Kind::Socks5, "[::1]", 1080, "socks5h://[::1]:1080"},
      {Kind::Http, "::1", 8080, "http://[::1]:8080"},
      {Kind::Http, "", 3128, ""},
      {Kind::Http, "proxy.example", 0, ""},
      {Kind::Http, "evil@proxy.example", 3128, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    transfer::ProxySettings proxy;
    proxy.mode = Mode::Manual;
    proxy.kind = c.kind;
    proxy.host = c.host;
    proxy.port = c.port;
    proxy.user = "alice";
    proxy.password = "s3cret";
    const std::string url = transfer::ManualProxyUrl(proxy);
    EXPECT_EQ(url, c.url);
    EXPECT_EQ(url.find("s3cret"), std::string::npos);
    EXPECT_EQ(url.find("alice"), std::string::npos);
  }
}

// A manual proxy that cannot be used is no reason to go around it: the
// handle is refused, not set up for a direct connection.
TEST(ProxySettingsTest, AManualProxyWithoutHostOrPortRefusesTheHandle) {
  const std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  ASSERT_TRUE(easy);
  transfer::ProxySettings proxy;
  for (const Mode mode : {Mode::None, Mode::System, Mode::Manual}) {
    proxy.mode = mode;
    EXPECT_TRUE(transfer::ApplyProxy(easy.get(), proxy) || mode == Mode::Manual);
  }
  proxy.mode = Mode::Manual;
  proxy.host = "proxy.example";
  EXPECT_FALSE(transfer::ApplyProxy(easy.get(), proxy)) << "no port";
  proxy.port = 3128;
  EXPECT_TRUE(transfer::ApplyProxy(easy.get(), proxy));
  proxy.host.clear();
  EXPECT_FALSE(transfer::ApplyProxy(easy.get(), proxy)) << "no host";
}

// The desktop's answers as libproxy gives them: the first that is direct or
// a proxy libcurl speaks decides; an account never stays in the URL.
TEST(ProxySettingsTest, WhatIsTakenOfTheDesktopsAnswers) {
  const struct {
    const char* name;
    std::vector<std::string> answers;
    std::string url, user, password;
  } cases[] = {
      {"nothing", {}, "", "", ""},
      {"direct", {"direct://"}, "", "", ""},
      {"http", {"http://proxy.example:3128"}, "http://proxy.example:3128", "", ""},
      {"https, its path dropped", {"HTTPS://proxy.example:443/pac"}, "https://proxy.example:443", "", ""},
      {"socks tried as SOCKS5, names resolved there", {"socks://10.0.0.1:1080"}, "socks5h://10.0.0.1:1080", "", ""},
      {"socks5", {"socks5://h:1080"}, "socks5h://h:1080", "", ""},
      {"socks4", {"socks4://h:1080"}, "socks4a://h:1080", "", ""},
      {"IPv6", {"http://[::1]:3128"}, "http://[::1]:3128", "", ""},
      {"an account, decoded", {"http://me:p%40ss%3aw@p:8080"}, "http://p:8080", "me", "p@ss:w"},
      {"a user alone", {"http://me@p:8080"}, "http://p:8080", "me", ""},
      {"a scheme libcurl lacks, then one it has", {"ftp://f:21", "http://p:1"}, "http://p:1", "", ""},
      {"direct before a proxy", {"direct://", "http://p:1"}, "", "", ""},
      {"no port", {"http://p"}, "", "", ""},
      {"port 0", {"http://p:0"}, "", "", ""},
      {"port too large", {"http://p:65536"}, "", "", ""},
      {"IPv6 without port", {"http://[::1]"}, "", "", ""},
      {"a host with a blank", {"http://a b:1"}, "", "", ""},
      {"an @ after the path is no account", {"http://p:1/x@evil:2"}, "http://p:1", "", ""},
      {"no scheme", {"p:1"}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string user = "stale", password = "stale";
    EXPECT_EQ(transfer::SystemProxyFromDesktop(c.answers, user, password), c.url);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
  }
}

// The variables libcurl reads for a proxy decide before the desktop is asked;
// empty ones and HTTP_PROXY (which libcurl ignores) do not.
TEST(ProxySettingsTest, WhenTheEnvironmentNamesAProxy) {
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  std::map<std::string, std::string> saved;
  for (const char* name : names) {
    if (const char* value = std::getenv(name)) saved[name] = value;
    ::unsetenv(name);
  }
  const struct {
    const char* variable;
    const char* value;
    bool names;
  } cases[] = {
      {nullptr, nullptr, false},        {"http_proxy", "", false},          {"HTTP_PROXY", "http://p:1", false},
      {"http_proxy", "http://p:1", true}, {"https_proxy", "http://p:1", true}, {"HTTPS_PROXY", "http://p:1", true},
      {"all_proxy", "socks5://p:1", true}, {"ALL_PROXY", "socks5://p:1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable ? std::string(c.variable) + "=" + c.value : std::string("none"));
    if (c.variable) ::setenv(c.variable, c.value, 1);
    EXPECT_EQ(transfer::EnvironmentNamesProxy(), c.names);
    if (c.variable) ::unsetenv(c.variable);
  }
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace
