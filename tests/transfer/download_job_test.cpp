// The job's rules without a worker: what a start hands the worker, which
// action each state allows, what the worker's reports do to the job, and
// what a cancel of a stopped job leaves on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/TempFolder.h"
#include "transfer/DownloadJob.h"
#include "transfer/RecordingRow.h"

namespace {

using transfer::DownloadJob;
using transfer::Outcome;
using State = DownloadJob::State;

// The params of the workers "started", kept instead of running them.
std::vector<std::unique_ptr<transfer::DownloadThreadParams>>& Started() {
  static std::vector<std::unique_ptr<transfer::DownloadThreadParams>> started;
  return started;
}

bool KeepParams(transfer::DownloadThreadParams* params) {
  Started().emplace_back(params);
  return true;
}

bool RefuseThread(transfer::DownloadThreadParams* params) {
  delete params;
  return false;
}

class DownloadJobTest : public ::testing::Test {
 protected:
  void SetUp() override { Started().clear(); }
  void TearDown() override { Started().clear(); }

  // The worker of the last start ends (its last touch of the events).
  void WorkerEnds() { row_.workerDone = true; }

  transfer::ResumeState Unfinished(const std::string& name, bool onDisk) {
    transfer::ResumeState state = transfer::FreshState(u"http://h/a", folder_.File16(name));
    if (onDisk) {
      testsupport::WriteFileBytes(folder_.File(name + ".vxpart"), "half");
      state.partOnDisk = true;
      state.onDisk.Add(0, 4);
    }
    return state;
  }

  static Outcome Ended(Outcome::Kind kind, bool retryable = false) {
    Outcome outcome;
    outcome.kind = kind;
    outcome.retryable = retryable;
    return outcome;
  }

  testsupport::TempFolder folder_;
  testsupport::RecordingRow row_;
};

TEST_F(DownloadJobTest, AStartHandsTheWorkerTheOrderAndContinuesOnlyFromBytesThatAreThere) {
  const transfer::DownloadOrder order{.url = u"http://h/a", .targetPath = folder_.File16("a"), .size = -5,
                                    .cookie = u"k=v", .referer = u"http://h/", .replaceTarget = true};
  DownloadJob job(order, row_, nullptr);
  EXPECT_EQ(job.Order().size, 0) << "a negative size is unknown";
  row_.stop.Stop();  // a signal the last worker never took
  ASSERT_TRUE(job.Start(&KeepParams));
  ASSERT_EQ(Started().size(), 1u);
  transfer::DownloadOrder expected = order;
  expected.size = 0;
  EXPECT_EQ(Started()[0]->order, expected);
  EXPECT_EQ(Started()[0]->events, &row_);
  EXPECT_TRUE(Started()[0]->keepUnfinished);
  EXPECT_FALSE(Started()[0]->resume);
  EXPECT_FALSE(row_.stop.TakeStop()) << "a stale stop would cancel the new worker";

  // Paused with nothing on disk: the next worker starts afresh.
  job.ApplyResumeState(Unfinished("a", false));
  WorkerEnds();
  job.ApplyPaused();
  ASSERT_TRUE(job.Resume(&KeepParams));
  EXPECT_FALSE(Started()[1]->resume);
  // With bytes on disk it continues from them.
  job.ApplyResumeState(Unfinished("a", true));
  WorkerEnds();
  job.ApplyPaused();
  ASSERT_TRUE(job.Resume(&KeepParams));
  ASSERT_TRUE(Started()[2]->resume);
  EXPECT_EQ(Started()[2]->resume->onDisk.Total(), 4u);
}

struct ActionCase {
  const char* name;
  // What the worker reported before it ended; nullopt: it still runs.
  std::optional<Outcome> outcome;
  bool paused;
  State state;
  bool canPause, canResume, canRetry, canCancelStopped, unfinished;
};

void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

class ActionTest : public DownloadJobTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ActionTest, EachStateAllowsItsActionsOnly) {
  const ActionCase& c = GetParam();
  DownloadJob job(transfer::DownloadOrder{.url = u"http://h/a", .targetPath = folder_.File16("a")}, row_, nullptr);
  ASSERT_TRUE(job.Start(&KeepParams));
  job.ApplyResumeState(Unfinished("a", true));
  if (c.paused || c.outcome) WorkerEnds();
  if (c.paused) job.ApplyPaused();
  if (c.outcome) job.ApplyFinished(*c.outcome);
  EXPECT_EQ(job.CurrentState(), c.state);
  EXPECT_EQ(job.CanPause(), c.canPause);
  EXPECT_EQ(job.CanResume(), c.canResume);
  EXPECT_EQ(job.CanRetry(), c.canRetry);
  EXPECT_EQ(job.CanCancelStopped(), c.canCancelStopped);
  EXPECT_EQ(job.Unfinished(), c.unfinished);
  EXPECT_EQ(job.KeptUnfinishedFile().empty(), !(c.canResume || c.canRetry));
}

