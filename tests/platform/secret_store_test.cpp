// The desktop's secret store through libsecret: a real gnome-keyring on a
// private session bus (dbus-run-session, the keyring unlocked with a password
// on its standard input, HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR of the
// test's own, so the user's keyring is never reached), and what happens
// without any bus.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "manager/TransferSettings.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "settings/Settings.h"
#include "support/HelperProcess.h"
#include "support/TempFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sets variables (null: unsets them) for a scope.
class Environment {
 public:
  explicit Environment(const std::map<std::string, const char*>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value, 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

bool Installed(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Fails with the step's number, so the test can say which one went wrong.
VEXARO_TEST_HELPER(secret_round_trip) {
  int step = 0;
  const auto expect = [&step](bool ok, const std::string& what) {
    ++step;
    if (!ok) std::cerr << "step " << step << ": " << what << "\n";
    return ok;
  };
  std::string error;
  if (!expect(!platform::LookupSecret("proxy"), "a fresh keyring holds a proxy secret")) return 10 + step;
  if (!expect(platform::StoreSecret("proxy", "s3cret ü:@", error), "store: " + error)) return 10 + step;
  if (!expect(platform::StoreSecret("other", "not the proxy's", error), "store other: " + error)) return 10 + step;
  if (!expect(platform::LookupSecret("proxy") == std::optional<std::string>("s3cret ü:@"), "lookup after store")) {
    return 10 + step;
  }
  if (!expect(platform::StoreSecret("proxy", "second", error), "replace: " + error)) return 10 + step;
  if (!expect(platform::LookupSecret("proxy") == std::optional<std::string>("second"), "lookup after replace")) {
    return 10 + step;
  }
  if (!expect(platform::ClearSecret("proxy"), "clear")) return 10 + step;
  if (!expect(!platform::LookupSecret("proxy"), "lookup after clear")) return 10 + step;
  if (!expect(platform::ClearSecret("proxy"), "clear of nothing")) return 10 + step;
  if (!expect(platform::LookupSecret("other") == std::optional<std::string>("not the proxy's"), "other key kept")) {
    return 10 + step;
  }
  return 0;
}

// The worker's options: the password of a manual proxy with a user, and only
// then, from the keyring.
VEXARO_TEST_HELPER(proxy_password) {
  std::string error;
  if (!platform::StoreSecret("proxy", "s3cret", error)) {
    std::cerr << "store: " << error << "\n";
    return 2;
  }
  const struct {
    const char16_t* mode;
    const char16_t* user;
    const char* password;
  } cases[] = {
      {u"manual", u"alice", "s3cret"},
      {u"manual", u"", ""},
      {u"system", u"alice", ""},
      {u"none", u"alice", ""},
  };
  int failures = 0;
  for (const auto& c : cases) {
    const settings::SectionMap section{
        {u"mode", c.mode}, {u"type", u"http"}, {u"host", u"proxy.example"}, {u"port", u"3128"}, {u"user", c.user}};
    if (!settings::Settings::GetInstance()->WriteFileSection(u"Proxy", section).Written()) return 3;
    const transfer::TransferOptions options = manager::LoadTransferOptions();
    if (options.proxy.password != c.password || options.proxy.host != "proxy.example") {
      std::cerr << "mode " << platform::ToUtf8(c.mode) << ", user " << platform::ToUtf8(c.user) << ": password \""
                << options.proxy.password << "\"\n";
      ++failures;
    }
  }
  return failures == 0 ? 0 : 4;
}

// A keyring that nobody unlocked, on a bus with no display to ask the user
// on: the store fails in words, the lookup finds nothing, and neither waits.
VEXARO_TEST_HELPER(locked_keyring) {
  const auto start = Clock::now();
  std::string error;
  if (platform::StoreSecret("proxy", "s3cret", error) || error.empty()) return 2;
  if (error.find("s3cret") != std::string::npos) return 3;
  if (platform::LookupSecret("proxy")) return 4;
  std::cerr << "store refused: " << error << "\n";
  return Clock::now() - start < std::chrono::seconds(30) ? 0 : 5;
}

// A Secret Service that takes the name and never answers (every call to it
// is dropped unread), as a hung keyring daemon would; args[0]: the file it
// makes once it owns the name.
VEXARO_TEST_HELPER(silent_secret_service) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return 2;
  g_dbus_connection_add_filter(
      bus,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          g_object_unref(message);
          return nullptr;
        }
        return message;
      },
      nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &error);
  if (!reply) return 3;
  g_variant_unref(reply);
  if (FILE* ready = std::fopen(args.at(0).c_str(), "w")) std::fclose(ready);
  // Ends with the bus (the connection's exit-on-close).
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

// Against the silent service, a lookup gives up after its few seconds.
VEXARO_TEST_HELPER(bounded_lookup) {
  if (!testsupport::WaitForFile(args.at(0), 10000)) return 2;
  const auto start = Clock::now();
  const bool found = platform::LookupSecret("proxy").has_value();
  const auto took = Clock::now() - start;
  std::cerr << "lookup took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  if (found) return 3;
  return took >= std::chrono::seconds(4) && took < std::chrono::seconds(10) ? 0 : 4;
}

// Runs a helper on a private session bus, with a keyring of its own unlocked
// first when unlock says so (otherwise the bus starts one when asked).
int RunWithKeyring(const std::string& helper, bool unlock = true) {
  testsupport::TempFolder home;
  const std::string runtime = home.File("runtime");
  if (::mkdir(runtime.c_str(), 0700) != 0) return -1;
  const Environment environment({{"HOME", home.Path().c_str()},
                                 {"XDG_CONFIG_HOME", nullptr},
                                 {"XDG_RUNTIME_DIR", runtime.c_str()},
                                 {"GNOME_KEYRING_CONTROL", nullptr},
                                 {"DBUS_SESSION_BUS_ADDRESS", nullptr},
                                 {"DISPLAY", nullptr}});
  // The keyring daemon forks into the background once it is on the bus;
  // dbus-run-session ends the bus, and with it the daemon, when the helper
  // has ended. timeout keeps a hanging store from hanging the test.
  const std::string start =
      unlock ? "printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && " : "";
  testsupport::HelperProcess process(
      helper, {},
      {"/usr/bin/timeout", "90", "/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", start + "exec \"$@\"", "sh"},
      testsupport::SelfExe());
  return process.Wait();
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"}) {
      if (!Installed(program)) {
        GTEST_SKIP() << program << " is not installed (apt-get install dbus-daemon gnome-keyring)";
      }
    }
  }
  // The keyring's files and the settings go here.
  testsupport::TempDataHome home_;
};

