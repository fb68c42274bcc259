// Asking the server about a file added by hand (transfer::ProbeFile) without
// freezing the windows: the question runs on a thread of its own while a
// small busy window, shown after a moment, offers Cancel.
//
// UI thread; returns once the thread has ended (Stopped after Cancel).
#pragma once

#include <QWidget>

#include "startup/CommandLine.h"
#include "transfer/FileProbe.h"

namespace startup {

transfer::ProbedFile ProbeWithProgress(const DownloadRequest& request, QWidget* parent);

}  // namespace startup
