// Writers of every store, killed with SIGKILL at random moments. After each
// kill the store reads back whole through `vexaro-store dump` (checksum ok
// where it has one), holding either the value of the last write that
// completed or that of the write in flight, and everything else as before.
// Temporary files a killed writer left are gone once a later write of the
// same store has run.
//
// A kill is timed from the writer's own log, not from its start: a helper
// under a sanitizer or on a loaded machine may need longer to start than any
// fixed delay, and a kill before the first write shows nothing. Kill i waits
// until the writer has begun write 1 + i % 3 (so two kills in three follow a
// completed write), then a random 0-20 ms more, which lands anywhere in the
// writes that follow.
//
// VEXARO_CRASH_KILLS sets the kills per store (default 10), VEXARO_CRASH_SEED
// the random seed (printed, so a failing run can be repeated).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "platform/Text.h"
#include "settings/Settings.h"
#include "store/StoreTool.h"
#include "support/HelperProcess.h"
#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// Appends one line per event to a log that survives the writer's death (the
// kernel has every completed write()).
class EventLog {
 public:
  explicit EventLog(const std::string& path) : out_(path, std::ios::app) {}
  void Attempt(long value) { Line('a', value); }
  void Done(long value) { Line('d', value); }

 private:
  void Line(char kind, long value) { out_ << kind << ' ' << value << std::endl; }
  std::ofstream out_;
};

struct Events {
  std::optional<long> lastAttempt;
  std::optional<long> lastDone;
  long maxDone = -1;
  int attempts = 0;
  int done = 0;
};

Events ReadEvents(const std::string& path) {
  Events events;
  std::ifstream in(path);
  char kind = 0;
  long value = 0;
  while (in >> kind >> value) {
    if (kind == 'a') {
      events.lastAttempt = value;
      ++events.attempts;
    } else if (kind == 'd') {
      events.lastDone = value;
      events.maxDone = std::max(events.maxDone, value);
      ++events.done;
    }
  }
  return events;
}

// args: log, first value, writes (0: until killed). Settings::SetValue +
// Settings::Write, as the program stores a setting.
VEXARO_TEST_HELPER(settings_writer) {
  EventLog log(args[0]);
  settings::Settings* store = settings::Settings::GetInstance();
  const long writes = std::stol(args[2]);
  for (long n = std::stol(args[1]), i = 0; writes == 0 || i < writes; ++n, ++i) {
    log.Attempt(n);
    store->SetValue(u"crashtest", static_cast<std::int32_t>(n));
    if (store->Write()) log.Done(n);
  }
  return 0;
}

// args: log, (unused), writes. Settings::IncrementCounter, as the program
// counts; logs the count it holds afterwards.
VEXARO_TEST_HELPER(counter_writer) {
  EventLog log(args[0]);
  settings::Settings* store = settings::Settings::GetInstance();
  const long writes = std::stol(args[2]);
  for (long i = 0; writes == 0 || i < writes; ++i) {
    log.Attempt(i);
    store->IncrementCounter(u"crashtest");
    const settings::SectionMap tab = store->GetTabSettings();
    const auto it = tab.find(u"crashtest");
    if (it != tab.end()) log.Done(platform::ParseLong(it->second));
  }
  return 0;
}

// args: log, first value, writes, store path. `vexaro-store set`, as support
// staff or the add-on's developers change a store.
VEXARO_TEST_HELPER(tool_writer) {
  EventLog log(args[0]);
  std::ostringstream ignored;
  const long writes = std::stol(args[2]);
  for (long n = std::stol(args[1]), i = 0; writes == 0 || i < writes; ++n, ++i) {
    log.Attempt(n);
    if (store::StoreSet({args[3], "Crash", "value", std::to_string(n), "--no-checksum"}, ignored,
                          ignored) == 0) {
      log.Done(n);
    }
  }
  return 0;
}

