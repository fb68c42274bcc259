#include "settings/DataFolder.h"

#include <mutex>
#include <vector>

#include "platform/Errors.h"
#include "platform/File.h"
#include "platform/Folders.h"
#include "settings/ErrorRecord.h"

namespace settings {

namespace {

// The data folder, or empty when the user has no data home at all: then no
// store touches a file (all are kept in memory for the run) rather than
// writing relative to whatever the working folder happens to be.
std::u16string ComputeDataFolder(std::vector<HeldReport>& reports) {
  const std::u16string home = platform::DataHome();
  if (home.empty()) {
    reports.push_back(HeldReport::Of(platform::LastError(), errors::kDataRoot));
    return {};
  }
  // A missing data home is created like the special folder would be; if that
  // fails, creating our own folder below fails too and says why.
  platform::CreateFolderTree(home);
  std::u16string folder = home + u"Vexaro/";
  if (!platform::CreateFolder(folder)) {
    const std::uint32_t error = platform::LastError();
    if (error != platform::kErrAlreadyExists) {
      reports.push_back(HeldReport::Of(error, errors::kDataFolderCreate));
    }
  }
  return folder;
}

const std::u16string& DataFolder() {
  static std::once_flag once;
  static std::u16string folder;
  // Reported after call_once, so that no other thread waiting for the folder
  // waits on the settings lock as well.
  std::vector<HeldReport> reports;
  std::call_once(once, [&reports] { folder = ComputeDataFolder(reports); });
  ReportHeld(reports);
  return folder;
}

}  // namespace

std::u16string GetDataPath(const std::u16string& name) {
  const std::u16string& folder = DataFolder();
  if (folder.empty()) return {};
  return folder + name;
}

}  // namespace settings
