// What a user does with a row, offscreen, with the real worker against
// scripted loopback servers: pause and resume, cancel a paused row, retry a
// failed one, open the result or its folder.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/PartFile.h"
#include "platform/Text.h"
#include "settings/IniFile.h"
#include "settings/Settings.h"
#include "support/Downloads.h"
#include "support/ScriptedServer.h"
#include "support/ShippedTexts.h"
#include "support/TempFolder.h"
#include "manager/DownloadRowWidget.h"

namespace {

using testsupport::ScriptedReply;
using testsupport::ScriptedRequest;
using testsupport::ScriptedServer;
using manager::DownloadRowWidget;
using manager::ToQString;
namespace fs = std::filesystem;

constexpr std::uint64_t kSize = 3 * 1024 * 1024;

// Catches what the row hands to the desktop (the real handler would start
// an application).
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> urls;
 public slots:
  void Open(const QUrl& url) { urls.push_back(url); }
};

class RowActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "*", 1);
    settings::Settings::GetInstance();
    ASSERT_TRUE(testsupport::InstallShippedTexts());
    // One connection, one try: each request of a test is one the test made.
    settings::IniFile file(settings::Settings::GetDataPath(u"settings.ini"), true);
    file.Read();
    file.SetSection(u"Transfer", {{u"connections", u"1"}, {u"tries", u"1"}});
    ASSERT_TRUE(file.Write());
    window_.resize(420, 100);
    window_.show();
  }

  void TearDown() override {
    for (auto& row : rows_) row->stop.Stop();
    for (auto& row : rows_) EXPECT_TRUE(QTest::qWaitFor([&] { return !row->WorkerRunning(); }, 60000));
    rows_.clear();
    server_.reset();
  }

  void Serve(ScriptedServer::Handler handler) {
    server_ = std::make_unique<ScriptedServer>(std::move(handler));
    ASSERT_TRUE(server_->Start());
  }

  // A row saving the stream served into target, muxed by the real converter.
  template <typename Stream>
  DownloadRowWidget* MakeStreamRow(const Stream& stream, const std::u16string& target) {
    Serve([&stream](const ScriptedRequest& request) { return stream.Answer(request); });
    testsupport::UseSystemConverter();
    rows_.push_back(std::make_unique<DownloadRowWidget>(
        transfer::DownloadOrder{.url = platform::FromUtf8(server_->Url("/clip.m3u8")),
                                .targetPath = target,
                                .stream = transfer::QualityChoice{}},
        0));
    DownloadRowWidget* row = rows_.back().get();
    row->Create(&window_, QRect(5, 10, 395, DownloadRowWidget::GetItemHeight()), 1600);
    return row;
  }

  DownloadRowWidget* MakeRow() {
    rows_.push_back(std::make_unique<DownloadRowWidget>(
        transfer::DownloadOrder{.url = platform::FromUtf8(server_->Url("/clip.flv")), .targetPath = Target16()}, 0));
    DownloadRowWidget* row = rows_.back().get();
    row->Create(&window_, QRect(5, 10, 395, DownloadRowWidget::GetItemHeight()), 1600);
    return row;
  }

  // Waits until the row is paused (its worker gone, its state kept).
  static bool WaitPaused(DownloadRowWidget* row) {
    return QTest::qWaitFor([row] { return row->IsPaused() && !row->WorkerRunning(); }, 30000);
  }
  static bool WaitFinished(DownloadRowWidget* row) { return QTest::qWaitFor([row] { return row->IsFinished(); }, 60000); }
  // Bytes have arrived and been reported.
  static bool WaitForBytes(DownloadRowWidget* row) {
    return QTest::qWaitFor([row] { return row->DetailText().contains(" of "); }, 30000);
  }

  std::string Target() const { return work_.File("clip.flv"); }
  std::u16string Target16() const { return work_.File16("clip.flv"); }
  std::string Unfinished() const { return Target() + ".vxpart"; }
  static bool Shown(const DownloadRowWidget* row, const QString& status) {
    const std::vector<QString>& shown = row->AppliedStatusTexts();
    return std::find(shown.begin(), shown.end(), status) != shown.end();
  }

  testsupport::TempDataHome home_;
  testsupport::TempFolder work_;
  std::unique_ptr<ScriptedServer> server_;
  QWidget window_;
  std::vector<std::unique_ptr<DownloadRowWidget>> rows_;
};

