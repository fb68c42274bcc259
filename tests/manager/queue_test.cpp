// The window's queue, its shared speed limit and its history, with real
// workers against a loopback server whose answers the test holds back or
// counts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ManagerFixture.h"
#include "manager/DownloadHistory.h"
#include "manager/TransferSettings.h"
#include "platform/Text.h"

namespace {

using namespace std::chrono_literals;
using State = manager::DownloadRowWidget::State;
using manager::DownloadFileDialog;

// Runs the event loop until done() or the time is up, calling each() on every
// turn.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, const std::function<void()>& each) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    each();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Downloads the test lets finish one by one: /gate/<name> answers its first
// bytes at once and the rest once Open(name) is called. No length and no
// ranges, so each download holds exactly one connection.
class Gates {
 public:
  void Add(testsupport::LoopbackServer& server) {
    server.Http().Get(R"(/gate/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      {
        const std::lock_guard lock(mutex_);
        asked_.push_back(name);
      }
      res.set_chunked_content_provider("application/octet-stream", [this, name](std::size_t offset,
                                                                               httplib::DataSink& sink) {
        if (offset == 0) {
          const std::string first(1000, 'a');
          return sink.write(first.data(), first.size());
        }
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, 60s, [&] { return open_.count(name) > 0 || stopping_; })) return false;
        lock.unlock();
        const std::string rest(1000, 'b');
        sink.write(rest.data(), rest.size());
        sink.done();
        return true;
      });
    });
  }
  void Open(const std::string& name) {
    const std::lock_guard lock(mutex_);
    open_.insert(name);
    cv_.notify_all();
  }
  void OpenAll() {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Asked() {
    const std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::string> open_;
  std::vector<std::string> asked_;
  bool stopping_ = false;
};

// /count/<id>/<size>: a file of size bytes with ranges, counting what it
// sent for each id.
class Counters {
 public:
  void Add(testsupport::LoopbackServer& server) {
    server.Http().Get(R"(/count/(\d+)/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int id = std::stoi(req.matches[1]);
      res.set_content_provider(static_cast<std::size_t>(std::stoull(req.matches[2])), "application/octet-stream",
                               [this, id](std::size_t, std::size_t remaining, httplib::DataSink& sink) {
                                 static const std::string block(16384, 'x');
                                 const std::size_t piece = std::min(remaining, block.size());
                                 if (!sink.write(block.data(), piece)) return false;
                                 sent_[id] += piece;
                                 return true;
                               });
    });
  }
  std::uint64_t Sent(int id) const { return sent_[id].load(); }

 private:
  mutable std::atomic<std::uint64_t> sent_[8]{};
};

class QueueTest : public testsupport::ManagerFixture {
 protected:
  void SetUp() override {
    gates_.Add(server_);
    counters_.Add(server_);
    ManagerFixture::SetUp();
  }
  void TearDown() override {
    gates_.OpenAll();
    manager::ProcessRateLimit().SetRate(0);
    ManagerFixture::TearDown();
  }

  // Runs the event loop until done() or the time is up, counting meanwhile
  // the most transfers that ran at once.
  bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return RunUntil(done, limit, [this] {
      if (dialog_) mostRunning_ = std::max(mostRunning_, dialog_->TransfersRunning());
    });
  }
  transfer::DownloadOrder Gate(const std::string& name) {
    return transfer::DownloadOrder{.url = Url("/gate/" + name), .targetPath = File(name)};
  }
  manager::DownloadRowWidget* RowOf(const std::string& name) { return RowSavingTo(File(name)); }
  bool Running(const std::string& name) {
    manager::DownloadRowWidget* row = RowOf(name);
    return row && row->CurrentState() == State::Running && row->WorkerRunning();
  }
  // The queued rows' names, in the queue's order (the window's).
  std::vector<std::string> QueuedOrder() {
    std::vector<std::string> names;
    for (int i = 0; i < dialog_->RowCount(); ++i) {
      if (dialog_->Row(i)->Queued()) {
        names.push_back(std::filesystem::path(platform::ToUtf8(dialog_->Row(i)->Order().targetPath)).filename());
      }
    }
    return names;
  }
  bool Asked(const std::string& name) {
    const std::vector<std::string> asked = gates_.Asked();
    return std::find(asked.begin(), asked.end(), name) != asked.end();
  }

  Gates gates_;
  Counters counters_;
  int mostRunning_ = 0;
};

