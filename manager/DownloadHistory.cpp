/*
 * Keeps the list of ended downloads in one JSON file. Serialize and Parse convert between entries
 * and bytes, reusing the journal's form for each download. Load reads the file and moves a damaged
 * one aside; Store replaces it in one step and makes it private. Read and Change hold the history
 * file lock around these, so each Add or Clear is a load, change and store under that one lock.
 */
#include "manager/DownloadHistory.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "platform/Errors.h"
#include "platform/File.h"
#include "platform/OwnerLock.h"
#include "settings/DataFolder.h"
#include "settings/ErrorRecord.h"
#include "settings/Mutex.h"

namespace manager {

namespace {

// Parse rejects any file whose format field differs from this tag.
constexpr char kFormat[] = "vexaro-download-history";
// Reported when the file was read but Parse rejected its contents.
constexpr std::uint32_t kErrInvalidData = 13;

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }
std::u16string U(const QString& text) { return text.toStdU16String(); }

}  // namespace

// With no data folder the path is empty; Change then refuses to write, and Load returns nothing.
std::u16string DownloadHistory::DefaultPath() {
  const std::u16string data = settings::GetDataPath(u"");
  return data.empty() ? std::u16string() : data + u"history.json";
}

// Each entry becomes its download in the journal's form, plus outcome, texts and finish time.
QByteArray DownloadHistory::Serialize(const std::vector<HistoryEntry>& entries) {
  QJsonArray list;
  for (const HistoryEntry& entry : entries) {
    JournalEntry download;
    download.id = entry.id;
    download.download = entry.download;
    // The page's cookie is a login's; a history kept for months must not
    // hold it. A Retry from the history asks without it.
    download.download.cookie.clear();
    download.download.tempPath.clear();
    QJsonObject object;
    object[QStringLiteral("download")] = DownloadJournal::EntryJson(download);
    object[QStringLiteral("outcome")] = entry.failed ? QStringLiteral("failed") : QStringLiteral("done");
    object[QStringLiteral("result")] = Q(entry.result);
    object[QStringLiteral("status")] = Q(entry.status);
    object[QStringLiteral("detail")] = Q(entry.detail);
    // JSON numbers are doubles. Parse accepts 0 to 9.0e15, below 2^53 (about 9.007e15), so every
    // accepted millisecond count casts back to int64 exactly.
    object[QStringLiteral("finished")] = static_cast<double>(entry.finishedMs);
    list.append(object);
  }
  QJsonObject root;
  root[QStringLiteral("format")] = QLatin1String(kFormat);
  root[QStringLiteral("version")] = kVersion;
  root[QStringLiteral("entries")] = list;
  return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Returns false only when the file as a whole is wrong (too big, not JSON, wrong format or
// version, no entries array). A bad single entry is skipped instead. Entries are cleared first, so
// a false return leaves them empty.
bool DownloadHistory::Parse(const QByteArray& bytes, std::vector<HistoryEntry>& entries) {
  entries.clear();
  if (static_cast<std::size_t>(bytes.size()) > kMaxBytes) return false;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
  const QJsonObject root = document.object();
  if (root.value(QStringLiteral("format")).toString() != QLatin1String(kFormat)) return false;
  if (root.value(QStringLiteral("version")).toInt(0) != kVersion) return false;
  const QJsonValue list = root.value(QStringLiteral("entries"));
  if (!list.isArray()) return false;
  for (const QJsonValue& value : list.toArray()) {
    if (!value.isObject()) continue;
    const QJsonObject object = value.toObject();
    JournalEntry download;
    if (!DownloadJournal::ParseEntry(object.value(QStringLiteral("download")), download)) continue;
    const QString outcome = object.value(QStringLiteral("outcome")).toString();
    if (outcome != QLatin1String("done") && outcome != QLatin1String("failed")) continue;
    const QJsonValue finished = object.value(QStringLiteral("finished"));
    if (!finished.isDouble() || finished.toDouble() < 0 || finished.toDouble() > 9.0e15) continue;
    HistoryEntry entry;
    entry.id = std::move(download.id);
    entry.download = std::move(download.download);
    entry.failed = outcome == QLatin1String("failed");
    entry.result = U(object.value(QStringLiteral("result")).toString());
    entry.status = U(object.value(QStringLiteral("status")).toString());
    entry.detail = U(object.value(QStringLiteral("detail")).toString());
    entry.finishedMs = static_cast<std::int64_t>(finished.toDouble());
    entries.push_back(std::move(entry));
  }
  // A file written by hand may hold more than the window ever keeps.
  if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - kMaxEntries);
  return true;
}

// A missing file quietly yields nothing. A file that is too big, unreadable or unparsable is
// reported and renamed, and an empty list is returned.
std::vector<HistoryEntry> DownloadHistory::Load() const {
  std::vector<HistoryEntry> entries;
  if (path_.empty()) return entries;
  // Checked before reading, so a huge file planted there costs nothing.
  const long long size = platform::FileSize(path_);
  // Only "not found" is quiet; any other size error takes the rename path below.
  if (size < 0 && platform::LastError() == platform::kErrFileNotFound) return entries;
  std::string bytes;
  const bool read =
      size >= 0 && static_cast<unsigned long long>(size) <= kMaxBytes && platform::ReadWholeFile(path_, bytes);
  if (read && Parse(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())), entries)) return entries;
  entries.clear();
  // Never read as empty and written over: the user may still want it.
  const std::u16string aside =
      path_ + u".unreadable-" + U(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss")));
  // When the bytes were read, the fault is their content; otherwise it is the platform's last
  // error from the size check or the read.
  settings::ReportError(read ? kErrInvalidData : platform::LastError(), settings::errors::kHistoryDamaged);
  platform::RenameFile(path_, aside);
  return entries;
}

// Takes no lock itself; Add and Clear reach it through Change, which holds the lock.
bool DownloadHistory::Store(const std::vector<HistoryEntry>& entries) const {
  const QByteArray bytes = Serialize(entries);
  if (!platform::AtomicReplace(path_, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))) {
    settings::ReportError(platform::LastError(), settings::errors::kHistoryWrite);
    return false;
  }
  // What was downloaded from where is the user's business alone.
  platform::MakePrivate(path_);
  return true;
}

std::vector<HistoryEntry> DownloadHistory::Read() const {
  const settings::Mutex lock(settings::kHistoryFileLock, settings::kHistoryFileErrorBase);
  // A lock that cannot be taken reads as an empty history.
  if (!lock.IsLocked()) return {};
  return Load();
}

// Load and Store happen under one lock, so another process's change cannot land between them and
// be lost. After a damaged file is moved aside, the change applies to an empty list.
bool DownloadHistory::Change(const std::function<void(std::vector<HistoryEntry>&)>& change) const {
  if (path_.empty()) return false;
  const settings::Mutex lock(settings::kHistoryFileLock, settings::kHistoryFileErrorBase);
  if (!lock.IsLocked()) return false;
  std::vector<HistoryEntry> entries = Load();
  change(entries);
  return Store(entries);
}

bool DownloadHistory::Add(const HistoryEntry& entry) const {
  return Change([&entry](std::vector<HistoryEntry>& entries) {
    // An entry with the same id is replaced, and the new one moves to the end as the newest.
    std::erase_if(entries, [&entry](const HistoryEntry& e) { return e.id == entry.id; });
    entries.push_back(entry);
    if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - kMaxEntries);
  });
}

// Writes an empty list rather than removing the file.
bool DownloadHistory::Clear() const {
  return Change([](std::vector<HistoryEntry>& entries) { entries.clear(); });
}

}  // namespace manager
