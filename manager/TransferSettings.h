// Where a download's worker gets its transfer options: settings.ini's
// [Transfer] section (see transfer/TransferOptions.h for the values).
#pragma once

#include "transfer/RateLimit.h"
#include "transfer/TransferOptions.h"

namespace manager {

// Reads [Transfer] and [Proxy] from settings.ini as it is now (see
// Settings::ReadFileSection), so a change takes effect with the next download.
// Defaults when the file or the section cannot be had. A manual proxy with a
// user also asks the desktop's secret store for the password under the key
// "proxy" (platform/SecretStore.h: up to a few seconds). The system's proxy,
// when no variable of the environment names one, is the one the desktop names
// for url (platform/DesktopProxy.h: a PAC file or WPAD may take seconds; empty
// url: not asked). Any thread but the UI's when it may ask; it takes the
// settings file's lock for each read, never while asking the secret store or
// the desktop.
transfer::TransferOptions LoadTransferOptions(const std::u16string& url = {});

// The speed limit every download of this process shares (0 at first: none).
// It lives as long as the process, so a worker that outlives its window
// still finds it. Any thread.
transfer::RateLimit& ProcessRateLimit();

}  // namespace manager