TEST_F(QueueTest, AtMostNTransferInTheirOrderAndStartNowJumpsTheQueue) {
  DownloadFileDialog& dialog = Open("/gate/a", File("a"));
  dialog.SetQueueSize(2);
  for (const char* name : {"b", "c", "d", "e"}) dialog.AddDownload(Gate(name));
  ASSERT_TRUE(Until([&] { return Asked("a") && Asked("b"); }));
  EXPECT_EQ(dialog.TransfersRunning(), 2);
  EXPECT_EQ(QueuedOrder(), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(RowOf("c")->StatusText(), QStringLiteral("Queued: ") + QString::fromStdU16String(File("c")));
  EXPECT_EQ(RowOf("c")->VisibleButtons(), (QStringList{QStringLiteral("Resume"), QStringLiteral("Cancel")}));

  // e moves to the front of the queue; a row that is no queued one does not move.
  EXPECT_TRUE(dialog.MoveQueued(RowOf("e"), -1));
  EXPECT_TRUE(dialog.MoveQueued(RowOf("e"), -1));
  EXPECT_FALSE(dialog.MoveQueued(RowOf("e"), -1)) << "first in the queue already";
  EXPECT_FALSE(dialog.MoveQueued(RowOf("a"), 1)) << "a running row is not in the queue";
  EXPECT_EQ(QueuedOrder(), (std::vector<std::string>{"e", "c", "d"}));
  // Its place in the window follows: above c now.
  EXPECT_LT(RowOf("e")->y(), RowOf("c")->y());

  // A finished transfer lets the first queued one in.
  gates_.Open("a");
  ASSERT_TRUE(Until([&] { return RowOf("a")->IsFinished() && Running("e"); }));
  EXPECT_EQ(RowOf("a")->CurrentState(), State::Done);
  EXPECT_EQ(QueuedOrder(), (std::vector<std::string>{"c", "d"}));

  // A paused row leaves the queue and lets the next one in; its Resume
  // waits for a turn while the queue is full.
  RowOf("b")->Pause();
  ASSERT_TRUE(Until([&] { return RowOf("b")->IsPaused() && Running("c"); }));
  EXPECT_FALSE(RowOf("b")->Queued());
  EXPECT_EQ(QueuedOrder(), (std::vector<std::string>{"d"}));
  RowOf("b")->findChild<QPushButton*>(QStringLiteral("Resume"))->click();
  EXPECT_TRUE(RowOf("b")->Queued()) << "the queue is full: Resume waits its turn";
  // At its place in the window, which is the queue's order.
  EXPECT_EQ(QueuedOrder(), (std::vector<std::string>{"b", "d"}));
  EXPECT_LE(mostRunning_, 2);

  // Start now: at once, past the others.
  QMenu* menu = dialog.RowMenu(RowOf("b"));
  QAction* startNow = menu->findChild<QAction*>(QStringLiteral("startNowAction"));
  ASSERT_NE(startNow, nullptr);
  startNow->trigger();
  delete menu;
  ASSERT_TRUE(Until([&] { return Running("b"); }));
  EXPECT_TRUE(RowOf("d")->Queued()) << "d still waits";
  EXPECT_EQ(dialog.TransfersRunning(), 3);

  // The rest in order: d only once two have ended.
  gates_.Open("e");
  ASSERT_TRUE(Until([&] { return RowOf("e")->IsFinished(); }));
  QApplication::processEvents();
  EXPECT_TRUE(RowOf("d")->Queued()) << "still two running (c and b)";
  gates_.Open("c");
  ASSERT_TRUE(Until([&] { return Running("d"); }));
  gates_.Open("b");
  gates_.Open("d");
  ASSERT_TRUE(Until([&] { return AllFinished(); }));
  const std::vector<std::string> asked = gates_.Asked();
  // b was asked twice (before and after its pause).
  std::vector<std::string> firstAsks;
  for (const std::string& name : asked) {
    if (std::find(firstAsks.begin(), firstAsks.end(), name) == firstAsks.end()) firstAsks.push_back(name);
  }
  EXPECT_EQ(firstAsks, (std::vector<std::string>{"a", "b", "e", "c", "d"}));
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    EXPECT_EQ(RowOf(name)->CurrentState(), State::Done) << name;
    EXPECT_EQ(std::filesystem::file_size(platform::ToUtf8(File(name))), 2000u) << name;
  }
}

