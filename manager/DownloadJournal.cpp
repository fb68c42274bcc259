/*
 * Keeps each process's unfinished downloads in a JSON journal of its own, held by a lock file, and
 * takes over the journals of processes that are gone. Open picks a random token and takes its
 * lock; AdoptOrphans then locks every other token whose lock is free, parses its journal with
 * Parse and returns the entries. It keeps the locks in adopted_ until the next successful Write,
 * which replaces the own journal and only then removes the adopted files. The anonymous helpers
 * turn entries, resume states and stream progress into JSON objects and back, and the Reader class
 * marks a whole object unreadable at its first wrong field.
 */
#include "manager/DownloadJournal.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "platform/Errors.h"
#include "platform/File.h"
#include "platform/Folders.h"
#include "platform/TempFiles.h"
#include "platform/Text.h"
#include "settings/Settings.h"
#include "transfer/FilePlacement.h"

namespace manager {

namespace {

// The lock and journal files of one process share the token as their stem, so the token is
// recovered by cutting either suffix off a file name.
constexpr char16_t kLockSuffix[] = u".lock";
constexpr char16_t kJournalSuffix[] = u".journal";
constexpr char kFormat[] = "vexaro-download-journal";
// Any count a journal holds; also the most a JSON double carries exactly.
constexpr double kMaxCount = 9007199254740992.0;
constexpr std::uint32_t kErrInvalidData = 13;  // ERROR_INVALID_DATA

// Q and U convert between the UTF-16 strings the transfer types hold and QString, with no change
// of encoding.
QString Q(const std::u16string& text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }
std::u16string U(const QString& text) { return text.toStdU16String(); }

bool EndsWith(const std::u16string& text, std::u16string_view suffix) {
  // The name must be strictly longer than the suffix, so a bare ".journal" (an empty token) is
  // never taken for a journal.
  return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Readers of one JSON object that note the first thing that is not as it
// should be; a journal with one such thing is unreadable as a whole.
class Reader {
 public:
  // Each accessor returns an empty or zero value on a wrong type and clears ok. Callers read every
  // field first and check ok once at the end.
  explicit Reader(const QJsonObject& object) : object_(object) {}
  bool ok = true;

  std::u16string Text(const char* key) {
    const QJsonValue value = object_.value(QLatin1String(key));
    if (!value.isString()) return Fail(), std::u16string();
    return U(value.toString());
  }
  // Header bytes kept as Latin-1 characters, so every byte comes back.
  std::string Bytes(const char* key) {
    const QJsonValue value = object_.value(QLatin1String(key));
    if (!value.isString()) return Fail(), std::string();
    const QString text = value.toString();
    for (const QChar c : text) {
      if (c.unicode() > 0xFF) return Fail(), std::string();
    }
    const QByteArray latin = text.toLatin1();
    return std::string(latin.constData(), static_cast<std::size_t>(latin.size()));
  }
  bool Flag(const char* key) {
    const QJsonValue value = object_.value(QLatin1String(key));
    if (!value.isBool()) return Fail(), false;
    return value.toBool();
  }
  std::uint64_t Count(const QJsonValue& value) {
    // The default -1 fails the range check for a value that is not a number. isDouble is still
    // checked, so a JSON -1 and a missing key both fail. Fractions, negatives and anything above
    // kMaxCount are refused.
    const double number = value.toDouble(-1);
    if (!value.isDouble() || number < 0 || number > kMaxCount || std::floor(number) != number) return Fail(), 0;
    return static_cast<std::uint64_t>(number);
  }
  std::uint64_t Count(const char* key) { return Count(object_.value(QLatin1String(key))); }
  // A null or missing value means no count (an unknown size). Any other value must be a valid
  // count.
  std::optional<std::uint64_t> OptionalCount(const char* key) {
    const QJsonValue value = object_.value(QLatin1String(key));
    if (value.isNull()) return std::nullopt;
    return Count(value);
  }
  QJsonObject Object(const char* key) {
    const QJsonValue value = object_.value(QLatin1String(key));
    if (!value.isObject()) return Fail(), QJsonObject();
    return value.toObject();
  }
  // Both a missing key and an explicit null count as absent, matching EntryJson, which writes null
  // for an empty optional.
  bool Has(const char* key) const { return object_.contains(QLatin1String(key)) && !object_.value(QLatin1String(key)).isNull(); }
  QJsonArray Array(const char* key) {
    const QJsonValue value = object_.value(QLatin1String(key));
    if (!value.isArray()) return Fail(), QJsonArray();
    return value.toArray();
  }
  void Fail() { ok = false; }

 private:
  QJsonObject object_;
};

// Only kinds in this table can be written or read. QualityJson leaves out "quality" for any other
// kind, and QualityFromJson then rejects the object.
constexpr std::pair<transfer::QualityChoice::Kind, const char*> kQualityKinds[] = {
    {transfer::QualityChoice::Kind::Best, "best"},
    {transfer::QualityChoice::Kind::Worst, "worst"},
    {transfer::QualityChoice::Kind::Height, "height"},
};

QJsonObject QualityJson(const transfer::QualityChoice& quality) {
  QJsonObject object;
  for (const auto& [kind, name] : kQualityKinds) {
    if (kind == quality.kind) object[QStringLiteral("quality")] = QLatin1String(name);
  }
  object[QStringLiteral("height")] = quality.height;
  object[QStringLiteral("bandwidth")] = static_cast<double>(quality.bandwidth);
  return object;
}

bool QualityFromJson(const QJsonObject& object, transfer::QualityChoice& quality) {
  Reader read(object);
  const std::u16string kind = read.Text("quality");
  bool known = false;
  for (const auto& [value, name] : kQualityKinds) {
    if (kind == U(QLatin1String(name))) {
      quality.kind = value;
      known = true;
    }
  }
  const std::uint64_t height = read.Count("height");
  // A height above 1<<20 (1048576) is clamped rather than refused, so the int cast cannot
  // overflow.
  quality.height = static_cast<int>(std::min<std::uint64_t>(height, 1u << 20));
  quality.bandwidth = read.Count("bandwidth");
  // An unknown kind name fails even when every field had the right type.
  return read.ok && known;
}

QJsonObject StreamProgressJson(const transfer::StreamProgress& progress) {
  QJsonArray tracks;
  for (const transfer::StreamTrackProgress& track : progress.tracks) {
    QJsonObject t;
    t[QStringLiteral("segments")] = static_cast<double>(track.segments);
    t[QStringLiteral("nextSequence")] = static_cast<double>(track.nextSequence);
    t[QStringLiteral("bytes")] = static_cast<double>(track.bytes);
    t[QStringLiteral("lastInit")] = track.lastInit;
    tracks.append(t);
  }
  QJsonObject object;
  object[QStringLiteral("quality")] = QualityJson(progress.quality);
  object[QStringLiteral("tracks")] = tracks;
  return object;
}

// A stream has one or two tracks (video or muxed, and audio).
constexpr qsizetype kMaxStreamTracks = 2;

// The quality and the tracks array must both be present. Each track is read with its own Reader,
// so one bad track fails the whole progress.
bool StreamProgressFromJson(const QJsonObject& object, transfer::StreamProgress& progress) {
  Reader read(object);
  if (!QualityFromJson(read.Object("quality"), progress.quality)) return false;
  const QJsonArray tracks = read.Array("tracks");
  // More than kMaxStreamTracks entries is no stream this code writes, so the progress is refused.
  if (tracks.size() > kMaxStreamTracks) return false;
  for (const QJsonValue& value : tracks) {
    if (!value.isObject()) return false;
    Reader t(value.toObject());
    transfer::StreamTrackProgress track;
    track.segments = t.Count("segments");
    track.nextSequence = t.Count("nextSequence");
    track.bytes = t.Count("bytes");
    const QJsonValue lastInit = value.toObject().value(QLatin1String("lastInit"));
    // Default -2 lies below the allowed range, so a non-number fails the check. lastInit must be
    // an integer from -1 to 1e6, which keeps the int32 cast in range.
    const double init = lastInit.toDouble(-2);
    if (!lastInit.isDouble() || init < -1 || init > 1e6 || std::floor(init) != init) return false;
    track.lastInit = static_cast<std::int32_t>(init);
    if (!t.ok) return false;
    progress.tracks.push_back(track);
  }
  return read.ok;
}

QJsonObject StateJson(const transfer::ResumeState& state) {
  QJsonArray ranges;
  for (const transfer::ByteRange& range : state.onDisk.Ranges()) {
    // Each range is written as a [begin, end] pair of numbers.
    ranges.append(QJsonArray{static_cast<double>(range.begin), static_cast<double>(range.end)});
  }
  QJsonObject object;
  object[QStringLiteral("url")] = Q(state.url);
  object[QStringLiteral("target")] = Q(state.targetPath);
  object[QStringLiteral("part")] = Q(state.partPath);
  // An unknown size is written as null, which OptionalCount reads back as nullopt.
  object[QStringLiteral("size")] = state.size ? QJsonValue(static_cast<double>(*state.size)) : QJsonValue();
  object[QStringLiteral("etag")] = QString::fromLatin1(state.etag.data(), static_cast<qsizetype>(state.etag.size()));
  object[QStringLiteral("lastModified")] =
      QString::fromLatin1(state.lastModified.data(), static_cast<qsizetype>(state.lastModified.size()));
  object[QStringLiteral("rangesWork")] = state.rangesWork;
  object[QStringLiteral("partOnDisk")] = state.partOnDisk;
  object[QStringLiteral("onDisk")] = ranges;
  if (state.stream) object[QStringLiteral("stream")] = StreamProgressJson(*state.stream);
  return object;
}

// Every listed field is read before ok is checked. The range and stream checks return early
// because they go beyond a field's type.
bool StateFromJson(const QJsonObject& object, transfer::ResumeState& state) {
  Reader read(object);
  state.url = read.Text("url");
  state.targetPath = read.Text("target");
  state.partPath = read.Text("part");
  state.size = read.OptionalCount("size");
  state.etag = read.Bytes("etag");
  state.lastModified = read.Bytes("lastModified");
  state.rangesWork = read.Flag("rangesWork");
  state.partOnDisk = read.Flag("partOnDisk");
  state.onDisk.Clear();
  for (const QJsonValue& value : read.Array("onDisk")) {
    // toArray on a non-array yields an empty array, so isArray is checked as well. A pair must
    // have exactly two elements.
    const QJsonArray pair = value.toArray();
    if (!value.isArray() || pair.size() != 2) return false;
    const std::uint64_t begin = read.Count(pair.at(0));
    const std::uint64_t end = read.Count(pair.at(1));
    // An empty or reversed range (end <= begin), or one that reaches past a known size, makes the
    // whole state unreadable. For example, [10, 10] and, with size 100, [90, 101] are both
    // refused.
    if (end <= begin || (state.size && end > *state.size)) return false;
    state.onDisk.Add(begin, end);
  }
  // When "stream" is present but is not an object, Object yields an empty object, which fails in
  // StreamProgressFromJson for lack of a quality.
  if (read.Has("stream")) {
    transfer::StreamProgress progress;
    if (!StreamProgressFromJson(read.Object("stream"), progress)) return false;
    state.stream = std::move(progress);
  }
  return read.ok;
}

// Where a journal, or what could not be read of it, is kept aside.
std::u16string AsideName(const std::u16string& journal) {
  // The time is UTC to the second, so the aside file sorts by when it was set aside and sits
  // beside its journal.
  return journal + u".unreadable-" + U(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

// The worker writes into the unfinished file and Cancel removes it: an entry
// must not point either anywhere but beside the file this download fetches
// into. Once placed, the file may have taken a numbered name beside it.
bool NamesItsOwnFiles(const transfer::ResumeState& state, const transfer::DownloadOrder& d) {
  // The entry's state must point at the part file derived from the path the order fetches into. It
  // must have stream progress exactly when the order is a stream.
  const std::u16string fetched = transfer::FetchedPath(d.targetPath, d.tempPath);
  if (state.partPath != transfer::PartPathFor(fetched)) return false;
  if (state.stream.has_value() != d.stream.has_value()) return false;
  // Before the part is placed, the target must be the fetched path itself. Afterwards it may be
  // any placement of it, such as a numbered name.
  return state.partOnDisk ? state.targetPath == fetched : transfer::IsPlacementOf(state.targetPath, fetched);
}

}  // namespace

std::u16string DownloadJournal::Folder() {
  // Without a data path there is no folder, and every static call given it returns empty or false.
  const std::u16string data = settings::Settings::GetDataPath(u"");
  return data.empty() ? std::u16string() : data + u"journal/";
}

// Takes no locks, so journals of running processes count as much as orphans. A journal that cannot
// be read or parsed adds nothing.
std::vector<std::u16string> DownloadJournal::FilesInUse(const std::u16string& folder) {
  std::vector<std::u16string> files;
  if (folder.empty()) return files;
  for (const std::u16string& name : platform::FilesIn(folder)) {
    if (!EndsWith(name, kJournalSuffix)) continue;
    std::string bytes;
    if (!platform::ReadWholeFile(folder + name, bytes)) continue;
    std::vector<JournalEntry> entries;
    int version = 0;
    if (!Parse(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())), entries, version)) continue;
    for (const JournalEntry& entry : entries) {
      if (!entry.download.tempPath.empty()) files.push_back(entry.download.tempPath);
      // Unfinished files count only while the state says the part is on disk.
      if (entry.state && entry.state->partOnDisk) {
        for (std::u16string& file : transfer::UnfinishedFiles(*entry.state)) files.push_back(std::move(file));
      }
    }
  }
  return files;
}

bool DownloadJournal::HasOrphans(const std::u16string& folder) {
  if (folder.empty()) return false;
  for (const std::u16string& name : platform::FilesIn(folder)) {
    if (!EndsWith(name, kJournalSuffix)) continue;
    platform::OwnerLock lock;
    // The lock is free only when its owner is gone. A journal whose lock is held belongs to a
    // running process. For example, "ab12.journal" has 12 characters and the suffix array holds 9
    // with its terminator, so 12 - 9 + 1 leaves "ab12".
    if (lock.Take(folder + name.substr(0, name.size() - std::size(kJournalSuffix) + 1) + kLockSuffix)) return true;
  }
  return false;
}

DownloadJournal::DownloadJournal(std::u16string folder) : folder_(std::move(folder)) {}

DownloadJournal::~DownloadJournal() {
  // Nothing left unfinished: nothing for a later start to show, so a later
  // `vexaro` without arguments does not take an empty journal for one.
  if (IsOpen() && writtenEmpty_) {
    platform::RemoveFile(Path());
    platform::RemoveFile(folder_ + token_ + kLockSuffix);
  }
}

bool DownloadJournal::Open() {
  if (folder_.empty() || !platform::CreateFolderTree(folder_)) return false;
  // A fresh random token per Open. IsOpen is true only while its lock is held.
  token_ = platform::RandomToken();
  return lock_.Take(folder_ + token_ + kLockSuffix);
}

std::u16string DownloadJournal::Path() const { return folder_ + token_ + kJournalSuffix; }

std::vector<JournalEntry> DownloadJournal::AdoptOrphans() {
  std::vector<JournalEntry> adopted;
  setAside_.clear();
  if (!IsOpen()) return adopted;
  std::set<std::u16string> ids;
  std::set<std::u16string> tokens;
  for (const std::u16string& name : platform::FilesIn(folder_)) {
    // Tokens come from both kinds of file, so a lock without a journal, or a journal without a
    // lock, is still taken over and cleaned up.
    if (EndsWith(name, kLockSuffix)) tokens.insert(name.substr(0, name.size() - std::size(kLockSuffix) + 1));
    if (EndsWith(name, kJournalSuffix)) tokens.insert(name.substr(0, name.size() - std::size(kJournalSuffix) + 1));
  }
  // The own token is removed so this process never adopts its own journal.
  tokens.erase(token_);
  for (const std::u16string& token : tokens) {
    auto lock = std::make_unique<platform::OwnerLock>();
    // Held: its owner runs (or another start is taking it over right now).
    if (!lock->Take(folder_ + token + kLockSuffix)) continue;
    const std::u16string journal = folder_ + token + kJournalSuffix;
    std::string bytes;
    if (platform::ReadWholeFile(journal, bytes)) {
      std::vector<JournalEntry> entries;
      int version = 0;
      QJsonArray damaged;
      if (Parse(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())), entries, version, &damaged)) {
        for (JournalEntry& entry : entries) {
          // Ids seen in an earlier orphan are skipped, so an entry left in two journals by a crash
          // between a write and a removal comes back once.
          if (ids.insert(entry.id).second) adopted.push_back(std::move(entry));
        }
        // The others come back; only what cannot be read is kept aside.
        if (!damaged.isEmpty()) {
          settings::ReportError(kErrInvalidData, settings::errors::kJournalDamaged);
          KeepAside(journal, damaged);
        }
      } else {
        // A newer version is recorded with the version number itself as the code. Everything else
        // is recorded as damaged data.
        if (version > kVersion) {
          settings::ReportError(static_cast<std::uint32_t>(version), settings::errors::kJournalNewer);
        } else {
          settings::ReportError(kErrInvalidData, settings::errors::kJournalDamaged);
        }
        SetAside(journal);
      }
    } else if (platform::LastError() != platform::kErrFileNotFound) {
      // There but not readable (no access, an I/O fault): its downloads
      // would be lost with it if it were removed with the adopted ones.
      settings::ReportError(platform::LastError(), settings::errors::kJournalDamaged);
      SetAside(journal);
    }
    // The lock stays held until Write removes the files, so no other start can adopt the same
    // journal meanwhile.
    adopted_.push_back({token, std::move(lock)});
  }
  return adopted;
}

