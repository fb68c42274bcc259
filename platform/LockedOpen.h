// Inside platform/ only: opening a file that marks an owner and taking its
// lock in one step, for OwnerLock, the instance marker and the temporary-file
// cleaner, which must all make and lock such files the same way.
#pragma once

#include <string>

namespace platform::detail {

// Opens path for reading and writing (made with mode 0600 when missing; a link
// is not followed; close-on-exec, so a converter never inherits the lock) and
// takes an exclusive flock without waiting. Returns the descriptor, which the
// caller owns and closes to let the lock go, or -1 with errno set:
// EWOULDBLOCK when another open of the file holds the lock, else why the file
// cannot be had.
int OpenLockedExclusive(const std::string& path);

}  // namespace platform::detail