TEST_F(QueueTest, CancellingAQueuedRowTouchesNothingAndAQueueGrowsLive) {
  DownloadFileDialog& dialog = Open("/gate/a", File("a"));
  dialog.SetQueueSize(1);
  dialog.AddDownload(Gate("b"));
  dialog.AddDownload(Gate("c"));
  // A file of the same name made by someone else stays as it is.
  { std::ofstream(platform::ToUtf8(File("b.vxpart"))) << "not ours"; }
  ASSERT_TRUE(Until([&] { return Asked("a"); }));
  RowOf("b")->CancelStopped();
  EXPECT_EQ(RowOf("b")->CurrentState(), State::Cancelled);
  EXPECT_TRUE(std::filesystem::exists(platform::ToUtf8(File("b.vxpart"))));
  EXPECT_FALSE(Asked("b"));
  // A larger queue starts the waiting row at once.
  dialog.SetQueueSize(2);
  ASSERT_TRUE(Until([&] { return Running("c"); }));
}

// The window's limit over 3 rows of 4 connections each: the total stays at
// the limit, the rows share it fairly, and a new limit holds within a second.
TEST_F(QueueTest, SharedLimitHoldsAcrossRowsAndFollowsAChange) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kSize = 400 * kMiB;
  DownloadFileDialog& dialog = Open("/count/0/" + std::to_string(kSize), File("0"), false, u"",
                                    static_cast<std::int64_t>(kSize));
  dialog.SetSpeedLimit(2 * kMiB);
  for (int id = 1; id < 3; ++id) {
    dialog.AddDownload(transfer::DownloadOrder{.url = Url("/count/" + std::to_string(id) + "/" + std::to_string(kSize)),
                                               .targetPath = File(std::to_string(id)),
                                               .size = static_cast<std::int64_t>(kSize)});
  }
  // Rates per row over a window timed by the clock, not by what was asked
  // of the wait: under the sanitizers the event loop comes back late, and a
  // window taken as exactly its request counted those bytes as too fast.
  const auto sent = [this] { return std::vector<std::uint64_t>{counters_.Sent(0), counters_.Sent(1), counters_.Sent(2)}; };
  const auto ratesOver = [this, &sent](std::chrono::milliseconds window) {
    const std::vector<std::uint64_t> before = sent();
    const auto start = std::chrono::steady_clock::now();
    Until([] { return false; }, window);
    const std::vector<std::uint64_t> after = sent();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> rates;
    for (int id = 0; id < 3; ++id) rates.push_back(static_cast<double>(after[id] - before[id]) / seconds / kMiB);
    return rates;
  };
  const auto sum = [](const std::vector<double>& rates) { return std::accumulate(rates.begin(), rates.end(), 0.0); };

  // Past the start, where the connections open and the buckets fill.
  Until([] { return false; }, 2s);
  const std::vector<double> rates = ratesOver(10s);
  const double total = sum(rates);
  std::printf("limit 2 MiB/s: %.3f MiB/s together; rows %.3f %.3f %.3f MiB/s\n", total, rates[0], rates[1],
              rates[2]);
  // The server counts what it handed to the socket, which runs ahead of the
  // worker by the socket buffers at most.
  EXPECT_LE(total, 2.2);
  EXPECT_GE(total, 1.6);
  const auto [low, high] = std::minmax_element(rates.begin(), rates.end());
  EXPECT_LE(*high, *low * 1.25) << "rows share the limit fairly";

  // A new limit holds within a second.
  dialog.SetSpeedLimit(4 * kMiB);
  Until([] { return false; }, 1s);
  const double raised = sum(ratesOver(2s));
  std::printf("limit 4 MiB/s: %.3f MiB/s together\n", raised);
  EXPECT_GE(raised, 3.4);
  EXPECT_LE(raised, 4.4);

  // A row's own limit within the shared one.
  dialog.Row(0)->SetSpeedLimit(kMiB / 2);
  Until([] { return false; }, 1s);
  const double rowRate = ratesOver(3s)[0];
  std::printf("row limited to 0.5 MiB/s: %.3f MiB/s\n", rowRate);
  EXPECT_LE(rowRate, 0.6);
  EXPECT_GE(rowRate, 0.35);
  for (int i = 0; i < dialog.RowCount(); ++i) dialog.Row(i)->Pause();
  ASSERT_TRUE(Until([&] { return dialog.TransfersRunning() == 0; }));
}