struct Store {
  const char* file;
  const char* writer;
  bool checksum;
  const char* section;  // where the writer's value lives
  const char* key;
  // The writer's value holds the last completed write's or the next one
  // (IncrementCounter logs what it wrote, not what it tries).
  bool counter;
};

constexpr Store kStores[] = {
    {"settings.ini", "settings_writer", true, "Settings", "crashtest", false},
    {"settings_tab.ini", "counter_writer", true, "Settings", "crashtest", true},
    {"config.ini", "tool_writer", false, "Crash", "value", false},
    {"dictionary.ini", "tool_writer", false, "Crash", "value", false},
};

// Runs the real vexaro-store; its standard output.
std::string RunStoreTool(const std::vector<std::string>& args, int& exitCode) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  std::vector<std::string> argv{VEXARO_STORE_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Its notes on locks that killed writers left behind are expected here.
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, 2);
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

struct Dump {
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::string checksum;
};

// `vexaro-store dump`, asked again once when the lock is reported held (the
// killed writer may have held it).
Dump DumpStore(const std::string& path, bool checksum) {
  std::vector<std::string> args{"dump", path};
  if (!checksum) args.push_back("--no-checksum");
  int exitCode = 0;
  std::string text = RunStoreTool(args, exitCode);
  if (exitCode != 0) text = RunStoreTool(args, exitCode);
  Dump dump;
  std::istringstream lines(text);
  std::string line, section;
  while (std::getline(lines, line)) {
    if (line.rfind("checksum: ", 0) == 0) {
      dump.checksum = line.substr(10);
    } else if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      dump.sections[section];
    } else if (const auto eq = line.find('='); eq != std::string::npos) {
      dump.sections[section][line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return dump;
}

std::optional<long> ValueIn(const Dump& dump, const Store& store) {
  const auto section = dump.sections.find(store.section);
  if (section == dump.sections.end()) return std::nullopt;
  const auto value = section->second.find(store.key);
  if (value == section->second.end()) return std::nullopt;
  return std::stol(value->second);
}

// The dump without the writer's value, and without what other writers of the
// same file change (the error record of settings_tab.ini, its write counter).
Dump Stable(Dump dump, const Store& store) {
  dump.sections[store.section].erase(store.key);
  if (std::string(store.file) == "settings_tab.ini") {
    dump.sections.erase("Errors");
    dump.sections["Settings"].erase("settingsversion");
  }
  return dump;
}

bool SameContent(const Dump& a, const Dump& b) { return a.sections == b.sections; }

// Files beside the stores that belong to one store's writes.
std::set<std::string> Temporaries(const std::string& folder, const std::string& storeFile) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != storeFile && name.rfind(storeFile + ".", 0) == 0) names.insert(name);
  }
  return names;
}

// Blocks until the writer has logged `attempts` attempts; false after 30 s
// (a writer that cannot start or write at all).
bool WaitForAttempts(const std::string& logPath, int attempts) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadEvents(logPath).attempts < attempts) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

long EnvNumber(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stol(value) : fallback;
}

