// A download row that records what the worker shows on it (through the
// manager's TextRow, so the texts are the user's) and the events and outcome
// it reported, for the transfer and conversion tests. Calls arrive on the
// worker thread; reads come from the test thread, so every access takes the
// row's lock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "manager/RowTexts.h"
#include "transfer/Outcome.h"
#include "transfer/ResumeState.h"

namespace testsupport {

class RecordingRow : public manager::TextRow {
 public:
  struct Record {
    std::vector<std::u16string> statusTexts;
    std::vector<std::u16string> detailTexts;
    std::vector<int> barPositions;
    std::vector<std::uint32_t> barColours;
    int cancelHidden = 0;
    int cancelShown = 0;
    int finishedNotices = 0;
    bool finishedWhenNotified = false;
    std::vector<transfer::ResumeState> states;
    // Every amount reported (bytes on disk, total).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> amounts;
    // Every media time reported.
    std::vector<transfer::MediaTime> mediaTimes;
    // The retry waits reported: (seconds, attempt, tries).
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> retryWaits;
    std::optional<transfer::Outcome> outcome;
    bool paused = false;
  };

  explicit RecordingRow(std::u16string target = u"") { targetPath = std::move(target); }

  // Runs after each detail text has been recorded, on the worker thread,
  // inside the amount report, before the worker looks at its stop token (e.g.
  // to click Cancel).
  std::function<void(const std::u16string&)> onDetail;
  // Likewise after each status text.
  std::function<void(const std::u16string&)> onStatus;
  // Runs after each reported state, on the worker thread.
  std::function<void(const transfer::ResumeState&)> onState;
  // Runs after each reported amount, on the worker thread, before the worker
  // looks at its stop token (e.g. to pause after so many segments).
  std::function<void(std::uint64_t, std::uint64_t)> onAmount;
  bool barExists = true;

  void SetStatusText(const std::u16string& text) override {
    Locked([&](Record& r) { r.statusTexts.push_back(text); });
    if (onStatus) onStatus(text);
  }
  void SetDetailText(const std::u16string& text) override {
    Locked([&](Record& r) { r.detailTexts.push_back(text); });
    if (onDetail) onDetail(text);
  }
  void SetBarPosition(int position) override { Locked([&](Record& r) { r.barPositions.push_back(position); }); }
  void SetBarColour(std::uint32_t rgb) override { Locked([&](Record& r) { r.barColours.push_back(rgb); }); }
  void HideCancel() override { Locked([](Record& r) { ++r.cancelHidden; }); }
  void ShowCancel() override { Locked([](Record& r) { ++r.cancelShown; }); }
  bool BarExists() const override { return barExists; }
  void OnResumeState(const transfer::ResumeState& state) override {
    Locked([&](Record& r) { r.states.push_back(state); });
    if (onState) onState(state);
  }
  void NotifyFinished(const transfer::Outcome& outcome) override {
    const bool finished = finishReported;
    Locked([&](Record& r) {
      ++r.finishedNotices;
      r.finishedWhenNotified = finished;
      r.outcome = outcome;
    });
  }
  void NotifyPaused() override {
    Locked([](Record& r) { r.paused = true; });
  }
  void OnAmount(std::uint64_t bytes, std::uint64_t total) override {
    Locked([&](Record& r) { r.amounts.emplace_back(bytes, total); });
    TextRow::OnAmount(bytes, total);
    if (onAmount) onAmount(bytes, total);
  }
  void OnMediaTime(const transfer::MediaTime& time) override {
    Locked([&](Record& r) { r.mediaTimes.push_back(time); });
    TextRow::OnMediaTime(time);
  }
  void OnRetryWait(std::uint32_t seconds, std::uint32_t attempt, std::uint32_t tries) override {
    Locked([&](Record& r) { r.retryWaits.emplace_back(seconds, attempt, tries); });
    TextRow::OnRetryWait(seconds, attempt, tries);
  }

  // The outcome (the test has run the worker to its end).
  transfer::Outcome LastOutcome() const {
    const Record r = Snapshot();
    EXPECT_TRUE(r.outcome.has_value()) << "no outcome reported";
    return r.outcome.value_or(transfer::Outcome{});
  }
  bool Failed() const { return LastOutcome().kind == transfer::Outcome::Kind::Failed; }
  bool Cancelled() const { return LastOutcome().kind == transfer::Outcome::Kind::Cancelled; }

  Record Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
  }
  std::u16string LastStatus() const {
    const Record r = Snapshot();
    return r.statusTexts.empty() ? u"" : r.statusTexts.back();
  }
  std::u16string LastDetail() const {
    const Record r = Snapshot();
    return r.detailTexts.empty() ? u"" : r.detailTexts.back();
  }

 private:
  template <typename F>
  void Locked(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f(record_);
  }

  mutable std::mutex mutex_;
  Record record_;
};

}  // namespace testsupport
