// The history of finished downloads: what the manager window shows below the
// running rows after a restart (done with Open and Show in folder, failed
// with Retry) until the user clears it.
//
// File: <data folder>/history.json, JSON, mode 0600, replaced atomically.
// Its downloads are kept as the journal keeps them (DownloadJournal's entry
// form) less what the history has no business keeping: the page's cookie,
// the temporary file and the transfer's state. At most kMaxEntries, the
// newest; a file over kMaxBytes or one that is not a history of this version
// is never read as empty and written over: it is renamed to
// history.json.unreadable-<time> and recorded (24/6), and a new history
// starts. An entry that cannot be read is left out.
//
// Several windows may run (a start whose download no window took shows its
// own): every change is a read-change-write under the lock "HistoryFile".
//
// Threads: the user-interface thread; every call reads or writes the file.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "manager/DownloadJournal.h"

namespace manager {

struct HistoryEntry {
  // The row's journal id: a download that also came back unfinished from
  // the journal is shown once.
  std::u16string id;
  transfer::DownloadOrder download;
  bool failed = false;
  // The file that holds the result (or, failed, the one kept for the user).
  std::u16string result;
  // What the row said when it ended, in the words of the time.
  std::u16string status;
  std::u16string detail;
  // When it ended, milliseconds since 1970 (UTC).
  std::int64_t finishedMs = 0;
};

class DownloadHistory {
 public:
  static constexpr std::size_t kMaxEntries = 200;
  static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

  // <data folder>/history.json; empty without a data folder.
  static std::u16string DefaultPath();
  explicit DownloadHistory(std::u16string path = DefaultPath()) : path_(std::move(path)) {}

  // Oldest first.
  std::vector<HistoryEntry> Read() const;
  // Adds entry (replacing one of the same id), dropping the oldest beyond
  // kMaxEntries. False when it could not be written (recorded, 24/7).
  bool Add(const HistoryEntry& entry) const;
  bool Clear() const;

  // The file's bytes and back, for tests and the fuzz target. Parse never
  // fails other than by returning false (not a history of this version).
  static QByteArray Serialize(const std::vector<HistoryEntry>& entries);
  static bool Parse(const QByteArray& bytes, std::vector<HistoryEntry>& entries);
  static constexpr int kVersion = 1;

 private:
  // Under the lock: what the file holds (setting an unreadable one aside).
  std::vector<HistoryEntry> Load() const;
  bool Store(const std::vector<HistoryEntry>& entries) const;
  // Load, change, Store under the lock; false when the lock or the write
  // failed.
  bool Change(const std::function<void(std::vector<HistoryEntry>&)>& change) const;

  std::u16string path_;
};

}  // namespace manager