// Retry after a checksum mismatch fetches the file again rather than check
// the same bytes again: a server that sent a damaged copy once is asked anew.
TEST_F(QueueTest, RetryAfterAChecksumMismatchStartsTheFileOver) {
  const std::string good(300000, 'g');
  std::string bad = good;
  bad[123456] = 'x';
  std::atomic<bool> damaged{true};
  server_.Http().Get("/flaky", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(damaged ? bad : good, "application/octet-stream");
  });
  const std::u16string target = File("flaky.bin");
  transfer::DownloadOrder order{.url = Url("/flaky"), .targetPath = target};
  { std::ofstream(work_.File("good"), std::ios::binary) << good; }
  const std::string digest = testsupport::SystemDigest("sha256sum", work_.File("good"));
  order.digest = transfer::ParseExpectedDigest(platform::FromUtf8(digest));
  ASSERT_TRUE(order.digest);
  dialog_ = std::make_unique<DownloadFileDialog>(order);
  dialog_->show();
  manager::DownloadRowWidget* row = dialog_->Row(0);
  ASSERT_TRUE(Until([&] { return row->IsFinished(); }));
  ASSERT_EQ(row->CurrentState(), State::Failed);
  EXPECT_EQ(row->LastOutcome().failure.reason, transfer::FailureReason::ChecksumMismatch);
  damaged = false;
  ASSERT_TRUE(row->Retry());
  ASSERT_TRUE(Until([&] { return row->IsFinished(); }));
  ASSERT_EQ(row->CurrentState(), State::Done) << row->StatusText().toStdString();
  std::ifstream in(platform::ToUtf8(target), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), good);
}

// "Close when finished" does not close the window under the New download
// question when the last row ends meanwhile; it closes once the question is
// answered with nothing added.
TEST_F(QueueTest, CloseWhenFinishedWaitsForTheNewDownloadQuestion) {
  DownloadFileDialog& dialog = Open("/bytes/1000", File("quick.bin"), true);
  bool visibleAtTheEnd = false;
  dialog.SetNewDownloadHandler([&] {
    ASSERT_TRUE(Until([&] { return dialog.Row(0)->IsFinished(); }));
    QApplication::processEvents();
    visibleAtTheEnd = dialog.isVisible();
  });
  dialog.NewDownload();
  EXPECT_TRUE(visibleAtTheEnd) << "closed under the question";
  EXPECT_FALSE(dialog.isVisible()) << "closes once the question is answered";
}

class HistoryTest : public testsupport::ManagerFixture {
 protected:
  bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return RunUntil(done, limit, [] {});
  }
  std::u16string HistoryPath() const { return work_.File16("history.json"); }
};

