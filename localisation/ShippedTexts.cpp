/*
 * Installs the shipped dictionary text as the data folder's dictionary.ini, unless a file is
 * already there. It works out the path, takes the dictionary-file lock and keeps any existing
 * file. Otherwise it parses the built-in text into a pathless IniFile and copies every section
 * into one bound to the path, then writes it.
 */
#include "localisation/ShippedTexts.h"

#include "localisation/DictionaryText.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "settings/IniFile.h"
#include "settings/Mutex.h"
#include "settings/Settings.h"

namespace localisation {

TextsInstall InstallShippedTexts(std::u16string& path, std::uint32_t& error) {
  error = 0;
  path = settings::Settings::GetDataPath(u"dictionary.ini");
  if (path.empty()) return TextsInstall::Failed;
  // The file check and the write below happen only while this lock is held.
  settings::Mutex lock(settings::kDictionaryFileLock, settings::kDictionaryFileErrorBase);
  if (!lock.IsLocked()) return TextsInstall::LockBusy;
  // The add-on may have installed texts of its own; those stay.
  if (platform::FileExists(path)) return TextsInstall::Kept;

  // It has no path: it only holds the parsed sections.
  settings::IniFile shipped(u"", false);
  shipped.Parse(platform::FromUtf8(localisation::ShippedDictionaryText()));
  settings::IniFile file(path, false);
  for (const auto& [name, section] : shipped.Sections()) file.SetSection(name, section);
  if (!file.Write()) {
    // The write's platform error goes back through error; it stays 0 on every other outcome.
    error = file.LastError();
    return TextsInstall::Failed;
  }
  return TextsInstall::Installed;
}

}  // namespace localisation