void DownloadJournal::SetAside(const std::u16string& journal) {
  const std::u16string aside = AsideName(journal);
  // Only a rename that succeeded is listed for the window to name to the user.
  if (platform::RenameFile(journal, aside)) setAside_.push_back(aside);
}

void DownloadJournal::KeepAside(const std::u16string& journal, const QJsonArray& damaged) {
  QJsonObject root;
  root[QStringLiteral("format")] = QLatin1String(kFormat);
  root[QStringLiteral("version")] = kVersion;
  root[QStringLiteral("downloads")] = damaged;
  // The damaged entries are written in the same shape as a journal, so the file can be read as
  // one.
  const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
  const std::u16string aside = AsideName(journal);
  // Never in place of the whole journal: when the entries cannot be kept
  // aside, the journal itself is, with the good entries in it too.
  if (!platform::AtomicReplace(aside, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))) {
    settings::ReportError(platform::LastError(), settings::errors::kJournalWrite);
    SetAside(journal);
    return;
  }
  platform::MakePrivate(aside);
  setAside_.push_back(aside);
}

// Returns false without touching anything before Open has succeeded.
bool DownloadJournal::Write(const std::vector<JournalEntry>& entries) {
  if (!IsOpen()) return false;
  const QByteArray bytes = Serialize(entries);
  const std::u16string path = Path();
  if (!platform::AtomicReplace(path, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))) {
    settings::ReportError(platform::LastError(), settings::errors::kJournalWrite);
    return false;
  }
  // A file made earlier with more access (by hand, say) keeps its bits
  // through a replace; the cookies in it are the user's alone.
  platform::MakePrivate(path);
  // Recorded only after the file is written, so a failed write leaves the flag of the last good
  // one.
  writtenEmpty_ = entries.empty();
  // Now this journal holds what the orphans held.
  for (Adopted& orphan : adopted_) {
    platform::RemoveFile(folder_ + orphan.token + kJournalSuffix);
    platform::RemoveFile(folder_ + orphan.token + kLockSuffix);
  }
  adopted_.clear();
  return true;
}

