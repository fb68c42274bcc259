// Any bytes as the history of ended downloads (a damaged disk, a file edited
// by hand, a newer program): Parse never crashes and either refuses the bytes
// or gives at most the bounded number of entries, each with an address and a
// file, never a cookie, and written back and read again unchanged.
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "manager/DownloadHistory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  std::vector<manager::HistoryEntry> entries;
  if (!manager::DownloadHistory::Parse(bytes, entries)) return 0;
  FUZZ_CHECK(entries.size() <= manager::DownloadHistory::kMaxEntries);
  for (const manager::HistoryEntry& entry : entries) {
    FUZZ_CHECK(!entry.id.empty() && !entry.download.url.empty() && !entry.download.targetPath.empty());
    FUZZ_CHECK(entry.finishedMs >= 0);
  }
  std::vector<manager::HistoryEntry> again;
  FUZZ_CHECK(manager::DownloadHistory::Parse(manager::DownloadHistory::Serialize(entries), again));
  FUZZ_CHECK(again.size() == entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    FUZZ_CHECK(again[i].id == entries[i].id);
    FUZZ_CHECK(again[i].download.url == entries[i].download.url);
    FUZZ_CHECK(again[i].download.targetPath == entries[i].download.targetPath);
    FUZZ_CHECK(again[i].download.cookie.empty());
    FUZZ_CHECK(again[i].failed == entries[i].failed);
    FUZZ_CHECK(again[i].result == entries[i].result);
    FUZZ_CHECK(again[i].finishedMs == entries[i].finishedMs);
  }
  return 0;
}