TEST_F(KeyringTest, StoresReplacesFindsAndClears) {
  EXPECT_EQ(RunWithKeyring("secret_round_trip"), 0) << "see the helper's step above";
}

TEST_F(KeyringTest, ALockedKeyringRefusesInWordsWithoutWaiting) {
  const Environment noDisplay({{"WAYLAND_DISPLAY", nullptr}});
  EXPECT_EQ(RunWithKeyring("locked_keyring", false), 0) << "see the helper's words above";
}

TEST_F(KeyringTest, AServiceThatNeverAnswersIsGivenUpInSeconds) {
  testsupport::TempFolder folder;
  const std::string ready = folder.File("ready");
  testsupport::HelperProcess process(
      "bounded_lookup", {ready},
      {"/usr/bin/timeout", "90", "/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
       "\"$1\" --vexaro-helper=silent_secret_service \"$3\" & exec \"$@\"", "sh"},
      testsupport::SelfExe());
  EXPECT_EQ(process.Wait(), 0) << "see the time above";
}

TEST_F(KeyringTest, AManualProxysPasswordComesFromTheKeyring) {
  EXPECT_EQ(RunWithKeyring("proxy_password"), 0) << "see the helper's cases above";
}

// No bus at all: nothing is kept, the failure says why, and nothing waits. A
// clear is done when there is no store to hold anything, but not claimed when
// a named bus could not be asked.
TEST(SecretStoreTest, WithoutASessionBusNothingIsKeptAndNothingWaits) {
  testsupport::TempFolder runtime;
  const struct {
    const char* name;
    const char* address;
    bool cleared;
  } cases[] = {
      {"no bus named", nullptr, true},
      {"a bus address where nothing listens", "unix:path=/nonexistent/vexaro-test-bus", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A runtime folder without a bus socket, so the user bus is not found there.
    const Environment environment(
        {{"DBUS_SESSION_BUS_ADDRESS", c.address}, {"XDG_RUNTIME_DIR", runtime.Path().c_str()}, {"DISPLAY", nullptr}});
    const auto start = Clock::now();
    std::string error;
    EXPECT_FALSE(platform::StoreSecret("proxy", "s3cret", error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << "the failure names the secret";
    EXPECT_FALSE(platform::LookupSecret("proxy"));
    EXPECT_EQ(platform::ClearSecret("proxy"), c.cleared);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    if (!c.address) {
      EXPECT_NE(error.find("session bus"), std::string::npos) << error;
    }
  }
}

}  // namespace