// Pause stops at once and keeps what arrived; Resume asks only for the rest
// of the same version and the file comes out whole.
TEST_F(RowActionsTest, PauseThenResumeGivesTheWholeFileAskingOnlyTheRest) {
  const testsupport::ServedFile file{testsupport::VersionBytes(kSize, 1), "\"v1\"", ""};
  Serve([&file](const ScriptedRequest& request) {
    ScriptedReply reply = ScriptedServer::ServeFile(request, file);
    if (request.index == 0) reply.bytesPerSecond = 400 * 1024;
    return reply;
  });
  DownloadRowWidget* row = MakeRow();
  ASSERT_TRUE(WaitForBytes(row));
  EXPECT_EQ(row->VisibleButtons(), (QStringList{"Pause", "Cancel"}));

  row->findChild<QPushButton*>("Pause")->click();
  ASSERT_TRUE(WaitPaused(row));
  EXPECT_EQ(row->StatusText(), ToQString(u"Paused: " + Target16()));
  EXPECT_TRUE(row->DetailText().contains(" of 3.1 Mb")) << row->DetailText().toStdString();
  EXPECT_FALSE(row->IsFinished());
  EXPECT_EQ(row->VisibleButtons(), (QStringList{"Resume", "Cancel"}));
  ASSERT_TRUE(row->LastResumeState());
  const std::uint64_t kept = row->LastResumeState()->onDisk.Total();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kSize);
  EXPECT_TRUE(fs::exists(Unfinished()));
  EXPECT_FALSE(fs::exists(Target()));

  row->findChild<QPushButton*>("Resume")->click();
  ASSERT_TRUE(WaitFinished(row));
  EXPECT_EQ(row->CurrentState(), DownloadRowWidget::State::Done);
  EXPECT_EQ(testsupport::Digest(testsupport::ReadFileBytes(Target())), testsupport::Digest(*file.bytes));
  EXPECT_FALSE(fs::exists(Unfinished()));
  const std::vector<ScriptedRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(requests[1].Header("if-range"), "\"v1\"");
  EXPECT_EQ(row->VisibleButtons(), (QStringList{"Open", "ShowInFolder"}));
}

// A server that cannot continue (no ranges, no validator): Resume fetches the
// file again from its start and says so.
TEST_F(RowActionsTest, ResumeFromAServerWithoutRangesStartsOverAndSaysSo) {
  const testsupport::ServedFile file{testsupport::VersionBytes(kSize, 2), "", ""};
  Serve([&file](const ScriptedRequest& request) {
    ScriptedReply reply = ScriptedServer::ServeFile(request, file, testsupport::FileBehaviour{false, false, true});
    if (request.index == 0) reply.bytesPerSecond = 400 * 1024;
    return reply;
  });
  DownloadRowWidget* row = MakeRow();
  ASSERT_TRUE(WaitForBytes(row));
  row->Pause();
  ASSERT_TRUE(WaitPaused(row));
  EXPECT_TRUE(row->Resume());
  ASSERT_TRUE(WaitFinished(row));
  EXPECT_TRUE(Shown(row, ToQString(u"Starting over, the server cannot resume: " + Target16())));
  EXPECT_EQ(testsupport::Digest(testsupport::ReadFileBytes(Target())), testsupport::Digest(*file.bytes));
  const std::vector<ScriptedRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // From its start (a fresh download probes for ranges with bytes=0-).
  const std::string range = requests[1].Header("range");
  EXPECT_TRUE(range.empty() || range == "bytes=0-") << range;
}

// Cancel on a paused row: nothing of the download is left, and the row is
// finished as cancelled.
TEST_F(RowActionsTest, CancelWhilePausedLeavesNothing) {
  const testsupport::ServedFile file{testsupport::VersionBytes(kSize, 3), "\"v3\"", ""};
  Serve([&file](const ScriptedRequest& request) {
    ScriptedReply reply = ScriptedServer::ServeFile(request, file);
    reply.bytesPerSecond = 400 * 1024;
    return reply;
  });
  DownloadRowWidget* row = MakeRow();
  ASSERT_TRUE(WaitForBytes(row));
  row->Pause();
  ASSERT_TRUE(WaitPaused(row));
  ASSERT_TRUE(fs::exists(Unfinished()));
  row->findChild<QPushButton*>("Cancel")->click();
  EXPECT_TRUE(row->IsFinished());
  EXPECT_EQ(row->CurrentState(), DownloadRowWidget::State::Cancelled);
  EXPECT_EQ(row->StatusText(), ToQString(u"Download canceled: " + Target16()));
  EXPECT_FALSE(fs::exists(Unfinished()));
  EXPECT_FALSE(fs::exists(Target()));
  EXPECT_TRUE(row->VisibleButtons().isEmpty());
  EXPECT_EQ(server_->Requests().size(), 1u);
}

