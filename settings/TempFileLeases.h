// The temporary folder and the temporary files this process uses.
//
// Linux: the temporary folder is $XDG_CACHE_HOME/Vexaro/ (see
// platform/Folders.h), created when missing; when it cannot be had, a
// private folder in the system's temporary folder stands in (reported as
// 0704; 0710 and an empty folder when that one cannot be had either).
//
// Leases: every temporary file this process names or takes over is held by a
// shared lease on its reserve (platform/TempFiles.h) from GetTempFileName or
// HoldTempFile until DeleteTempFile or the end of the process, so that no
// other start's clean-up removes it meanwhile. The leases belong to this
// module, guarded by a lock of their own. Any thread.
#pragma once

#include <string>
#include <vector>

namespace settings {

// The prefix of the program's temporary download files.
inline constexpr char16_t kTempPrefix[] = u"vx_";

// Temporary folder + name; empty (plus name) when no folder can be had.
std::u16string GetTempPath(const std::u16string& name);
// A unique name in the temporary folder: prefix (first three characters) +
// hexadecimal number, with the given extension instead of "tmp". The empty
// ".tmp" file that reserved the number stays; the returned name does not
// exist yet (unless extension is empty, when it is that very file).
// When no name can be reserved there (0705), one is reserved in the
// private folder in the system's temporary folder; failing that, the result
// is empty. This process holds the name (see HoldTempFile) until
// DeleteTempFile or its end.
std::u16string GetTempFileName(const std::u16string& prefix, const std::u16string& extension);
// Marks a temporary file that another process named as used by this one
// too (a hand-off), so that no start removes it while this process lives or
// until DeleteTempFile. False when its reserve is not there.
bool HoldTempFile(const std::u16string& path);
// Deletes a file that GetTempFileName named once nothing uses it any more,
// and the empty ".tmp" file that reserved its number, so that finished
// downloads leave nothing in the temporary folder, and lets the name go. A
// ".tmp" file that holds data is not ours to delete and stays. False when
// path could not be deleted (it may already be gone).
bool DeleteTempFile(const std::u16string& path);
// Removes the temporary files (kTempPrefix) of the temporary folders that
// no running process of this user holds any more: those a killed or
// crashed Vexaro left. The files of a path in spare (a download or its
// reserve) stay. Returns the paths removed.
std::vector<std::u16string> RemoveAbandonedTempFiles(const std::vector<std::u16string>& spare = {});

}  // namespace settings
