// Downloads through real proxies (tinyproxy for HTTP, microsocks for SOCKS5)
// from an origin server that answers only requests that come from the
// proxies' outgoing address (127.0.0.3): a request that went straight comes
// from 127.0.0.1 and is refused with a 403, so a download that went around
// the proxy cannot pass for one that went through it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/LoopbackProxy.h"
#include "support/ScriptedServer.h"
#include "support/ShippedTexts.h"
#include "support/TempFolder.h"
#include "transfer/PartFetcher.h"
#include "transfer/WorkerRun.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackProxy;
using testsupport::RecordingRow;
using testsupport::ScriptedServer;
using testsupport::ServedFile;
using transfer::FailureReason;
using transfer::Outcome;
using transfer::ProxySettings;
using Mode = ProxySettings::Mode;
using ProxyKind = LoopbackProxy::Kind;

constexpr std::uint64_t kMiB = 1u << 20;

// The variables libcurl reads for its proxies, cleared for each test and put
// back after it.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

struct Result {
  Outcome outcome;
  bool fileWritten = false;
  std::string bytes;
};

class ProxyDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    ASSERT_TRUE(testsupport::InstallShippedTexts());
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Skips the test when a proxy program is not installed (CI installs both).
  bool Missing(std::initializer_list<ProxyKind> kinds) {
    for (const ProxyKind kind : kinds) {
      if (!LoopbackProxy::Available(kind)) {
        missing_ = std::string(LoopbackProxy::Program(kind)) + " is not installed (apt-get install " +
                   LoopbackProxy::Program(kind) + ")";
        return true;
      }
    }
    return false;
  }

  void StartProxy(LoopbackProxy& proxy, ProxyKind kind,
                  const std::optional<LoopbackProxy::Account>& account = std::nullopt) {
    const std::string folder = folder_.File(std::string(LoopbackProxy::Program(kind)) + std::to_string(started_++));
    fs::create_directories(folder);
    std::string why;
    ASSERT_TRUE(proxy.Start(kind, folder, account, why)) << why;
  }

  Result Download(const std::string& url, const ProxySettings& proxy, std::uint32_t connections = 1) {
    const std::string target = folder_.File("file.bin");
    fs::remove(target);
    fs::remove(target + ".vxpart");
    RecordingRow row(platform::FromUtf8(target));
    auto* params = new transfer::DownloadThreadParams;
    params->order.url = platform::FromUtf8(url);
    params->order.targetPath = platform::FromUtf8(target);
    params->connections = connections;
    params->tries = 1;
    params->stallMs = 10000;
    params->loadOptions = [proxy] {
      transfer::TransferOptions options;
      options.proxy = proxy;
      return options;
    };
    testsupport::RunWorker(row, params);
    Result result;
    result.outcome = row.Snapshot().outcome.value_or(Outcome{});
    result.fileWritten = fs::exists(target);
    if (result.fileWritten) result.bytes = testsupport::ReadFileBytes(target);
    return result;
  }

  static ProxySettings Manual(const LoopbackProxy& proxy, ProxySettings::Kind kind) {
    ProxySettings settings;
    settings.mode = Mode::Manual;
    settings.kind = kind;
    settings.host = "127.0.0.1";
    settings.port = static_cast<std::uint16_t>(proxy.Port());
    return settings;
  }
  static ProxySettings ManualOf(const LoopbackProxy& proxy, ProxyKind kind) {
    return Manual(proxy, kind == ProxyKind::Http ? ProxySettings::Kind::Http : ProxySettings::Kind::Socks5);
  }
  static ProxySettings OfMode(Mode mode) {
    ProxySettings settings;
    settings.mode = mode;
    return settings;
  }

  testsupport::TempDataHome home_;
  testsupport::TempFolder folder_;
  const ServedFile file_{testsupport::VersionBytes(8 * kMiB, 1), "\"v1\"", ""};
  // Answers only what comes through a proxy.
  ScriptedServer origin_{[this](const testsupport::ScriptedRequest& r) {
    if (r.peer != testsupport::kProxySource) return ScriptedServer::Status(403, "straight requests are refused");
    return ScriptedServer::ServeFile(r, file_);
  }};
  // Answers anyone: for the cases that must go straight.
  ScriptedServer open_{[this](const testsupport::ScriptedRequest& r) { return ScriptedServer::ServeFile(r, file_); }};
  std::string missing_;

 private:
  std::map<std::string, std::string> saved_;
  int started_ = 0;
};

#define SKIP_WITHOUT(...)                              \
  do {                                                 \
    if (Missing({__VA_ARGS__})) GTEST_SKIP() << missing_; \
  } while (false)