QByteArray DownloadJournal::Serialize(const std::vector<JournalEntry>& entries) {
  QJsonArray downloads;
  for (const JournalEntry& entry : entries) downloads.append(EntryJson(entry));
  QJsonObject root;
  root[QStringLiteral("format")] = QLatin1String(kFormat);
  root[QStringLiteral("version")] = kVersion;
  root[QStringLiteral("downloads")] = downloads;
  return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

QJsonObject DownloadJournal::EntryJson(const JournalEntry& entry) {
    const transfer::DownloadOrder& d = entry.download;
    QJsonObject object;
    object[QStringLiteral("id")] = Q(entry.id);
    object[QStringLiteral("url")] = Q(d.url);
    object[QStringLiteral("target")] = Q(d.targetPath);
    object[QStringLiteral("temporary")] = Q(d.tempPath);
    object[QStringLiteral("conversion")] = Q(d.conversionArgs);
    // A negative size is written as 0, because Count refuses negative numbers on the way back.
    object[QStringLiteral("size")] = static_cast<double>(std::max<std::int64_t>(d.size, 0));
    object[QStringLiteral("cookie")] = Q(d.cookie);
    object[QStringLiteral("referer")] = Q(d.referer);
    object[QStringLiteral("replaceTarget")] = d.replaceTarget;
    object[QStringLiteral("stream")] = d.stream ? QJsonValue(QualityJson(*d.stream)) : QJsonValue();
    object[QStringLiteral("origin")] = Q(d.origin);
    object[QStringLiteral("userAgent")] = Q(d.userAgent);
    object[QStringLiteral("digest")] = d.digest ? QJsonValue(Q(transfer::DigestText(*d.digest))) : QJsonValue();
    object[QStringLiteral("state")] = entry.state ? QJsonValue(StateJson(*entry.state)) : QJsonValue();
    return object;
}

bool DownloadJournal::Parse(const QByteArray& bytes, std::vector<JournalEntry>& entries, int& version,
                            QJsonArray* damaged) {
  entries.clear();
  // The outputs are reset first, so a false return leaves no entries from an earlier call. Version
  // stays 0 unless a version could be read.
  if (damaged) *damaged = QJsonArray();
  version = 0;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
  Reader root(document.object());
  // The same text that Serialize writes as kFormat. Any other format, or a missing one, refuses
  // the file as a whole.
  if (root.Text("format") != u"vexaro-download-journal") return false;
  const std::uint64_t found = root.Count("version");
  if (!root.ok || found == 0) return false;
  // A missing, malformed or zero version refuses the file. A huge one is clamped to 1<<30, so the
  // int cast stays positive for the newer-version report.
  version = static_cast<int>(std::min<std::uint64_t>(found, 1u << 30));
  // A newer program may keep what this one cannot know: leave it be.
  if (version > kVersion) return false;
  // Entries are judged one by one: a bad entry is only left out (or appended to damaged). A
  // "downloads" that is not an array fails root.ok and so the whole file.
  for (const QJsonValue& value : root.Array("downloads")) {
    JournalEntry entry;
    if (ParseEntry(value, entry)) {
      entries.push_back(std::move(entry));
    } else if (damaged) {
      damaged->append(value);
    }
  }
  return root.ok;
}

bool DownloadJournal::ParseEntry(const QJsonValue& value, JournalEntry& entry) {
  if (!value.isObject()) return false;
  Reader read(value.toObject());
  entry.id = read.Text("id");
  transfer::DownloadOrder& d = entry.download;
  d.url = read.Text("url");
  d.targetPath = read.Text("target");
  d.tempPath = read.Text("temporary");
  d.conversionArgs = read.Text("conversion");
  // Count caps the value at 2^53, so the int64 cast cannot overflow.
  d.size = static_cast<std::int64_t>(read.Count("size"));
  d.cookie = read.Text("cookie");
  d.referer = read.Text("referer");
  d.replaceTarget = read.Flag("replaceTarget");
  // Journals of version 1 knew no streams and no player's headers.
  if (read.Has("origin")) d.origin = read.Text("origin");
  if (read.Has("userAgent")) d.userAgent = read.Text("userAgent");
  // A digest that cannot be read is no ground to save the file unchecked:
  // the entry is kept aside as damaged.
  if (read.Has("digest")) {
    d.digest = transfer::ParseExpectedDigest(read.Text("digest"));
    if (!d.digest) return false;
  }
  if (read.Has("stream")) {
    transfer::QualityChoice quality;
    if (!QualityFromJson(read.Object("stream"), quality)) return false;
    d.stream = quality;
  }
  if (read.Has("state")) {
    transfer::ResumeState state;
    // A state that parses but points at files other than this order's own is treated as damaged.
    if (!StateFromJson(read.Object("state"), state) || !NamesItsOwnFiles(state, d)) return false;
    entry.state = std::move(state);
  }
  // The id, URL and target must be non-empty, besides every field having had its right type.
  return read.ok && !entry.id.empty() && !d.url.empty() && !d.targetPath.empty();
}

}  // namespace manager
