#include "handoff/DownloadAssembler.h"

#include <utility>

namespace handoff {

DownloadAssembler::DownloadAssembler(transfer::DownloadOrder start) : start_(std::move(start)) {
  start_.tempPath.clear();
  start_.replaceTarget = false;
  start_.stream.reset();
  start_.origin.clear();
  start_.userAgent.clear();
  start_.digest.reset();
}

std::optional<transfer::DownloadOrder> DownloadAssembler::Take(HandoffSender sender, std::uint32_t kind,
                                                              std::string_view payload) {
  auto pending = pending_.find(sender);
  if (pending == pending_.end()) pending = pending_.emplace(sender, start_).first;
  if (kind != kRecordCommit) {
    ApplyRecord(pending->second, kind, payload);
    return std::nullopt;
  }
  transfer::DownloadOrder download = pending->second;
  // Flags, the stream, the player's headers and the digest travel only when
  // set: the next download of this sender starts without them.
  pending->second.replaceTarget = false;
  pending->second.stream.reset();
  pending->second.origin.clear();
  pending->second.userAgent.clear();
  pending->second.digest.reset();
  return download;
}

}  // namespace handoff