// First that the origin really refuses what does not come through a proxy:
// every later success then shows the proxy was used.
TEST_F(ProxyDownloadTest, TheOriginRefusesADownloadThatGoesStraight) {
  ASSERT_TRUE(origin_.Start());
  for (const Mode mode : {Mode::None, Mode::System}) {
    SCOPED_TRACE(mode == Mode::None ? "none" : "system, no variables");
    const Result result = Download(origin_.Url("/file.bin"), OfMode(mode));
    EXPECT_EQ(result.outcome.kind, Outcome::Kind::Failed);
    EXPECT_EQ(result.outcome.failure.reason, FailureReason::HttpStatus);
    EXPECT_EQ(result.outcome.failure.detail, 403u);
    EXPECT_FALSE(result.fileWritten);
  }
  const auto requests = origin_.Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r.peer, "127.0.0.1");
}

// A manual proxy carries every request, also with the environment's no_proxy
// naming the origin: the user chose the proxy for all downloads, so one that
// went straight here would be refused.
TEST_F(ProxyDownloadTest, EachProxyBringsTheServersBytesOverOneAndFourConnections) {
  SKIP_WITHOUT(ProxyKind::Http, ProxyKind::Socks5);
  ASSERT_TRUE(origin_.Start());
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  for (const ProxyKind kind : {ProxyKind::Http, ProxyKind::Socks5}) {
    LoopbackProxy proxy;
    StartProxy(proxy, kind);
    for (const std::uint32_t connections : {1u, 4u}) {
      SCOPED_TRACE(std::string(LoopbackProxy::Program(kind)) + ", connections " + std::to_string(connections));
      const std::size_t before = origin_.Requests().size();
      const Result result = Download(origin_.Url("/file.bin"), ManualOf(proxy, kind), connections);
      ASSERT_EQ(result.outcome.kind, Outcome::Kind::Done);
      EXPECT_TRUE(result.bytes == *file_.bytes) << "the file differs from the served one";
      std::set<int> tcp;
      const auto requests = origin_.Requests();
      for (std::size_t i = before; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].peer, testsupport::kProxySource);
        tcp.insert(requests[i].connection);
      }
      if (connections == 4) {
        EXPECT_GE(tcp.size(), 2u) << "the pieces came over one connection";
      }
    }
  }
}

// "none" stands against every variable; "system" follows them, and a proxy
// the desktop named, with no_proxy honoured for both.
TEST_F(ProxyDownloadTest, ModesAndTheEnvironmentsVariables) {
  SKIP_WITHOUT(ProxyKind::Http, ProxyKind::Socks5);
  ASSERT_TRUE(origin_.Start());
  ASSERT_TRUE(open_.Start());
  LoopbackProxy http;
  StartProxy(http, ProxyKind::Http);
  LoopbackProxy socks;
  StartProxy(socks, ProxyKind::Socks5);
  const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());

  const struct {
    const char* name;
    Mode mode;
    const char* variable;  // a proxy variable to set, or null
    std::string variableValue;
    const char* noProxy;  // no_proxy, or null
    std::string systemUrl;
    bool throughProxyOnly;  // the origin that answers only a proxy's requests
    bool done;
  } cases[] = {
      {"none ignores http_proxy", Mode::None, "http_proxy", dead, nullptr, "", false, true},
      {"none ignores all_proxy", Mode::None, "all_proxy", dead, nullptr, "", false, true},
      {"system follows http_proxy to a dead port", Mode::System, "http_proxy", dead, nullptr, "", false, false},
      {"system follows all_proxy to a dead port", Mode::System, "all_proxy", dead, nullptr, "", false, false},
      {"system follows http_proxy to the proxy", Mode::System, "http_proxy", http.Url(), nullptr, "", true, true},
      {"system: no_proxy sends the origin straight", Mode::System, "http_proxy", dead, "127.0.0.1", "", false, true},
      {"system: the desktop's SOCKS proxy", Mode::System, nullptr, "", nullptr, socks.Url(), true, true},
      {"system: the desktop's proxy before http_proxy", Mode::System, "http_proxy", dead, nullptr, http.Url(), true,
       true},
      {"system: the desktop's proxy, dead", Mode::System, nullptr, "", nullptr, dead, false, false},
      {"system: no_proxy also around the desktop's proxy", Mode::System, nullptr, "", "127.0.0.1", dead, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kProxyVariables) ::unsetenv(name);
    if (c.variable) ::setenv(c.variable, c.variableValue.c_str(), 1);
    if (c.noProxy) ::setenv("no_proxy", c.noProxy, 1);
    ProxySettings settings = OfMode(c.mode);
    settings.systemUrl = c.systemUrl;
    const ScriptedServer& server = c.throughProxyOnly ? origin_ : open_;
    const std::size_t before = server.Requests().size();
    const Result result = Download(server.Url("/file.bin"), settings);
    if (c.done) {
      ASSERT_EQ(result.outcome.kind, Outcome::Kind::Done);
      EXPECT_TRUE(result.bytes == *file_.bytes);
    } else {
      EXPECT_EQ(result.outcome.kind, Outcome::Kind::Failed);
      EXPECT_FALSE(result.fileWritten);
      EXPECT_EQ(server.Requests().size(), before) << "the request went around the dead proxy";
    }
  }
}

