// The data folder: where settings.ini, settings_tab.ini and the other stores
// of the program live.
//
// Linux: $XDG_DATA_HOME/Vexaro/ (see platform/Folders.h), ending in '/'. It is
// found and created once per process, on the first call; what goes wrong then
// is reported through ReportError once, after the folder is settled, so that
// no thread waiting for the folder waits on the settings lock as well. Any
// thread.
#pragma once

#include <string>

namespace settings {

// Data folder + name. With an empty name, the data folder itself. Empty for
// every name when the user has no data home at all, so that the stores then
// live in memory only.
std::u16string GetDataPath(const std::u16string& name);

}  // namespace settings
