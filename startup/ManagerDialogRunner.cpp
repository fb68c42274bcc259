/*
 * Runs the first instance's manager dialog. It builds the dialog from the first download, restores
 * unfinished rows and history, and lets New download ask where to save through ask_. Hand-off
 * records reach the dialog through a sink attached to the link's inbox. When the dialog ends, the
 * inbox is detached and the link stops listening.
 */
#include "startup/ManagerDialogRunner.h"

#include <QByteArray>

#include "manager/AddDownloadDialog.h"
#include "manager/DownloadFileDialog.h"
#include "manager/DownloadJournal.h"

namespace startup {

namespace {

// Passes each inbox record to the dialog, with its payload copied into a QByteArray, and passes a
// sender's end to OnSenderGone.
class DialogSink : public handoff::HandoffSink {
 public:
  explicit DialogSink(manager::DownloadFileDialog& dialog) : dialog_(dialog) {}
  void Record(handoff::HandoffSender sender, std::uint32_t kind, const std::string& payload) override {
    dialog_.OnHandoffRecord(sender, kind, QByteArray(payload.data(), static_cast<qsizetype>(payload.size())));
  }
  void SenderEnded(handoff::HandoffSender sender) override { dialog_.OnSenderGone(sender); }

 private:
  manager::DownloadFileDialog& dialog_;
};

}  // namespace

void ManagerDialogRunner::Run(const handoff::ManagedDownload& first, InstanceLink& link) {
  manager::DownloadFileDialog dialog(static_cast<const transfer::DownloadOrder&>(first), first.autoclose);
  DialogSink sink(dialog);
  dialog.RestoreUnfinished();
  dialog.RestoreHistory();
  if (ask_) {
    dialog.SetNewDownloadHandler([this, &dialog] {
      manager::AddDownloadDialog question(&dialog);
      question.setObjectName(QStringLiteral("addDownload"));
      if (question.exec() != QDialog::Accepted) return;
      const manager::AddDownloadRequest values = question.Request();
      DownloadRequest request;
      request.url = values.url;
      request.digest = values.digest;
      request.cookie = values.cookie;
      request.referer = values.referer;
      request.anyType = true;
      // An empty optional from ask_ (cancelled or refused) adds no row.
      if (const std::optional<handoff::ManagedDownload> download = ask_(request)) dialog.AddDownload(*download);
    });
  }
  handoff::HandoffInbox& inbox = link.Inbox();
  // Runs inside exec as soon as the dialog ends, so records that arrive later are neither taken
  // nor delivered to an ended dialog.
  QObject::connect(&dialog, &QDialog::finished, &dialog, [&inbox, &link] {
    inbox.Detach();
    link.StopListening();
  });
  // Before any event is handled: a row that ends at once must not close the
  // dialog while downloads handed over before it existed are still records.
  inbox.Attach(&sink);
  dialog.exec();
  // Repeated once exec has returned, leaving the inbox detached and the link no longer listening.
  inbox.Detach();
  link.StopListening();
}

std::vector<std::u16string> ManagerDialogRunner::FilesInUse() { return manager::DownloadJournal::FilesInUse(); }

bool ManagerDialogRunner::HasUnfinished() { return manager::DownloadJournal::HasOrphans(); }

}  // namespace startup
