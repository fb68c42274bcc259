// vexaro-store fetch as a support person runs it: the real program, started
// as a process, against loopback servers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/RowTexts.h"
#include "platform/Text.h"
#include "support/Downloads.h"
#include "support/HelperProcess.h"
#include "support/LoopbackProxy.h"
#include "support/ScriptedServer.h"
#include "support/TempFolder.h"

extern char** environ;

namespace {

using testsupport::ScriptedReply;
using testsupport::ScriptedRequest;
using testsupport::ScriptedServer;
using testsupport::ServedFile;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1u << 20;

struct Outcome {
  int exitCode = -1;
  std::string output;
};

class StoreFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "*", 1);
    // The user's language, as the program finds it; English unless a test
    // says otherwise.
    ::setenv("LC_ALL", "C", 1);
  }

  std::unique_ptr<ScriptedServer> Serve(const ServedFile& file, std::uint64_t bytesPerSecond,
                                        std::uint64_t firstCut = UINT64_MAX) {
    auto server = std::make_unique<ScriptedServer>([file, bytesPerSecond, firstCut](const ScriptedRequest& r) {
      ScriptedReply reply = ScriptedServer::ServeFile(r, file);
      reply.bytesPerSecond = bytesPerSecond;
      if (r.index == 0) reply.cutAfter = firstCut;
      return reply;
    });
    EXPECT_TRUE(server->Start());
    return server;
  }

  // Starts vexaro-store with args, its output into a file of the test, and
  // its complaints too where errors names one.
  pid_t Start(const std::vector<std::string>& args, const std::string& errors = "") {
    std::vector<std::string> argv{VEXARO_STORE_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!errors.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  Outcome Finish(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), testsupport::ReadFileBytes(output_)};
  }

  Outcome Run(const std::vector<std::string>& args, const std::string& errors = "") {
    return Finish(Start(args, errors));
  }

  testsupport::TempDataHome home_;
  testsupport::TempFolder folder_;
  std::string output_ = folder_.File("output.txt");
  std::string target_ = folder_.File("clip.flv");
};

// A support person's first command on a fresh data folder speaks as the
// program's row does: words in the user's language, never the dictionary's
// keys. The shipped texts are installed for it, as the program's first start
// does.
TEST_F(StoreFetchTest, PrintsEachRowTextAndCompletesThroughARetry) {
  const struct {
    const char* name;
    const char* locale;
    std::string downloading, retrying, progress, completed;
  } cases[] = {
      {"English", "C", "Downloading", "Retrying in 1 s (attempt 2 of 5)", "1.0 of 3.1 Mb", "Download completed"},
      {"German", "de_DE.UTF-8", "Wird heruntergeladen", "Neuer Versuch in 1 s (Versuch 2 von 5)", "1.0 von 3.1 Mb",
       "Download abgeschlossen"},
  };
  const std::string dictionary = home_.DataFile("dictionary.ini");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dictionary);
    fs::remove(target_);
    ::setenv("LC_ALL", c.locale, 1);
    const ServedFile file{testsupport::VersionBytes(3 * kMiB, 1), "\"f\"", ""};
    const auto server = Serve(file, 0, kMiB);
    const std::string errorsFile = folder_.File("errors.txt");
    const Outcome outcome = Run({"fetch", server->Url("/clip.flv"), target_}, errorsFile);
    const std::string errors = testsupport::ReadFileBytes(errorsFile);

    EXPECT_EQ(outcome.exitCode, 0) << outcome.output << errors;
    EXPECT_EQ(outcome.output.find("MANAGER_"), std::string::npos) << outcome.output;
    EXPECT_EQ(errors.find("MANAGER_"), std::string::npos) << errors;
    EXPECT_EQ(outcome.output.rfind("status: " + c.downloading + ": " + target_ + "\n", 0), 0u) << outcome.output;
    EXPECT_NE(outcome.output.find("status: " + c.retrying + ": " + target_ + "\n"), std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("detail: " + c.progress + "\n"), std::string::npos) << outcome.output;
    const std::string last = "status: " + c.completed + ": " + target_ + "\n";
    ASSERT_GE(outcome.output.size(), last.size());
    EXPECT_EQ(outcome.output.substr(outcome.output.size() - last.size()), last);
    EXPECT_EQ(testsupport::Digest(testsupport::ReadFileBytes(target_)), testsupport::Digest(*file.bytes));
    EXPECT_FALSE(fs::exists(target_ + ".vxpart"));
    EXPECT_TRUE(fs::exists(dictionary)) << "installed as on the program's first start";
  }
}

