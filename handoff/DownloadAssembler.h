// Turns the hand-off records of each sender into whole downloads: the one
// place that reads records into a DownloadOrder, for the first start's inbox
// (a download handed over before the window existed) and for the window
// (every later one), so the window receives whole downloads and knows no
// record numbers.
//
// Each sender's values start from `start` (empty values, or the first
// download's: a sender that leaves a record out keeps that value); a record
// replaces its value; a commit hands out the download the values make, and the
// sender's next download starts from them, less the flags, which a sender
// sends only when set. Senders never mix.
//
// Single-threaded, no I/O; never fails on any byte string (see ApplyRecord).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "handoff/HandoffRecords.h"
#include "transfer/DownloadOrder.h"

namespace handoff {

class DownloadAssembler {
 public:
  // start: what a new sender's values are before its first record. Its
  // temporary path and flags are left out: they belong to one download only.
  explicit DownloadAssembler(transfer::DownloadOrder start = {});

  // One record of sender: a commit gives the download its records made;
  // anything else changes the sender's values and gives nothing.
  std::optional<transfer::DownloadOrder> Take(HandoffSender sender, std::uint32_t kind, std::string_view payload);
  // The sender sends nothing more: what it left uncommitted is no download.
  void SenderGone(HandoffSender sender) { pending_.erase(sender); }

 private:
  transfer::DownloadOrder start_;
  std::map<HandoffSender, transfer::DownloadOrder> pending_;
};

}  // namespace handoff
