// The process-wide settings store.
//
// Files: settings.ini (section "Settings": general settings shared with the
// add-on) and settings_tab.ini (section "Settings": counters and flags;
// section "Errors": the error record), both IniFiles with the checksum on, in
// the data folder (DataFolder.h).
//
// Locking: the settings lock (a process-wide recursive mutex) guards the
// instance pointer and the three maps and is held only for copies and lookups
// (and during construction). The named locks guard the files: "SettingsFile"
// around settings.ini, "SettingsFileTab" around every read-change-write of
// settings_tab.ini, always in that order.
//
// The data folder, the temporary files and the failure report have headers of
// their own (DataFolder.h, TempFileLeases.h, ErrorRecord.h); this one brings
// them along, and the store still answers for the folders and temporary files
// under its old names. Paths use '/'.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "settings/DataFolder.h"
#include "settings/ErrorRecord.h"
#include "settings/ErrorSites.h"
#include "settings/IniFile.h"
#include "settings/TempFileLeases.h"

namespace settings {

// What became of a WriteFileSection: written, or why nothing was.
enum class SectionWriteStatus {
  Written,
  ReservedName,  // "Settings" (the store's own, see Write) or "Checksum" (the trailer), or no name
  NotLocked,     // "SettingsFile" could not be taken
  Unreadable,    // the file is there but cannot be read; it is not written over
  WriteFailed,   // the write failed; the file stays as it was
};

struct SectionWriteResult {
  SectionWriteStatus status = SectionWriteStatus::Written;
  std::uint32_t error = 0;  // the platform's error number for Unreadable and WriteFailed
  bool Written() const { return status == SectionWriteStatus::Written; }
};

class Settings {
 public:
  // Constructs the store on first call: reads settings.ini (defaults when it
  // is missing or damaged) and writes it back. Never returns null.
  static Settings* GetInstance();
  static bool IsCreated();

  // The folders and temporary files, as DataFolder.h and TempFileLeases.h
  // describe them.
  static std::u16string GetDataPath(const std::u16string& name) { return settings::GetDataPath(name); }
  static std::u16string GetTempPath(const std::u16string& name) { return settings::GetTempPath(name); }
  static std::u16string GetTempFileName(const std::u16string& prefix, const std::u16string& extension) {
    return settings::GetTempFileName(prefix, extension);
  }
  static bool HoldTempFile(const std::u16string& path) { return settings::HoldTempFile(path); }
  static bool DeleteTempFile(const std::u16string& path) { return settings::DeleteTempFile(path); }
  static std::vector<std::u16string> RemoveAbandonedTempFiles(const std::vector<std::u16string>& spare = {}) {
    return settings::RemoveAbandonedTempFiles(spare);
  }

  std::u16string GetValue(const std::u16string& key, const std::u16string& defaultValue);
  // A section of settings.ini other than "Settings" (such as "Transfer"), as
  // the file holds it now: read under "SettingsFile" each time, so that a
  // change made meanwhile (vexaro-store set) counts. Empty when the file is
  // missing, cannot be read or its checksum is wrong (Read reports those).
  SectionMap ReadFileSection(const std::u16string& name);
  // Stores values (key to value) into a section of settings.ini other than
  // "Settings", at once: under "SettingsFile" the file is read as it is now,
  // the values replace theirs (the section's other keys stay, as do the other
  // sections and [Settings] as the file holds them), and the whole text is
  // written with its checksum through a temporary file renamed over the store.
  // A missing file is made with the store's [Settings]; a damaged one (wrong
  // checksum) has no sections to trust and is replaced as Write() replaces
  // it: the store's [Settings] and this section alone. Counts the write in
  // "settingsversion". Any thread; takes "SettingsFile", then
  // "SettingsFileTab" for the count.
  SectionWriteResult WriteFileSection(const std::u16string& name, const SectionMap& values);
  // The same for several sections in one write (all or none of them): a
  // reserved name among them refuses the whole write.
  SectionWriteResult WriteFileSections(const std::map<std::u16string, SectionMap>& values);
  // Marks the store modified only when the text changes; does not write.
  void SetValue(const std::u16string& key, std::int32_t value);

  // Reads settings.ini under "SettingsFile" (defaults when it is damaged) and
  // writes back what the read changed. True when the file was read intact.
  bool Read();
  // Writes settings.ini when modified, then counts the write in
  // "settingsversion". Sections other than "Settings" are this program's
  // only to read: they are written back as the file holds them at that
  // moment. False when "SettingsFile" could not be taken (the
  // change stays pending), when the file was never read and still cannot be
  // (it is not written over), or when the write failed (not retried).
  bool Write();
  void SetDefaults();
  // Adds one to a decimal counter of settings_tab.ini and saves it.
  void IncrementCounter(const std::u16string& key);
  // Stores key=value in the error record unless the key is already there.
  void RecordError(const std::u16string& key, const std::u16string& value);

  // Copies, for tools and tests.
  SectionMap GetErrors();
  SectionMap GetTabSettings();

  // The settings_tab.ini half; callers hold "SettingsFileTab". TabWrite()
  // writes nothing (false) unless the last TabRead() read the file or found
  // it missing: a file that could not be read is never written over.
  bool TabRead();   // SettingsTab::Read
  bool TabWrite();  // SettingsTab::Write
  void TabSetDefaults();  // SettingsTab::SetDefaults

 private:
  Settings();
  // Reads settings.ini into the store (defaults when damaged, obsolete keys
  // dropped, "pluginid" renamed), for a caller holding "SettingsFile". True
  // when the file was read intact, so that what the read changed is written.
  bool LoadSettingsFile();

  SectionMap settingsMap_;
  std::atomic<bool> settingsModified_{false};
  IniFile settingsFile_;
  std::atomic<bool> tabModified_{false};
  SectionMap tabSettingsMap_;
  SectionMap errorsMap_;
  IniFile tabFile_;
  // settings.ini was read (intact or damaged) or is known to be missing.
  // Until then Write() reads it first instead of writing over a file whose
  // content this process never saw; unsavedValues_ holds what SetValue()
  // stored meanwhile, to be applied over what that read finds.
  bool settingsLoaded_ = false;
  SectionMap unsavedValues_;
  // settings_tab.ini: the maps hold what the last read found (or the file is
  // missing). After a read that failed otherwise nothing is written; error
  // records and counts made meanwhile wait here and are applied over what
  // the next good read finds.
  bool tabReadable_ = false;
  SectionMap unsavedErrors_;
  std::map<std::u16string, std::uint32_t> unsavedCounts_;

  void AddToCounter(const std::u16string& key, std::uint32_t count);
};

// Names in the design's Class::Method form.
namespace SettingsTab {
inline bool Read() { return Settings::GetInstance()->TabRead(); }
inline bool Write() { return Settings::GetInstance()->TabWrite(); }
inline void SetDefaults() { Settings::GetInstance()->TabSetDefaults(); }
}  // namespace SettingsTab

}  // namespace settings