// A data folder's own dictionary (an add-on's words) is what the program
// shows, so fetch shows it too, the shipped texts standing in only for keys
// it lacks; the file stays as it was.
TEST_F(StoreFetchTest, TheInstalledDictionaryWinsAndStays) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  const std::string dictionary = home_.DataFile("dictionary.ini");
  ASSERT_EQ(Run({"set", dictionary, "de", "MANAGER_STATUS_DOWNLOADING", "Holt", "--no-checksum"}).exitCode, 0);
  const std::string before = testsupport::ReadFileBytes(dictionary);
  const ServedFile file{testsupport::VersionBytes(kMiB, 1), "\"f\"", ""};
  const auto server = Serve(file, 0);
  const Outcome outcome = Run({"fetch", server->Url("/clip.flv"), target_});

  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_EQ(outcome.output.rfind("status: Holt: " + target_ + "\n", 0), 0u) << outcome.output;
  const std::string last = "status: Download abgeschlossen: " + target_ + "\n";
  ASSERT_GE(outcome.output.size(), last.size());
  EXPECT_EQ(outcome.output.substr(outcome.output.size() - last.size()), last);
  EXPECT_EQ(testsupport::ReadFileBytes(dictionary), before);
}

// The connections come from settings.ini (as vexaro-store set leaves them),
// or from --connections, which wins.
TEST_F(StoreFetchTest, ConnectionsFromSettingsOrTheOption) {
  const ServedFile file{testsupport::VersionBytes(16 * kMiB, 1), "\"f\"", ""};
  ASSERT_EQ(Run({"set", home_.DataFile("settings.ini"), "Transfer", "connections", "2"}).exitCode, 0);

  const auto fromSettings = Serve(file, 8 * kMiB);
  EXPECT_EQ(Run({"fetch", fromSettings->Url("/a"), target_}).exitCode, 0);
  EXPECT_EQ(fromSettings->MostBodiesAtOnce(), 2);

  const auto fromOption = Serve(file, 8 * kMiB);
  EXPECT_EQ(Run({"fetch", fromOption->Url("/a"), target_, "--connections", "3"}).exitCode, 0);
  EXPECT_EQ(fromOption->MostBodiesAtOnce(), 3);
  EXPECT_EQ(testsupport::Digest(testsupport::ReadFileBytes(target_)), testsupport::Digest(*file.bytes));
}

// --limit keeps the download to its rate over all its connections, from a
// server that would send far faster.
TEST_F(StoreFetchTest, LimitKeepsTheRate) {
  const ServedFile file{testsupport::VersionBytes(5 * kMiB, 1), "\"f\"", ""};
  const auto server = Serve(file, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"fetch", server->Url("/a"), target_, "--connections", "4", "--limit", "2M"}).exitCode, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 5.0 / 2.2) << "faster than the limit";
  EXPECT_GE(server->MostBodiesAtOnce(), 2);
  EXPECT_EQ(testsupport::Digest(testsupport::ReadFileBytes(target_)), testsupport::Digest(*file.bytes));
}

