// The "system" proxy read from the desktop: GNOME's proxy settings (through
// libproxy and its GSettings helper, from a keyfile of the test's own) name
// tinyproxy or microsocks, and a download made with the options a row's
// worker loads goes through them to an origin that refuses whatever comes
// straight (see proxy_download_test.cpp for the origin's rule).
//
// libproxy keeps what it read for the life of the process, so each case runs
// in a process of its own: ctest runs each so; run the program by hand with
// --gtest_filter naming one case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "manager/TransferSettings.h"
#include "support/LoopbackProxy.h"
#include "support/ScriptedServer.h"
#include "support/ShippedTexts.h"
#include "support/TempFolder.h"
#include "transfer/WorkerRun.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackProxy;
using testsupport::ScriptedServer;
using testsupport::ServedFile;
using transfer::Outcome;
using ProxyKind = LoopbackProxy::Kind;

// What decides which proxy libproxy reads: the environment's variables and
// the desktop session it believes it is in.
constexpr const char* kVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                      "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "XDG_CONFIG_HOME",
                                      "GSETTINGS_BACKEND", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                                      "KDE_FULL_SESSION", "XDG_CURRENT_DESKTOP"};

bool GnomeModuleInstalled() {
  std::error_code error;
  for (const char* lib : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"}) {
    const fs::path root = fs::path(lib) / "libproxy";
    if (!fs::is_directory(root, error)) continue;
    for (const fs::directory_entry& version : fs::directory_iterator(root, error)) {
      if (fs::exists(version.path() / "modules" / "config_gnome3.so", error)) return true;
    }
  }
  return false;
}

struct Case {
  const char* name;
  // The keyfile's text; HTTP and SOCKS stand for the proxies' ports.
  const char* settings;
  const char* variable = nullptr;  // set to a dead proxy: the environment's
  bool proxyAccount = false;       // tinyproxy serves only alice
  std::string expectedScheme;      // of the system URL, empty: none
  bool through = true;
};

const Case kCases[] = {
    {"GnomesHttpProxy",
     "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n[system/proxy/http]\nhost='127.0.0.1'\nport=HTTP\n",
     nullptr, false, "http://", true},
    {"GnomesSocksProxy",
     "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n[system/proxy/socks]\nhost='127.0.0.1'\nport=SOCKS\n",
     nullptr, false, "socks5h://", true},
    {"GnomesProxyWithItsAccount",
     "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n[system/proxy/http]\nhost='127.0.0.1'\nport=HTTP\n"
     "use-authentication=true\nauthentication-user='alice'\nauthentication-password='s3cret'\n",
     nullptr, true, "http://", true},
    // The same proxy wanting an account the desktop does not give.
    {"GnomesProxyWithoutTheAccountItWants",
     "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n[system/proxy/http]\nhost='127.0.0.1'\nport=HTTP\n",
     nullptr, true, "http://", false},
    {"GnomeSaysNoProxy", "[system/proxy]\nmode='none'\n[system/proxy/http]\nhost='127.0.0.1'\nport=HTTP\n", nullptr,
     false, "", false},
    {"GnomeSendsTheHostStraight",
     "[system/proxy]\nmode='manual'\nignore-hosts=['127.0.0.1']\n[system/proxy/http]\nhost='127.0.0.1'\nport=HTTP\n",
     nullptr, false, "", false},
    // Variables set for a shell win over the desktop: here they name a
    // proxy that is not there, so the download fails.
    {"TheEnvironmentsVariableWins",
     "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n[system/proxy/http]\nhost='127.0.0.1'\nport=HTTP\n",
     "http_proxy", false, "", false},
};

class DesktopProxyTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    if (!GnomeModuleInstalled()) GTEST_SKIP() << "libproxy's GNOME module is not installed (apt-get install "
                                                 "libproxy1-plugin-gsettings)";
    for (const ProxyKind kind : {ProxyKind::Http, ProxyKind::Socks5}) {
      if (!LoopbackProxy::Available(kind)) GTEST_SKIP() << LoopbackProxy::Program(kind) << " is not installed";
    }
    ASSERT_TRUE(testsupport::InstallShippedTexts());
  }
  void TearDown() override {
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  void Start(LoopbackProxy& proxy, ProxyKind kind, const std::optional<LoopbackProxy::Account>& account) {
    const std::string folder = folder_.File(LoopbackProxy::Program(kind));
    fs::create_directories(folder);
    std::string why;
    ASSERT_TRUE(proxy.Start(kind, folder, account, why)) << why;
  }

  // GNOME's settings as the keyfile backend of GSettings reads them, and a
  // GNOME session as libproxy recognises one.
  void UseDesktopSettings(std::string text, int httpPort, int socksPort) {
    for (const auto& [mark, port] : {std::pair{"HTTP", httpPort}, std::pair{"SOCKS", socksPort}}) {
      for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, std::string(mark).size(), std::to_string(port));
      }
    }
    const std::string config = folder_.File("config");
    fs::create_directories(config + "/glib-2.0/settings");
    std::ofstream(config + "/glib-2.0/settings/keyfile") << text;
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("DESKTOP_SESSION", "gnome", 1);
  }

  testsupport::TempDataHome home_;
  testsupport::TempFolder folder_;
  const ServedFile file_{testsupport::VersionBytes(3u << 20, 1), "\"v1\"", ""};
  ScriptedServer origin_{[this](const testsupport::ScriptedRequest& r) {
    if (r.peer != testsupport::kProxySource) return ScriptedServer::Status(403, "straight requests are refused");
    return ScriptedServer::ServeFile(r, file_);
  }};

 private:
  std::map<std::string, std::string> saved_;
};

TEST_P(DesktopProxyTest, ADownloadFollowsTheDesktopsProxySettings) {
  const Case& c = GetParam();
  LoopbackProxy http;
  LoopbackProxy socks;
  Start(http, ProxyKind::Http, c.proxyAccount ? std::optional(LoopbackProxy::Account{"alice", "s3cret"}) : std::nullopt);
  Start(socks, ProxyKind::Socks5, std::nullopt);
  ASSERT_TRUE(origin_.Start());
  UseDesktopSettings(c.settings, http.Port(), socks.Port());
  if (c.variable) ::setenv(c.variable, ("http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort())).c_str(), 1);

  const std::u16string url = platform::FromUtf8(origin_.Url("/file.bin"));
  const transfer::TransferOptions options = manager::LoadTransferOptions(url);
  EXPECT_EQ(options.proxy.mode, transfer::ProxySettings::Mode::System);
  EXPECT_EQ(options.proxy.systemUrl.substr(0, c.expectedScheme.size()), c.expectedScheme) << options.proxy.systemUrl;
  EXPECT_EQ(options.proxy.systemUrl.empty(), c.expectedScheme.empty()) << options.proxy.systemUrl;
  // Asked without an address, the desktop is not asked at all.
  EXPECT_TRUE(manager::LoadTransferOptions().proxy.systemUrl.empty());

  const std::string target = folder_.File("file.bin");
  testsupport::RecordingRow row(platform::FromUtf8(target));
  auto* params = new transfer::DownloadThreadParams;
  params->order.url = url;
  params->order.targetPath = platform::FromUtf8(target);
  params->connections = 2;
  params->tries = 1;
  params->stallMs = 10000;
  params->loadOptions = [url] { return manager::LoadTransferOptions(url); };
  testsupport::RunWorker(row, params);
  const Outcome outcome = row.Snapshot().outcome.value_or(Outcome{});
  if (c.through) {
    ASSERT_EQ(outcome.kind, Outcome::Kind::Done);
    EXPECT_TRUE(testsupport::ReadFileBytes(target) == *file_.bytes);
  } else {
    EXPECT_EQ(outcome.kind, Outcome::Kind::Failed);
    EXPECT_FALSE(fs::exists(target));
  }
}

INSTANTIATE_TEST_SUITE_P(Gnome, DesktopProxyTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