TEST(StoreCrashTest, KilledWritersLeaveWholeStoresAndNoTemporaries) {
  testsupport::TempDataHome home;
  // The four stores as a first start leaves them, with the shipped texts.
  config::Config::GetInstance(true);
  std::ostringstream ignored;
  ASSERT_EQ(store::StoreInstallTexts({}, ignored, ignored), 0);
  const std::string folder = fs::path(home.DataFile("settings.ini")).parent_path().string();

  const long kills = EnvNumber("VEXARO_CRASH_KILLS", 10);
  const auto seed = static_cast<std::uint32_t>(
      EnvNumber("VEXARO_CRASH_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  std::printf("crash test: %ld kills per store, seed %u\n", kills, seed);

  for (const Store& store : kStores) {
    SCOPED_TRACE(store.file);
    const std::string path = home.DataFile(store.file);
    const std::string logPath = home.Root().File(std::string(store.file) + ".log");
    const Dump baseline = DumpStore(path, store.checksum);
    ASSERT_EQ(baseline.checksum, store.checksum ? "ok" : "off");
    std::optional<long> lastDone = ValueIn(baseline, store);
    long next = lastDone.value_or(0) + 1;
    int completed = 0, maxTemporaries = 0, inFlight = 0, cutMidWrite = 0;
    const auto started = std::chrono::steady_clock::now();

    for (long kill = 0; kill < kills; ++kill) {
      fs::remove(logPath);
      const std::set<std::string> before = Temporaries(folder, store.file);
      testsupport::HelperProcess writer(store.writer,
                                        {logPath, std::to_string(next), "0", path});
      ASSERT_TRUE(WaitForAttempts(logPath, 1 + static_cast<int>(kill % 3)))
          << "kill " << kill << ": the writer never got to its writes";
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
      writer.Kill();

      const Events events = ReadEvents(logPath);
      completed += events.done;
      const std::set<std::string> after = Temporaries(folder, store.file);
      const int temporaries = static_cast<int>(after.size());
      maxTemporaries = std::max(maxTemporaries, temporaries);
      // A name that was not there before: this writer died between making
      // its temporary file and renaming it.
      if (std::any_of(after.begin(), after.end(), [&](const std::string& name) { return before.count(name) == 0; })) {
        ++cutMidWrite;
      }
      // A writer that completed a write has cleared what earlier ones left;
      // only its own write in flight may remain.
      if (events.done > 0) {
        EXPECT_LE(temporaries, 1) << "kill " << kill << ": " << before.size() << " before this writer";
      }

      const Dump dump = DumpStore(path, store.checksum);
      ASSERT_EQ(dump.checksum, store.checksum ? "ok" : "off") << "kill " << kill;
      ASSERT_TRUE(SameContent(Stable(dump, store), Stable(baseline, store))) << "kill " << kill;
      const std::optional<long> value = ValueIn(dump, store);
      if (store.counter) {
        // No count yet reads as 0: the first increment writes 1.
        const long known = std::max(lastDone.value_or(0), events.maxDone);
        const long stored = value.value_or(0);
        ASSERT_TRUE(stored == known || stored == known + 1) << "kill " << kill << ": " << stored << " after " << known;
        if (stored == known + 1) ++inFlight;
      } else {
        if (events.lastDone) lastDone = events.lastDone;
        const bool old = value == lastDone;
        const bool fresh = events.lastAttempt && value == events.lastAttempt;
        ASSERT_TRUE(old || fresh) << "kill " << kill << ": " << value.value_or(-1) << ", last written "
                                  << lastDone.value_or(-1) << ", in flight "
                                  << events.lastAttempt.value_or(-1);
        if (fresh && !old) ++inFlight;
        next = std::max(next, events.lastAttempt.value_or(next - 1) + 1);
      }
      lastDone = value;
    }

    // Two kills in three came after a completed write, so a run that saw none
    // killed nothing but starting processes.
    if (kills >= 2) {
      EXPECT_GT(completed, 0);
    }
    // With hundreds of kills some must land between a temporary file's
    // creation and its rename, or the kills are not reaching the writes.
    if (kills >= 100) {
      EXPECT_GT(cutMidWrite, 0);
    }

    // One write that runs to its end leaves no temporary file at all.
    fs::remove(logPath);
    testsupport::HelperProcess last(store.writer, {logPath, std::to_string(next), "1", path});
    ASSERT_EQ(last.Wait(), 0);
    EXPECT_TRUE(Temporaries(folder, store.file).empty());
    const Dump final = DumpStore(path, store.checksum);
    EXPECT_EQ(final.checksum, store.checksum ? "ok" : "off");

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%-17s %5ld kills  %6d writes completed  %4d kills cut a write before its rename  "
                "%4d after it (new value kept)  at most %d temporary file(s) at a kill  %.1f s\n",
                store.file, kills, completed, cutMidWrite, inFlight, maxTemporaries, seconds);
    std::fflush(stdout);
  }
}

}  // namespace