TEST_F(StoreFetchTest, InterruptCancelsAndLeavesNothing) {
  const ServedFile file{testsupport::VersionBytes(16 * kMiB, 1), "\"f\"", ""};
  const auto server = Serve(file, kMiB);
  const pid_t pid = Start({"fetch", server->Url("/clip.flv"), target_});
  ASSERT_TRUE(testsupport::WaitForFile(target_ + ".vxpart", 30000));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const Outcome outcome = Finish(pid);

  EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
  const std::string last = "status: Download canceled: " + target_ + "\n";
  ASSERT_GE(outcome.output.size(), last.size());
  EXPECT_EQ(outcome.output.substr(outcome.output.size() - last.size()), last);
  EXPECT_FALSE(fs::exists(target_ + ".vxpart"));
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(StoreFetchTest, UsageErrorsExitWith2) {
  const std::vector<std::vector<std::string>> cases = {
      {"fetch"},
      {"fetch", "http://127.0.0.1:1/a"},
      {"fetch", "http://127.0.0.1:1/a", "b", "c"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--connections"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--connections", "0"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--connections", "17"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--connections", "four"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--type"},
      {"fetch", "http://127.0.0.1:1/a", "b.mp3", "--type", "application/x-unknown"},
      {"fetch", "http://127.0.0.1:1/a", "b.xyz", "--type", "audio/wav"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--limit"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--limit", "0"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--limit", "2Q"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--limit", "M"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--limit", "-5K"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--checksum"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--checksum", "sha256:abc"},
      {"fetch", "http://127.0.0.1:1/a.m3u8", "b", "--checksum", "900150983cd24fb0d6963f7d28e17f72"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--proxy"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--proxy", "127.0.0.1:3128"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--proxy", "ftp://127.0.0.1:3128"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--proxy", "socks5://127.0.0.1:1080"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--proxy", "http://127.0.0.1"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--proxy", "http://127.0.0.1:0"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--proxy", "http://127.0.0.1:65536"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--proxy", "http://alice:pw@:3128"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--proxy", "http://:pw@127.0.0.1:3128"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--proxy", "http://alice:p%zz@127.0.0.1:3128"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--proxy", "http://my proxy:3128"},
      {"fetch", "http://127.0.0.1:1/a", "b", "--proxy", "http://[::1:3128"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(Run(args).exitCode, 2) << args.size();
    for (const char* name : {"b", "b.mp3", "b.xyz"}) EXPECT_FALSE(fs::exists(folder_.File(name)));
  }
}

}  // namespace

namespace {

// An address that answers with a playlist is saved as the stream it names,
// in the words of a row, exit 0 only for the finished file; one under DRM is
// refused in words, before any segment is asked for.
TEST_F(StoreFetchTest, SavesAStreamAndRefusesOneUnderDrm) {
  const std::string segment = folder_.File("seg.ts");
  ASSERT_EQ(std::system((testsupport::SystemConverter() +
                         " -v error -f lavfi -i testsrc=duration=2:size=160x120:rate=10 -c:v libx264"
                         " -preset ultrafast -f mpegts '" + segment + "'")
                            .c_str()),
            0);
  const auto bytes = std::make_shared<const std::string>(testsupport::ReadFileBytes(segment));
  const auto Text = [](const std::string& text, const char* type) {
    ScriptedReply reply;
    reply.content = std::make_shared<const std::string>(text);
    reply.bodyLength = text.size();
    reply.Header("Content-Type", type);
    return reply;
  };
  ScriptedServer server([&](const ScriptedRequest& r) {
    if (r.path == "/clip.m3u8") {
      return Text("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg.ts\n#EXT-X-ENDLIST\n", "text/plain");
    }
    if (r.path == "/drm.m3u8") {
      return Text("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n#EXTINF:2,\n"
                  "seg.ts\n#EXT-X-ENDLIST\n",
                  "application/vnd.apple.mpegurl");
    }
    ScriptedReply reply;
    reply.content = bytes;
    reply.bodyLength = bytes->size();
    return reply;
  });
  ASSERT_TRUE(server.Start());

  const std::string saved = folder_.File("clip.mkv");
  const Outcome done = Run({"fetch", server.Url("/clip.m3u8"), saved});
  EXPECT_EQ(done.exitCode, 0) << done.output;
  EXPECT_NE(done.output.find("status: Download completed: " + saved), std::string::npos) << done.output;
  EXPECT_NE(done.output.find("detail: 0:02 of 0:02, " + platform::ToUtf8(manager::SizeAmountText(bytes->size())) + "\n"),
            std::string::npos)
      << "the stream's time and size:\n" << done.output;
  EXPECT_EQ(done.output.find("MANAGER_"), std::string::npos) << "words, not keys:\n" << done.output;
  EXPECT_EQ(std::system((testsupport::SystemConverter() + " -v error -i '" + saved + "' -f null -").c_str()), 0);

  const std::size_t before = server.Requests().size();
  const Outcome refused = Run({"fetch", server.Url("/drm.m3u8"), folder_.File("drm.mkv")});
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_NE(refused.output.find("this video is protected (DRM)"), std::string::npos) << refused.output;
  const std::vector<ScriptedRequest> requests = server.Requests();
  for (std::size_t i = before; i < requests.size(); ++i) EXPECT_NE(requests[i].path, "/seg.ts");
  EXPECT_FALSE(fs::exists(folder_.File("drm.mkv")));
}

// With the file's type, the saved file's extension picks what the Save-As
// offers for that type, as the user's choice there does: another format is
// converted into, the type's own is the file as it came.
TEST_F(StoreFetchTest, WithATypeTheExtensionPicksTheSaveAsChoice) {
  const std::string tone = folder_.File("tone.wav");
  ASSERT_EQ(std::system((testsupport::SystemConverter() + " -v error -f lavfi -i sine=frequency=440:duration=2 '" +
                         tone + "'")
                            .c_str()),
            0);
  const ServedFile file{std::make_shared<const std::string>(testsupport::ReadFileBytes(tone)), "\"t\"", ""};
  const auto server = Serve(file, 0);
  const struct {
    const char* name;
    const char* saved;
    bool converted;
  } cases[] = {
      {"another format", "song.mp3", true},
      {"the type's own, any case", "song.WAV", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved = folder_.File(c.saved);
    const Outcome outcome = Run({"fetch", server->Url("/tone.wav"), saved, "--type", "audio/wav"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    // Only an MP3 stream goes into the MP3 container unchanged.
    const bool mp3 =
        std::system((testsupport::SystemConverter() + " -v quiet -i '" + saved + "' -c copy -f mp3 -y /dev/null")
                        .c_str()) == 0;
    EXPECT_EQ(mp3, c.converted);
    if (!c.converted) {
      EXPECT_EQ(testsupport::ReadFileBytes(saved), *file.bytes);
    }
    EXPECT_EQ(c.converted, outcome.output.find("status: Done: " + saved) != std::string::npos) << outcome.output;
  }
}

// A published digest is checked before the file takes its name: a match
// says so on the row's detail line; a mismatch fails (exit 1) and keeps the
// whole file under its unfinished name.
TEST_F(StoreFetchTest, AChecksumLetsOnlyTheRightFileTakeItsName) {
  const ServedFile file{testsupport::VersionBytes(3 * kMiB, 7), "\"c\"", ""};
  const std::string served = folder_.File("served.bin");
  testsupport::WriteFileBytes(served, *file.bytes);
  const std::string sha1 = testsupport::SystemDigest("sha1sum", served);
  ASSERT_EQ(sha1.size(), 40u);
  const auto server = Serve(file, 0);
  const struct {
    const char* name;
    std::string digest;
    int exitCode;
    std::string detail;
  } cases[] = {
      {"matching", "sha1:" + sha1, 0, "detail: SHA-1 verified\n"},
      {"not matching", "md5:900150983cd24fb0d6963f7d28e17f72", 1,
       "detail: Kept for you to check: " + target_ + ".vxpart\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target_);
    fs::remove(target_ + ".vxpart");
    const Outcome outcome = Run({"fetch", server->Url("/clip.flv"), target_, "--checksum", c.digest, "--connections", "3"});
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.output;
    EXPECT_NE(outcome.output.find(c.detail), std::string::npos) << outcome.output;
    const std::string kept = c.exitCode == 0 ? target_ : target_ + ".vxpart";
    EXPECT_EQ(testsupport::ReadFileBytes(kept), *file.bytes);
    EXPECT_FALSE(fs::exists(c.exitCode == 0 ? target_ + ".vxpart" : target_));
  }
}

// Waits until what the program writes says so (it runs meanwhile).
bool Shows(const std::function<bool()>& says) {
  for (int i = 0; i < 600; ++i) {
    if (says()) return true;
    ::usleep(50 * 1000);
  }
  return false;
}

// A live playlist is recorded until interrupted: the first Ctrl-C finishes
// the file (exit 0, a file that plays, nothing else left); a second one,
// while the file is muxed, cancels the recording and leaves nothing.
TEST_F(StoreFetchTest, AnInterruptFinishesALiveRecordingAndASecondOneCancelsIt) {
  const std::string made = folder_.File("made");
  fs::create_directories(made);
  ASSERT_EQ(std::system((testsupport::SystemConverter() +
                         " -v error -f lavfi -i testsrc=size=160x120:rate=10 -t 20 -c:v libx264 -preset ultrafast"
                         " -g 10 -f hls -hls_time 1 -hls_segment_filename '" + made + "/s%d.ts' '" + made +
                         "/all.m3u8'")
                            .c_str()),
            0);
  std::vector<std::shared_ptr<const std::string>> segments;
  for (int i = 0; fs::exists(made + "/s" + std::to_string(i) + ".ts"); ++i) {
    segments.push_back(std::make_shared<const std::string>(
        testsupport::ReadFileBytes(made + "/s" + std::to_string(i) + ".ts")));
  }
  ASSERT_GE(segments.size(), 10u);
  const struct {
    const char* name;
    int interrupts;
    int exitCode;
  } cases[] = {{"one interrupt", 1, 0}, {"a second one during the mux", 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three segments at the first read, one more every half second, no end.
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> firstRead;
    ScriptedServer server([&](const ScriptedRequest& r) {
      ScriptedReply reply;
      if (r.path == "/live.m3u8") {
        std::lock_guard<std::mutex> lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        if (!firstRead) firstRead = now;
        const std::size_t listed = std::min(
            segments.size(), 3 + static_cast<std::size_t>((now - *firstRead) / std::chrono::milliseconds(500)));
        std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
        for (std::size_t i = 0; i < listed; ++i) text += "#EXTINF:1.0,\ns" + std::to_string(i) + ".ts\n";
        reply.content = std::make_shared<const std::string>(text);
        reply.Header("Content-Type", "application/vnd.apple.mpegurl");
      } else {
        const std::size_t number = std::strtoul(r.path.c_str() + 2, nullptr, 10);
        if (number >= segments.size()) return ScriptedServer::Status(404);
        reply.content = segments[number];
      }
      reply.bodyLength = reply.content->size();
      return reply;
    });
    ASSERT_TRUE(server.Start());
    testsupport::TempFolder converter;
    if (c.interrupts == 2) {
      // A mux that runs until it is stopped.
      testsupport::UseScriptConverter(converter.Path(), "printf begun > \"$last\"\nexec sleep 600");
    } else {
      testsupport::UseSystemConverter();
    }
    const std::string saved = folder_.File("live.mkv");
    const pid_t pid = Start({"fetch", server.Url("/live.m3u8"), saved});
    // Two segments recorded (the status lines are flushed, the details not).
    ASSERT_TRUE(Shows([&] {
      std::error_code error;
      const std::uintmax_t size = fs::file_size(saved + ".vxpart.video", error);
      return !error && size > segments[0]->size() + segments[1]->size() - 1;
    })) << testsupport::ReadFileBytes(output_);
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    if (c.interrupts == 2) {
      ASSERT_TRUE(Shows([&] {
        return testsupport::ReadFileBytes(output_).find("status: Converting: ") != std::string::npos;
      })) << testsupport::ReadFileBytes(output_);
      ASSERT_EQ(::kill(pid, SIGINT), 0);
    }
    const Outcome outcome = Finish(pid);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.output;
    EXPECT_NE(outcome.output.find("status: Recording: " + saved + "\n"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find(" recorded, "), std::string::npos) << outcome.output;
    if (c.exitCode == 0) {
      EXPECT_EQ(std::system((testsupport::SystemConverter() + " -v error -xerror -i '" + saved + "' -f null -").c_str()),
                0);
      EXPECT_NE(outcome.output.find("status: Download completed: " + saved + "\n"), std::string::npos)
          << outcome.output;
    } else {
      EXPECT_FALSE(fs::exists(saved));
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder_.Path())) {
      const std::string name = entry.path().filename();
      if (name.find(".vxpart") != std::string::npos || (name.starts_with("live") && name != "live.mkv")) {
        left.push_back(name);
      }
    }
    EXPECT_EQ(left, std::vector<std::string>()) << "nothing unfinished beside it";
    fs::remove(saved);
  }
  testsupport::UseSystemConverter();
}

}  // namespace

namespace {

// A proxy from --proxy (an account in it accepted here only) or from
// settings.ini's [Proxy]; the origin answers only what came through a proxy
// (testsupport::kProxySource), and the command line's password is shown
// nowhere, also not when it is wrong.
TEST_F(StoreFetchTest, AProxyFromTheOptionOrFromSettingsCarriesTheDownload) {
  using testsupport::LoopbackProxy;
  for (const LoopbackProxy::Kind kind : {LoopbackProxy::Kind::Http, LoopbackProxy::Kind::Socks5}) {
    if (!LoopbackProxy::Available(kind)) GTEST_SKIP() << LoopbackProxy::Program(kind) << " is not installed";
  }
  const ServedFile file{testsupport::VersionBytes(6 * kMiB, 3), "\"p\"", ""};
  ScriptedServer origin([&file](const ScriptedRequest& r) {
    if (r.peer != testsupport::kProxySource) return ScriptedServer::Status(403);
    return ScriptedServer::ServeFile(r, file);
  });
  ASSERT_TRUE(origin.Start());
  fs::create_directories(folder_.File("http"));
  fs::create_directories(folder_.File("socks"));
  std::string why;
  LoopbackProxy http;
  const LoopbackProxy::Account account{"alice", "s3cret"};
  ASSERT_TRUE(http.Start(LoopbackProxy::Kind::Http, folder_.File("http"), account, why)) << why;
  LoopbackProxy socks;
  ASSERT_TRUE(socks.Start(LoopbackProxy::Kind::Socks5, folder_.File("socks"), std::nullopt, why)) << why;
  const std::string httpPort = std::to_string(http.Port());
  const std::string settings = home_.DataFile("settings.ini");
  const auto setProxy = [this, &settings](const std::string& key, const std::string& value) {
    ASSERT_EQ(Run({"set", settings, "Proxy", key, value}).exitCode, 0);
  };

  const struct {
    const char* name;
    std::vector<std::string> proxyArgs;
    std::vector<std::pair<std::string, std::string>> settings;  // [Proxy], set before
    bool done;
  } cases[] = {
      {"no proxy: refused", {}, {}, false},
      {"--proxy http with its account", {"--proxy", "http://alice:s3cret@127.0.0.1:" + httpPort + "/"}, {}, true},
      {"--proxy http, an escaped account", {"--proxy", "HTTP://%61lice:s3cr%65t@127.0.0.1:" + httpPort}, {}, true},
      {"--proxy http, a wrong password", {"--proxy", "http://alice:wrong@127.0.0.1:" + httpPort}, {}, false},
      {"--proxy socks5h", {"--proxy", socks.Url(), "--connections", "4"}, {}, true},
      {"settings.ini: manual SOCKS5",
       {},
       {{"mode", "manual"}, {"type", "socks5"}, {"host", "127.0.0.1"}, {"port", std::to_string(socks.Port())}},
       true},
      {"settings.ini: manual without a port", {}, {{"port", "0"}}, false},
      {"--proxy wins over settings.ini", {"--proxy", socks.Url()}, {}, true},
      {"settings.ini: none", {}, {{"mode", "none"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, value] : c.settings) setProxy(key, value);
    fs::remove(target_);
    const std::size_t before = origin.Requests().size();
    std::vector<std::string> args{"fetch", origin.Url("/clip.flv"), target_};
    args.insert(args.end(), c.proxyArgs.begin(), c.proxyArgs.end());
    const std::string errorsFile = folder_.File("errors.txt");
    const Outcome outcome = Run(args, errorsFile);
    const std::string errors = testsupport::ReadFileBytes(errorsFile);
    EXPECT_EQ(outcome.output.find("s3cret"), std::string::npos) << outcome.output;
    EXPECT_EQ(errors.find("s3cret"), std::string::npos) << errors;
    if (c.done) {
      EXPECT_EQ(outcome.exitCode, 0) << outcome.output << errors;
      EXPECT_TRUE(testsupport::ReadFileBytes(target_) == *file.bytes);
    } else {
      EXPECT_EQ(outcome.exitCode, 1) << outcome.output << errors;
      EXPECT_FALSE(fs::exists(target_));
    }
    if (std::string(c.name) == "settings.ini: manual without a port") {
      EXPECT_EQ(origin.Requests().size(), before) << "a proxy without a port went straight";
    }
  }
}

}  // namespace
