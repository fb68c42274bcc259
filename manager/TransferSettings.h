// Where a download's worker gets its transfer options: settings.ini's
// [Transfer] section (see transfer/TransferOptions.h for the values).
#pragma once

#include "transfer/TransferOptions.h"

namespace manager {

// Reads [Transfer] from settings.ini as it is now (see
// Settings::ReadFileSection), so a change takes effect with the next download.
// Defaults when the file or the section cannot be had. Any thread; it takes
// the settings file's lock for the read.
transfer::TransferOptions LoadTransferOptions();

}  // namespace manager
