// The manager dialog as the launch sequence runs it (see ManagerRunner).
#pragma once

#include "startup/LaunchSequence.h"

namespace startup {

class ManagerDialogRunner : public ManagerRunner {
 public:
  // Constructs manager::DownloadFileDialog with first and runs it with
  // exec(). The inbox is attached right after the construction, before the
  // event loop runs: records kept before the dialog existed are rows (in the
  // order they came) before any row's end can close the dialog. When the
  // dialog ends, the link stops listening at once (inside finished()), before
  // the dialog is destroyed.
  // The dialog is shown also without a row: it is where downloads are added
  // by hand (New download, which runs the ask this runner was given). It
  // shows the history below the rows.
  void Run(const handoff::ManagedDownload& first, InstanceLink& link) override;
  std::vector<std::u16string> FilesInUse() override;
  bool HasUnfinished() override;
  void SetNewDownloadAsk(NewDownloadAsk ask) override { ask_ = std::move(ask); }

 private:
  NewDownloadAsk ask_;
};

}  // namespace startup
