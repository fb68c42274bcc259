// A download row that prints each text it would show, one line each
// ("status: ..." / "detail: ..."), for vexaro-store's convert and fetch, and
// keeps the worker's outcome for the exit code. The worker calls it on its
// own thread; nothing else touches it meanwhile but Live(), which any thread
// may ask.
#pragma once

#include <atomic>
#include <ostream>
#include <string>

#include "manager/RowTexts.h"
#include "platform/Text.h"
#include "transfer/Outcome.h"

namespace store {

class ConsoleRow : public manager::TextRow {
 public:
  explicit ConsoleRow(std::ostream& out) : out_(out) {}

  void SetStatusText(const std::u16string& text) override {
    out_ << "status: " << platform::ToUtf8(text) << std::endl;
  }
  void SetDetailText(const std::u16string& text) override { out_ << "detail: " << platform::ToUtf8(text) << "\n"; }
  void SetBarPosition(int) override {}
  void SetBarColour(std::uint32_t) override {}
  void HideCancel() override {}
  bool BarExists() const override { return true; }
  void NotifyFinished(const transfer::Outcome& outcome) override { outcome_ = outcome; }
  void ShowLive() override { live_ = true; }

  // The worker records a live stream (any thread).
  bool Live() const { return live_; }

  // What the run ended with: the words are the user's language's.
  const transfer::Outcome& LastOutcome() const { return outcome_; }
  // 0 for a done run, 1 for a failed or cancelled one.
  int ExitCode() const { return outcome_.kind == transfer::Outcome::Kind::Done ? 0 : 1; }

 private:
  std::ostream& out_;
  transfer::Outcome outcome_;
  std::atomic<bool> live_{false};
};

}  // namespace store