INSTANTIATE_TEST_SUITE_P(
    States, ActionTest,
    ::testing::Values(
        ActionCase{"Running", std::nullopt, false, State::Running, true, false, false, false, true},
        ActionCase{"Paused", std::nullopt, true, State::Paused, false, true, false, true, true},
        ActionCase{"FailedRetryable", Outcome{.kind = Outcome::Kind::Failed, .retryable = true}, false,
                   State::Failed, false, false, true, true, true},
        ActionCase{"FailedForGood", Outcome{.kind = Outcome::Kind::Failed}, false, State::Failed, false, false,
                   false, false, false},
        ActionCase{"Done", Outcome{}, false, State::Done, false, false, false, false, false},
        ActionCase{"Cancelled", Outcome{.kind = Outcome::Kind::Cancelled}, false, State::Cancelled, false, false,
                   false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadJobTest, ATransferThatIsOverCannotBePausedAndAPauseSignalsTheWorker) {
  DownloadJob job(transfer::DownloadOrder{.url = u"http://h/a", .targetPath = folder_.File16("a")}, row_, nullptr);
  ASSERT_TRUE(job.Start(&KeepParams));
  job.Pause();
  EXPECT_TRUE(row_.stop.PauseRequested());
  EXPECT_TRUE(row_.stop.TakeStop());
  row_.stop.DropPause();
  job.ApplyTransferOver();  // converting now
  job.Pause();
  EXPECT_FALSE(row_.stop.PauseRequested());
  EXPECT_FALSE(row_.stop.TakeStop());
}

TEST_F(DownloadJobTest, CancellingAStoppedJobRemovesItsUnfinishedFile) {
  // Paused: the file goes and the job ends cancelled.
  DownloadJob paused(transfer::DownloadOrder{.url = u"http://h/a", .targetPath = folder_.File16("a")}, row_,
                     nullptr);
  paused.StartPaused(Unfinished("a", true));
  ASSERT_TRUE(paused.CancelStopped());
  EXPECT_FALSE(std::filesystem::exists(folder_.File("a.vxpart")));
  EXPECT_EQ(paused.CurrentState(), State::Cancelled);
  EXPECT_EQ(paused.LastOutcome().kind, Outcome::Kind::Cancelled);
  EXPECT_FALSE(paused.Unfinished());

  // Paused without a state (its program ended before the first report): the
  // unfinished file of its target goes all the same.
  testsupport::WriteFileBytes(folder_.File("b.vxpart"), "half");
  DownloadJob stateless(transfer::DownloadOrder{.url = u"http://h/b", .targetPath = folder_.File16("b")}, row_,
                        nullptr);
  stateless.StartPaused(transfer::ResumeState());
  ASSERT_TRUE(stateless.CancelStopped());
  EXPECT_FALSE(std::filesystem::exists(folder_.File("b.vxpart")));

  // Failed and retryable: the file goes, the failure stays, no retry is left.
  DownloadJob failed(transfer::DownloadOrder{.url = u"http://h/c", .targetPath = folder_.File16("c")}, row_,
                     nullptr);
  ASSERT_TRUE(failed.Start(&KeepParams));
  failed.ApplyResumeState(Unfinished("c", true));
  WorkerEnds();
  failed.ApplyFinished(Ended(Outcome::Kind::Failed, true));
  EXPECT_FALSE(failed.CancelStopped());
  EXPECT_FALSE(std::filesystem::exists(folder_.File("c.vxpart")));
  EXPECT_EQ(failed.CurrentState(), State::Failed);
  EXPECT_FALSE(failed.CanRetry());
  EXPECT_FALSE(failed.Unfinished());
}

// A stream keeps its tracks' files beside the unfinished name; a cancel of
// the stopped job removes them, with or without the state that names them.
TEST_F(DownloadJobTest, CancellingAStoppedStreamRemovesItsTracksFiles) {
  for (const bool withState : {true, false}) {
    SCOPED_TRACE(withState ? "with its state" : "without a state");
    const std::vector<std::string> files = {"s.mp4.vxpart.video", "s.mp4.vxpart.audio",
                                            "s.mp4.vxpart.video.vxpart"};
    for (const std::string& file : files) testsupport::WriteFileBytes(folder_.File(file), "half");
    transfer::ResumeState state;
    if (withState) {
      state = transfer::FreshState(u"http://h/s.m3u8", folder_.File16("s.mp4"));
      state.partOnDisk = true;
      state.stream = transfer::StreamProgress{{}, {{1, 1, 4, -1}, {1, 1, 4, -1}}};
    }
    DownloadJob job(transfer::DownloadOrder{.url = u"http://h/s.m3u8",
                                            .targetPath = folder_.File16("s.mp4"),
                                            .stream = transfer::QualityChoice{}},
                    row_, nullptr);
    job.StartPaused(state);
    if (withState) {
      EXPECT_EQ(job.KeptUnfinishedFile(), folder_.File16("s.mp4.vxpart"));
      EXPECT_EQ(job.KeptUnfinishedFiles(), transfer::UnfinishedFiles(state));
    }
    ASSERT_TRUE(job.CancelStopped());
    for (const std::string& file : files) EXPECT_FALSE(std::filesystem::exists(folder_.File(file))) << file;
    EXPECT_TRUE(std::filesystem::is_empty(folder_.Path()));
  }
}

TEST_F(DownloadJobTest, AStartWithoutAThreadLeavesNoWorkerToWaitFor) {
  DownloadJob job(transfer::DownloadOrder{.url = u"http://h/a", .targetPath = folder_.File16("a")}, row_, nullptr);
  EXPECT_FALSE(job.Start(&RefuseThread));
  EXPECT_EQ(job.CurrentState(), State::Running);
  EXPECT_FALSE(job.WorkerRunning());
  EXPECT_FALSE(job.CanPause());
}

}  // namespace