TEST_F(HistoryTest, EndedRowsComeBackAfterARestartUntilCleared) {
  const std::u16string done = File("done.bin");
  DownloadFileDialog& dialog = Open("/bytes/5000", done);
  dialog.SetHistoryPath(HistoryPath());
  dialog.AddDownload(transfer::DownloadOrder{.url = Url("/missing"), .targetPath = File("missing.bin"),
                                             .cookie = u"session=secret-cookie"});
  ASSERT_TRUE(Until([&] { return AllFinished(); }));
  const QString doneStatus = dialog.Row(0)->StatusText();
  const QString failedStatus = dialog.Row(1)->StatusText();
  dialog_.reset();

  // The file is the user's alone and holds no cookie.
  struct stat info {};
  ASSERT_EQ(::stat(platform::ToUtf8(HistoryPath()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(platform::ToUtf8(HistoryPath()));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("secret-cookie"), std::string::npos);

  // A restart: an empty window shows both below, with their buttons.
  dialog_ = std::make_unique<DownloadFileDialog>(transfer::DownloadOrder{});
  dialog_->SetHistoryPath(HistoryPath());
  dialog_->show();
  ASSERT_EQ(dialog_->RestoreHistory(), 2);
  // They come back in the order they ended, and the missing file may fail
  // before the other one completes.
  manager::DownloadRowWidget* again = RowSavingTo(done);
  manager::DownloadRowWidget* failed = RowSavingTo(File("missing.bin"));
  ASSERT_TRUE(again && failed);
  EXPECT_TRUE(again->FromHistory());
  EXPECT_EQ(again->StatusText(), doneStatus);
  EXPECT_EQ(again->ResultPath(), done);
  EXPECT_EQ(again->VisibleButtons(), (QStringList{QStringLiteral("Open"), QStringLiteral("ShowInFolder")}));
  EXPECT_EQ(failed->StatusText(), failedStatus);
  EXPECT_EQ(failed->VisibleButtons(), QStringList{QStringLiteral("Retry")});
  EXPECT_TRUE(again->IsFinished());

  // A new row goes above the history.
  dialog_->AddDownload(transfer::DownloadOrder{.url = Url("/bytes/10"), .targetPath = File("new.bin")});
  manager::DownloadRowWidget* fresh = dialog_->Row(2);
  EXPECT_LT(fresh->y(), again->y());
  // Retry starts the failed one over (it fails again: still missing).
  EXPECT_TRUE(failed->Retry());
  ASSERT_TRUE(Until([&] { return AllFinished(); }));
  EXPECT_EQ(failed->CurrentState(), State::Failed);
  EXPECT_EQ(manager::DownloadHistory(HistoryPath()).Read().size(), 3u) << "the retried one once, the new one added";

  dialog_->ClearFinished();
  EXPECT_EQ(dialog_->RowCount(), 0);
  EXPECT_TRUE(manager::DownloadHistory(HistoryPath()).Read().empty());

  // A failure that kept a file (one that failed its checksum) offers both
  // its folder and Retry, side by side.
  manager::HistoryEntry mismatch;
  mismatch.id = u"mismatch";
  mismatch.download.url = Url("/bytes/10");
  mismatch.download.targetPath = File("checked.bin");
  mismatch.failed = true;
  mismatch.result = File("checked.bin.vxpart");
  ASSERT_TRUE(manager::DownloadHistory(HistoryPath()).Add(mismatch));
  ASSERT_EQ(dialog_->RestoreHistory(), 1);
  manager::DownloadRowWidget* kept = dialog_->Row(0);
  EXPECT_EQ(kept->VisibleButtons(), (QStringList{QStringLiteral("ShowInFolder"), QStringLiteral("Retry")}));
  EXPECT_NE(kept->findChild<QPushButton*>(QStringLiteral("ShowInFolder"))->x(),
            kept->findChild<QPushButton*>(QStringLiteral("Retry"))->x());
}

TEST_F(HistoryTest, TheFileIsBoundedAndADamagedOneIsKeptAside) {
  const manager::DownloadHistory history(HistoryPath());
  for (int i = 0; i < 250; ++i) {
    manager::HistoryEntry entry;
    entry.id = u"id" + platform::FromUtf8(std::to_string(i));
    entry.download.url = u"http://example.invalid/" + entry.id;
    entry.download.targetPath = u"/tmp/" + entry.id;
    entry.finishedMs = i;
    ASSERT_TRUE(history.Add(entry));
  }
  std::vector<manager::HistoryEntry> kept = history.Read();
  ASSERT_EQ(kept.size(), manager::DownloadHistory::kMaxEntries);
  EXPECT_EQ(kept.front().id, u"id50") << "the oldest go";
  EXPECT_EQ(kept.back().id, u"id249");

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"not JSON", "{\"format\": \"vexaro-download-hist"},
      {"another format", R"({"format":"something","version":1,"entries":[]})"},
      {"a newer version", R"({"format":"vexaro-download-history","version":9,"entries":[]})"},
      {"too large", std::string(manager::DownloadHistory::kMaxBytes + 1, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(work_.Path())) {
      if (e.path().filename().string().find("unreadable") != std::string::npos) std::filesystem::remove(e.path());
    }
    { std::ofstream(platform::ToUtf8(HistoryPath()), std::ios::binary) << c.bytes; }
    EXPECT_TRUE(history.Read().empty());
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(work_.Path())) {
      aside += e.path().filename().string().find("history.json.unreadable-") == 0;
    }
    EXPECT_EQ(aside, 1) << "kept for the user, not written over";
  }
  // Entries that cannot be read cost only themselves.
  manager::HistoryEntry good;
  good.id = u"good";
  good.download.url = u"http://example.invalid/good";
  good.download.targetPath = u"/tmp/good";
  QByteArray bytes = manager::DownloadHistory::Serialize({good, good});
  bytes.replace("\"outcome\": \"done\"", "\"outcome\": \"maybe\"");
  std::vector<manager::HistoryEntry> parsed;
  ASSERT_TRUE(manager::DownloadHistory::Parse(bytes, parsed));
  EXPECT_TRUE(parsed.empty());
  ASSERT_TRUE(manager::DownloadHistory::Parse(manager::DownloadHistory::Serialize({good}), parsed));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].download.url, good.download.url);
}

}  // namespace
