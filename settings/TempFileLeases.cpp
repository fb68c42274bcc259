#include "settings/TempFileLeases.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/Errors.h"
#include "platform/File.h"
#include "platform/FileName.h"
#include "platform/Folders.h"
#include "platform/Instance.h"
#include "platform/TempFiles.h"
#include "platform/Text.h"
#include "settings/ErrorRecord.h"

namespace settings {

namespace {

std::mutex& TempLeasesLock() {
  static std::mutex lock;
  return lock;
}

// Every temporary file this process uses, by its reserve.
std::map<std::u16string, platform::FileLease>& TempLeases() {
  static auto* leases = new std::map<std::u16string, platform::FileLease>;  // held until the very end
  return *leases;
}

std::u16string TempFolder() {
  const std::u16string cache = platform::CacheHome();
  if (!cache.empty()) {
    const std::u16string folder = cache + u"Vexaro/";
    if (platform::CreateFolderTree(folder)) return folder;
  }
  ReportError(platform::LastError(), errors::kTempFolder);
  const std::u16string fallback = platform::PrivateTempDir();
  if (fallback.empty()) ReportError(platform::LastError(), errors::kTempFolderFallback);
  return fallback;
}

}  // namespace

std::u16string GetTempPath(const std::u16string& name) {
  return TempFolder() + name;
}

std::u16string GetTempFileName(const std::u16string& prefix, const std::u16string& extension) {
  const std::u16string folder = GetTempPath(u"");
  std::u16string path;
  platform::FileLease lease;
  // An empty folder would make the name relative to the working folder.
  if (folder.empty() || !platform::CreateUniqueTempFile(folder, prefix, path, lease)) {
    ReportError(platform::LastError(), errors::kTempFile);
    // Our private temporary folder is the one other place where a name can
    // be reserved safely. Without one, an empty name makes the caller's open
    // fail instead of downloading over some folder.
    const std::u16string fallback = platform::PrivateTempDir();
    if (fallback.empty() || fallback == folder ||
        !platform::CreateUniqueTempFile(fallback, prefix, path, lease)) {
      return {};
    }
  }
  {
    std::lock_guard<std::mutex> guard(TempLeasesLock());
    TempLeases()[path] = std::move(lease);
  }
  if (!extension.empty()) {
    const std::size_t dot = platform::ExtensionDot(path);
    if (dot != std::u16string::npos) path = path.substr(0, dot + 1) + extension;
  }
  return path;
}

bool HoldTempFile(const std::u16string& path) {
  const std::u16string reserve = platform::TempFileReserve(path);
  if (reserve.empty()) return false;
  std::lock_guard<std::mutex> guard(TempLeasesLock());
  auto& leases = TempLeases();
  if (leases.count(reserve) != 0) return true;
  platform::FileLease lease;
  if (!lease.Take(reserve)) return false;
  leases.emplace(reserve, std::move(lease));
  return true;
}

bool DeleteTempFile(const std::u16string& path) {
  const bool deleted = platform::RemoveFile(path);
  const std::u16string reserve = platform::TempFileReserve(path);
  if (!reserve.empty() && reserve != path && platform::FileSize(reserve) == 0) platform::RemoveFile(reserve);
  // Only now may a cleaner of another start take what is left.
  if (!reserve.empty()) {
    std::lock_guard<std::mutex> guard(TempLeasesLock());
    TempLeases().erase(reserve);
  }
  return deleted;
}

std::vector<std::u16string> RemoveAbandonedTempFiles(const std::vector<std::u16string>& spare) {
  std::vector<std::u16string> removed;
  std::vector<std::u16string> folders{GetTempPath(u"")};
  // The private folder in the system's temporary folder serves when the cache
  // cannot; look there only when it is already there.
  const std::u16string fallback =
      platform::TempDir() + u"vexaro-" + platform::Format("%u", platform::CurrentUserId()) + u"/";
  if (platform::FileExists(fallback)) folders.push_back(platform::PrivateTempDir());
  for (const std::u16string& folder : folders) {
    if (folder.empty()) continue;
    for (std::u16string& path : platform::RemoveAbandonedTempFiles(folder, kTempPrefix, spare)) {
      removed.push_back(std::move(path));
    }
  }
  return removed;
}

}  // namespace settings