// A failed transfer keeps its bytes while the row is there: Retry continues
// from them. So it does after a Pause that landed as the last connection
// failed for good and left its signal behind: the new worker must not take it
// for a Cancel and remove the bytes.
class RetryTest : public RowActionsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RetryTest, ContinuesFromWhatIsOnDisk) {
  const bool pauseCameTooLate = GetParam();
  const testsupport::ServedFile file{testsupport::VersionBytes(kSize, 4), "\"v4\"", ""};
  Serve([&file](const ScriptedRequest& request) {
    ScriptedReply reply = ScriptedServer::ServeFile(request, file);
    if (request.index == 0) reply.cutAfter = 1024 * 1024;
    return reply;
  });
  DownloadRowWidget* row = MakeRow();
  ASSERT_TRUE(WaitFinished(row));
  EXPECT_EQ(row->CurrentState(), DownloadRowWidget::State::Failed);
  EXPECT_TRUE(row->StatusText().contains("connection lost")) << row->StatusText().toStdString();
  EXPECT_EQ(row->VisibleButtons(), (QStringList{"Retry"}));
  EXPECT_TRUE(fs::exists(Unfinished()));
  if (pauseCameTooLate) {
    // What Pause() does, had the worker still been looking.
    row->stop.Pause();
  }

  row->findChild<QPushButton*>("Retry")->click();
  EXPECT_FALSE(row->IsFinished());
  ASSERT_TRUE(WaitFinished(row));
  EXPECT_EQ(row->CurrentState(), DownloadRowWidget::State::Done) << row->StatusText().toStdString();
  EXPECT_EQ(testsupport::Digest(testsupport::ReadFileBytes(Target())), testsupport::Digest(*file.bytes));
  const std::vector<ScriptedRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("range"), "bytes=1048576-");
}

INSTANTIATE_TEST_SUITE_P(Rows, RetryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterAPauseThatCameTooLate" : "Plain"; });

// A row that came back without a state (its program ended before the first
// report): Cancel removes the unfinished file it may have left, unless a
// download that runs holds it.
TEST_F(RowActionsTest, CancelOfARowBackWithoutStateRemovesItsUnfinishedFile) {
  Serve([](const ScriptedRequest&) { return ScriptedServer::Status(404); });
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "left behind");
    testsupport::WriteFileBytes(Unfinished(), "left by the ended run");
    platform::PartFile other;
    if (held) {
      ASSERT_TRUE(other.Open(platform::FromUtf8(Unfinished()), false));
    }
    rows_.push_back(std::make_unique<DownloadRowWidget>(
        transfer::DownloadOrder{.url = platform::FromUtf8(server_->Url("/clip.flv")), .targetPath = Target16()}, 0));
    DownloadRowWidget* row = rows_.back().get();
    row->CreatePaused(&window_, QRect(5, 10, 395, DownloadRowWidget::GetItemHeight()), 1600, transfer::ResumeState());
    row->findChild<QPushButton*>("Cancel")->click();
    EXPECT_EQ(row->CurrentState(), DownloadRowWidget::State::Cancelled);
    EXPECT_EQ(fs::exists(Unfinished()), held);
    other.Close();
    fs::remove(Unfinished());
  }
  EXPECT_TRUE(server_->Requests().empty());
}

// A program ended while the converter ran: the restored row converts the
// download it already has and fetches nothing.
TEST_F(RowActionsTest, ARowBackFromADuringConversionKillConvertsWithoutFetching) {
  Serve([](const ScriptedRequest&) { return ScriptedServer::Status(500); });
  const std::string temp = work_.File("vx_1.flv");
  ASSERT_TRUE(testsupport::MakeClip(temp, 2));
  testsupport::UseSystemConverter();
  const std::u16string target = work_.File16("song.mp3");
  transfer::ResumeState placed = transfer::FreshState(platform::FromUtf8(server_->Url("/clip.flv")),
                                                      platform::FromUtf8(temp));
  placed.size = fs::file_size(temp);
  placed.etag = "\"v1\"";
  placed.rangesWork = true;
  placed.partOnDisk = false;
  rows_.push_back(std::make_unique<DownloadRowWidget>(
      transfer::DownloadOrder{.url = platform::FromUtf8(server_->Url("/clip.flv")),
                             .targetPath = target,
                             .tempPath = platform::FromUtf8(temp),
                             .conversionArgs = u"-acodec libmp3lame -ab 160k -ac 2 -ar 44100"},
      0));
  DownloadRowWidget* row = rows_.back().get();
  row->CreatePaused(&window_, QRect(5, 10, 395, DownloadRowWidget::GetItemHeight()), 1600, placed);
  ASSERT_TRUE(row->Resume());
  ASSERT_TRUE(WaitFinished(row));
  EXPECT_EQ(row->CurrentState(), DownloadRowWidget::State::Done) << row->StatusText().toStdString();
  EXPECT_GT(fs::file_size(platform::ToUtf8(target)), 10000u);
  EXPECT_TRUE(server_->Requests().empty());

  // Without the download there, or not whole, it is fetched again.
  const std::u16string second = work_.File16("song2.mp3");
  testsupport::WriteFileBytes(temp, "cut short");
  rows_.push_back(std::make_unique<DownloadRowWidget>(
      transfer::DownloadOrder{.url = platform::FromUtf8(server_->Url("/clip.flv")),
                             .targetPath = second,
                             .tempPath = platform::FromUtf8(temp),
                             .conversionArgs = u"-acodec libmp3lame"},
      0));
  row = rows_.back().get();
  row->CreatePaused(&window_, QRect(5, 10, 395, DownloadRowWidget::GetItemHeight()), 1601, placed);
  ASSERT_TRUE(row->Resume());
  ASSERT_TRUE(WaitFinished(row));
  EXPECT_EQ(row->CurrentState(), DownloadRowWidget::State::Failed);
  EXPECT_FALSE(server_->Requests().empty());
}

