// Installing the texts shipped with the program (DictionaryText.h) as the
// data folder's dictionary.ini, so that a new user sees words, not keys: the
// program does it on its first start and the store tool on request.
#pragma once

#include <cstdint>
#include <string>

namespace localisation {

// Installs the shipped texts as dictionary.ini when the data folder has none
// (never replacing one), under the lock "DictionaryFile". path receives the
// file's path; error the platform's error number of a failed write.
enum class TextsInstall { Installed, Kept, LockBusy, Failed };
TextsInstall InstallShippedTexts(std::u16string& path, std::uint32_t& error);

}  // namespace localisation
