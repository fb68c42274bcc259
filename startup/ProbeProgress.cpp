#include "startup/ProbeProgress.h"

#include <QCoreApplication>
#include <QProgressDialog>

#include <atomic>
#include <thread>

#include "localisation/Dictionary.h"
#include "manager/TransferSettings.h"

namespace startup {

transfer::ProbedFile ProbeWithProgress(const DownloadRequest& request, QWidget* parent) {
  localisation::Dictionary* dictionary = localisation::Dictionary::GetInstance();
  const auto text = [dictionary](const char16_t* key, const char16_t* english) {
    return QString::fromStdU16String(dictionary->Lookup(key, english));
  };
  QProgressDialog progress(text(u"ADD_DOWNLOAD_ASKING", u"Asking the server about the file..."),
                           text(u"GENERAL_CANCEL", u"Cancel"), 0, 0, parent);
  progress.setObjectName(QStringLiteral("probeProgress"));
  progress.setWindowTitle(text(u"MANAGER_TITLE", u"Vexaro"));
  progress.setWindowModality(Qt::ApplicationModal);
  progress.setMinimumDuration(400);
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  transfer::ProbedFile probed;
  std::thread worker([&] {
    // The proxy and the stall time the downloads use; read here, as a
    // proxy's password may keep the secret store waiting.
    const transfer::TransferOptions options = manager::LoadTransferOptions();
    probed = transfer::ProbeFile(request.url, request.cookie, request.referer, options,
                                 [&stop] { return stop.load(); });
    done = true;
  });
  while (!done) {
    if (progress.wasCanceled()) stop = true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  worker.join();
  return probed;
}

}  // namespace startup
