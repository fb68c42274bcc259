// Real proxies of the system for the proxy tests: Debian's tinyproxy (HTTP)
// and microsocks (SOCKS5), each started as a process of the test on a free
// port of 127.0.0.1, its outgoing connections made from kProxySource, so that
// an origin server that answers only that address (ScriptedRequest::peer)
// tells a request that came through the proxy from one that came straight.
//
// Calling sequence: Available() (skip the test when false), Start(), Port()
// and Url(); the destructor ends the process (SIGTERM, then SIGKILL) and
// reaps it. One thread, the test's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace testsupport {

inline constexpr char kProxySource[] = "127.0.0.3";

// A port of 127.0.0.1 on which nothing listens (just now).
int FreeLoopbackPort();

class LoopbackProxy {
 public:
  enum class Kind { Http, Socks5 };
  struct Account {
    std::string user;
    std::string password;
  };

  LoopbackProxy() = default;
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  // The program that serves kind ("tinyproxy", "microsocks").
  static const char* Program(Kind kind);
  // The program is installed (on PATH).
  static bool Available(Kind kind);

  // Starts the proxy with its files (configuration, log) in folder; with an
  // account, the proxy serves only who gives it. False, with the reason (and
  // the proxy's own output) in why, when it does not come up.
  bool Start(Kind kind, const std::string& folder, const std::optional<Account>& account, std::string& why);
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" or "socks5h://127.0.0.1:<port>", no account.
  std::string Url() const;

 private:
  bool StartOnce(const std::string& folder, const std::optional<Account>& account, std::string& why);

  Kind kind_ = Kind::Http;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