// A stream's segments (TS of a second each, made by the converter) and the
// playlist that lists them, served slowly enough to be paused. A live one
// lists three at its first read and one more every half second from then
// on, and never ends.
struct ServedStream {
  std::vector<std::shared_ptr<const std::string>> segments;
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  bool live = false;
  mutable std::mutex mutex;
  mutable std::optional<std::chrono::steady_clock::time_point> firstRead;

  std::string LivePlaylist() const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!firstRead) firstRead = now;
    const std::size_t listed =
        std::min(segments.size(), 3 + static_cast<std::size_t>((now - *firstRead) / std::chrono::milliseconds(500)));
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (std::size_t i = 0; i < listed; ++i) text += "#EXTINF:1.0,\ns" + std::to_string(i) + ".ts\n";
    return text;
  }

  bool Make(const std::string& folder, int seconds) {
    const std::string source = folder + "/source.ts";
    if (std::system(("'" + testsupport::SystemConverter() + "' -v error -f lavfi -i testsrc=size=320x240:rate=25 -t " +
                     std::to_string(seconds) + " -c:v libx264 -preset ultrafast -g 25 -f hls -hls_time 1 " +
                     "-hls_segment_filename '" + folder + "/s%d.ts' '" + folder + "/index.m3u8'")
                        .c_str()) != 0) {
      return false;
    }
    for (int i = 0; i < seconds; ++i) {
      segments.push_back(std::make_shared<const std::string>(
          testsupport::ReadFileBytes(folder + "/s" + std::to_string(i) + ".ts")));
      playlist += "#EXTINF:1.0,\ns" + std::to_string(i) + ".ts\n";
    }
    playlist += "#EXT-X-ENDLIST\n";
    return !segments.front()->empty();
  }
  ScriptedReply Answer(const ScriptedRequest& request) const {
    ScriptedReply reply;
    if (request.path == "/clip.m3u8") {
      reply.content = std::make_shared<const std::string>(live ? LivePlaylist() : playlist);
      reply.Header("Content-Type", "application/vnd.apple.mpegurl");
    } else {
      const std::size_t number = std::strtoul(request.path.c_str() + 2, nullptr, 10);
      if (number >= segments.size()) return ScriptedServer::Status(404);
      reply.content = segments[number];
      if (!live) reply.bytesPerSecond = 200 * 1024;
    }
    reply.bodyLength = reply.content->size();
    return reply;
  }
};

// Every frame of the file decodes.
bool Plays(const std::u16string& path) {
  return std::system(("'" + testsupport::SystemConverter() + "' -v error -xerror -i '" + platform::ToUtf8(path) +
                      "' -f null -")
                         .c_str()) == 0;
}