TEST_F(ProxyDownloadTest, AProxyWithAnAccountServesOnlyItsPassword) {
  SKIP_WITHOUT(ProxyKind::Http, ProxyKind::Socks5);
  ASSERT_TRUE(origin_.Start());
  const LoopbackProxy::Account account{"alice", "s3cret:@%"};
  for (const ProxyKind kind : {ProxyKind::Http, ProxyKind::Socks5}) {
    // tinyproxy's configuration takes no blanks or quotes in a password.
    const LoopbackProxy::Account used = kind == ProxyKind::Http ? LoopbackProxy::Account{"alice", "s3cret"} : account;
    LoopbackProxy proxy;
    StartProxy(proxy, kind, used);
    const struct {
      const char* name;
      std::string user;
      std::string password;
      bool done;
    } cases[] = {
        {"the right password", used.user, used.password, true},
        {"a wrong password", used.user, used.password + "x", false},
        {"an empty password", used.user, "", false},
        {"no account", "", "", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(LoopbackProxy::Program(kind)) + ": " + c.name);
      ProxySettings settings = ManualOf(proxy, kind);
      settings.user = c.user;
      settings.password = c.password;
      const Result result = Download(origin_.Url("/file.bin"), settings);
      if (c.done) {
        ASSERT_EQ(result.outcome.kind, Outcome::Kind::Done);
        EXPECT_TRUE(result.bytes == *file_.bytes);
      } else {
        EXPECT_EQ(result.outcome.kind, Outcome::Kind::Failed);
        EXPECT_FALSE(result.fileWritten);
      }
    }
  }
}

// A manual proxy that names no host or no port fails the download; it never
// becomes a straight connection or the system's proxy.
TEST_F(ProxyDownloadTest, AManualProxyWithoutHostOrPortFailsWithoutARequest) {
  ASSERT_TRUE(open_.Start());
  ProxySettings noHost = OfMode(Mode::Manual);
  noHost.port = 3128;
  ProxySettings noPort = OfMode(Mode::Manual);
  noPort.host = "127.0.0.1";
  for (const ProxySettings& settings : {noHost, noPort}) {
    const Result result = Download(open_.Url("/file.bin"), settings, 4);
    EXPECT_EQ(result.outcome.kind, Outcome::Kind::Failed);
    EXPECT_FALSE(result.fileWritten);
  }
  EXPECT_TRUE(open_.Requests().empty());
}

// A stream's manifests, keys and segments come over the fetcher of parts,
// which makes handles of its own.
TEST_F(ProxyDownloadTest, AStreamsPartsComeThroughTheProxy) {
  SKIP_WITHOUT(ProxyKind::Http, ProxyKind::Socks5);
  ASSERT_TRUE(origin_.Start());
  transfer::PartRequest request;
  request.url = origin_.Url("/segment.ts");
  request.maxBytes = 16 * kMiB;
  const auto never = [] { return false; };
  const std::optional<transfer::PartResult> straight =
      transfer::FetchPart({}, request, 1, 10000, OfMode(Mode::System), never);
  ASSERT_TRUE(straight);
  EXPECT_NE(straight->kind, transfer::PartResult::Kind::Fetched);
  for (const ProxyKind kind : {ProxyKind::Http, ProxyKind::Socks5}) {
    SCOPED_TRACE(LoopbackProxy::Program(kind));
    LoopbackProxy proxy;
    StartProxy(proxy, kind);
    const std::optional<transfer::PartResult> part =
        transfer::FetchPart({}, request, 1, 10000, ManualOf(proxy, kind), never);
    ASSERT_TRUE(part);
    ASSERT_EQ(part->kind, transfer::PartResult::Kind::Fetched);
    EXPECT_TRUE(part->body == *file_.bytes);
  }
}

}  // namespace
