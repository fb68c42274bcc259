// The one failure report of the program.
//
// ReportError records the number as "%u" under the key "%2.2d%2.2d" of group
// and point in the error record (section "Errors" of settings_tab.ini, see
// Settings::RecordError), keeping the first number per key. The text names
// the failure site and is not stored. Any thread.
//
// When a report is recorded: once the store exists (Settings::GetInstance).
// Reports of a thread inside a HoldReports scope are kept in its list instead,
// for the holder to pass on with ReportHeld; other reports before the store
// exists are dropped, and so are reports raised while the same thread is
// already recording one (so a broken settings_tab.ini cannot recurse). A
// failed or timed-out wait for "SettingsFileTab" (1383, 1384) is not recorded:
// recording it would wait for that same lock again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings/ErrorSites.h"

namespace settings {

void ReportError(std::uint32_t error, int group, int point, const char16_t* text);
// The same for one entry of the table in ErrorSites.h.
inline void ReportError(std::uint32_t error, const ErrorSite& site) {
  ReportError(error, site.group, site.point, site.text);
}
// Reports each place the runtime folder could not use (platform/
// RuntimeFolder.h) once per process, as soon as reports are recorded.
void ReportRuntimeFolderProblems();

// A report not made yet, for code that must not record while it holds what
// the recording would wait for (the settings lock, a once-flag).
struct HeldReport {
  std::uint32_t error;
  int group;
  int point;
  std::u16string text;  // kept only to pass on; reports store no text

  static HeldReport Of(std::uint32_t error, const ErrorSite& site) {
    return {error, site.group, site.point, site.text};
  }
};
// Makes the reports, in order, as ReportError would now.
void ReportHeld(const std::vector<HeldReport>& reports);

// While one lives, the reports of the thread that made it are appended to
// held instead of being recorded or dropped: the store's constructor reports
// before the store exists, and these are recorded once it does. The holder
// owns held and passes it on after the scope ends. One thread, one scope.
class HoldReports {
 public:
  explicit HoldReports(std::vector<HeldReport>& held);
  ~HoldReports();
  HoldReports(const HoldReports&) = delete;
  HoldReports& operator=(const HoldReports&) = delete;

 private:
  std::vector<HeldReport>* previous_;
};

}  // namespace settings