// A stream's row pauses and resumes as a file's does: Pause while its
// segments come, Resume fetches only the segments it lacks, the mux shows
// the converter's words and the result plays.
TEST_F(RowActionsTest, AStreamRowPausesAndResumesFetchingOnlyWhatItLacks) {
  ServedStream stream;
  ASSERT_TRUE(stream.Make(work_.Path(), 6));
  const std::u16string target = work_.File16("stream.mp4");
  DownloadRowWidget* row = MakeStreamRow(stream, target);
  // The stream's time, not its bytes; a whole segment written before the
  // pause, so that the resume has one it must not ask for again (a slow
  // machine may show bytes of the first segment long before its end).
  ASSERT_TRUE(QTest::qWaitFor(
      [row] { return row->DetailText().contains(QRegularExpression("^0:0[1-5] of 0:06, ")); }, 30000))
      << row->DetailText().toStdString();
  EXPECT_EQ(row->VisibleButtons(), (QStringList{"Pause", "Cancel"}));
  row->findChild<QPushButton*>("Pause")->click();
  ASSERT_TRUE(WaitPaused(row));
  EXPECT_EQ(row->VisibleButtons(), (QStringList{"Resume", "Cancel"}));
  ASSERT_TRUE(row->LastResumeState() && row->LastResumeState()->stream);
  const std::uint64_t written = row->LastResumeState()->stream->tracks[0].segments;
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, 6u);
  EXPECT_TRUE(fs::exists(platform::ToUtf8(target) + ".vxpart.video"));

  row->findChild<QPushButton*>("Resume")->click();
  ASSERT_TRUE(WaitFinished(row));
  EXPECT_EQ(row->CurrentState(), DownloadRowWidget::State::Done) << row->StatusText().toStdString();
  EXPECT_TRUE(Shown(row, ToQString(u"Converting: " + target)));
  EXPECT_TRUE(Plays(target));
  std::map<std::string, int> asked;
  for (const ScriptedRequest& request : server_->Requests()) ++asked[request.path];
  // The segments written before the pause are never asked again; those in
  // flight then (several connections fetch ahead) are, once more at most.
  for (std::uint64_t i = 0; i < 6; ++i) {
    const int times = asked["/s" + std::to_string(i) + ".ts"];
    EXPECT_GE(times, 1) << "segment " << i;
    EXPECT_LE(times, i < written ? 1 : 2) << "segment " << i << ", " << written << " written before the pause";
  }
  EXPECT_FALSE(fs::exists(platform::ToUtf8(target) + ".vxpart.video"));
}

// A live stream's row records: it says so, its Pause reads "Stop recording",
// and that finishes the file; the row ends done with it.
TEST_F(RowActionsTest, ALiveStreamRowRecordsUntilStopRecording) {
  ServedStream stream;
  stream.live = true;
  ASSERT_TRUE(stream.Make(work_.Path(), 20));
  const std::u16string target = work_.File16("live.mkv");
  DownloadRowWidget* row = MakeStreamRow(stream, target);
  // Two seconds recorded, or more: the row shows the latest of what came.
  const QRegularExpression recorded("^0:0([2-9]) recorded, ");
  ASSERT_TRUE(QTest::qWaitFor([&] { return recorded.match(row->DetailText()).hasMatch(); }, 30000))
      << row->DetailText().toStdString();
  EXPECT_EQ(row->StatusText(), ToQString(u"Recording: " + target));
  EXPECT_TRUE(row->Job().Live());
  QPushButton* pause = row->findChild<QPushButton*>("Pause");
  EXPECT_EQ(row->VisibleButtons(), (QStringList{"Pause", "Cancel"}));
  EXPECT_EQ(pause->toolTip(), "Stop recording");
  pause->click();
  ASSERT_TRUE(WaitFinished(row));
  EXPECT_EQ(row->CurrentState(), DownloadRowWidget::State::Done) << row->StatusText().toStdString();
  EXPECT_EQ(row->ResultPath(), target);
  EXPECT_EQ(row->VisibleButtons(), (QStringList{"Open", "ShowInFolder"}));
  EXPECT_TRUE(Plays(target));
  EXPECT_FALSE(fs::exists(platform::ToUtf8(target) + ".vxpart.video"));
}

// Open hands the file, Show in folder its folder, to the desktop.
TEST_F(RowActionsTest, OpenAndShowInFolderHandTheResultToTheDesktop) {
  const testsupport::ServedFile file{testsupport::VersionBytes(1000, 5), "", ""};
  Serve([&file](const ScriptedRequest& request) { return ScriptedServer::ServeFile(request, file); });
  // No file manager answers on this bus: Show in folder opens the folder.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "Open");
  DownloadRowWidget* row = MakeRow();
  ASSERT_TRUE(WaitFinished(row));
  EXPECT_EQ(row->ResultPath(), Target16());
  row->findChild<QPushButton*>("Open")->click();
  row->findChild<QPushButton*>("ShowInFolder")->click();
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  ASSERT_EQ(catcher.urls.size(), 2u);
  EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(QString::fromStdString(Target())));
  EXPECT_EQ(catcher.urls[1], QUrl::fromLocalFile(QString::fromStdString(work_.Path())));
}

}  // namespace

#include "row_actions_test.moc"
