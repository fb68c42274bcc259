#include "settings/ErrorRecord.h"

#include "platform/RuntimeFolder.h"
#include "platform/Text.h"
#include "settings/Mutex.h"
#include "settings/Settings.h"

namespace settings {

namespace {

// Set while this thread records a report: whatever goes wrong inside the
// recording (the lock of settings_tab.ini, a damaged or unwritable file) is
// not recorded again, or recording would recurse without end.
thread_local bool recording = false;

// Where this thread's reports go while a HoldReports scope lives.
thread_local std::vector<HeldReport>* heldReports = nullptr;

}  // namespace

HoldReports::HoldReports(std::vector<HeldReport>& held) : previous_(heldReports) {
  heldReports = &held;
}

HoldReports::~HoldReports() {
  heldReports = previous_;
}

void ReportHeld(const std::vector<HeldReport>& reports) {
  for (const HeldReport& report : reports) {
    ReportError(report.error, report.group, report.point, report.text.c_str());
  }
}

void ReportError(std::uint32_t error, int group, int point, const char16_t* text) {
  if (recording) return;
  // A wait for "SettingsFileTab" that just failed or timed out would only be
  // waited for again by the recording, freezing the caller for another 3 s
  // to store nothing.
  if (group == errors::kLockGroup &&
      (point == static_cast<int>(kSettingsFileTabErrorBase + errors::kLockWait.offset) ||
       point == static_cast<int>(kSettingsFileTabErrorBase + errors::kLockTimeout.offset))) {
    return;
  }
  if (heldReports != nullptr) {
    heldReports->push_back({error, group, point, text});
    return;
  }
  if (!Settings::IsCreated()) return;
  recording = true;
  Settings::GetInstance()->RecordError(platform::Format("%2.2d%2.2d", group, point),
                                       platform::Format("%u", error));
  recording = false;
}

void ReportRuntimeFolderProblems() {
  // Taken problems are never handed out again, so take them only where they
  // will be recorded: not inside a recording (which drops reports), not
  // before the store exists (unless it is being constructed, which keeps them).
  if (recording) return;
  if (heldReports == nullptr && !Settings::IsCreated()) return;
  platform::RuntimeFolder();
  for (const platform::RuntimePlaceProblem& problem : platform::TakeRuntimeFolderProblems()) {
    const ErrorSite* site = &errors::kRuntimeFolderOwn;
    switch (problem.place) {
      case platform::RuntimePlace::RuntimeDir: site = &errors::kRuntimeDirUnusable; break;
      case platform::RuntimePlace::SystemRuntimeDir: site = &errors::kSystemRuntimeDirUnusable; break;
      case platform::RuntimePlace::Home: site = &errors::kHomeRuntimeUnusable; break;
      case platform::RuntimePlace::Temporary: site = &errors::kTempRuntimeUnusable; break;
      case platform::RuntimePlace::ProcessOwn: break;
    }
    ReportError(problem.error, *site);
  }
}

}  // namespace settings
