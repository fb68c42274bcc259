#include "startup/ProbeProgress.h"

#include <QCoreApplication>
#include <QProgressDialog>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "localisation/Dictionary.h"
#include "manager/TransferSettings.h"

namespace startup {

namespace {

constexpr auto kShowAfter = std::chrono::milliseconds(400);
constexpr std::uint32_t kProbeStallMs = 15000;

}  // namespace

transfer::ProbedFile ProbeWithProgress(const DownloadRequest& request, QWidget* parent) {
  localisation::Dictionary* dictionary = localisation::Dictionary::GetInstance();
  const auto text = [dictionary](const char16_t* key, const char16_t* english) {
    return QString::fromStdU16String(dictionary->Lookup(key, english));
  };
  QProgressDialog progress(text(u"ADD_DOWNLOAD_ASKING", u"Asking the server about the file..."),
                           text(u"GENERAL_CANCEL", u"Cancel"), 0, 0, parent);
  progress.setObjectName(QStringLiteral("probeProgress"));
  progress.setWindowTitle(text(u"ADD_DOWNLOAD_TITLE", u"New download"));
  progress.setWindowModality(Qt::ApplicationModal);
  // Shown by hand below: a busy dialog whose value never moves never shows
  // itself.
  progress.setMinimumDuration(0);
  progress.setAutoClose(false);
  progress.setAutoReset(false);
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  transfer::ProbedFile probed;
  std::thread worker([&] {
    // The proxy and the stall time the downloads use; read here, as a
    // proxy's password may keep the secret store waiting.
    transfer::TransferOptions options = manager::LoadTransferOptions(request.url);
    // A server that says nothing is given up on sooner than a download's
    // stalled connection; the user may stop it before.
    options.stallMs = std::min<std::uint32_t>(options.stallMs, kProbeStallMs);
    probed = transfer::ProbeFile(request.url, request.cookie, request.referer, options,
                                 [&stop] { return stop.load(); });
    done = true;
  });
  const auto started = std::chrono::steady_clock::now();
  while (!done) {
    // A quick answer shows nothing; a slow one a window with Cancel.
    if (!progress.isVisible() && std::chrono::steady_clock::now() - started > kShowAfter) progress.show();
    if (progress.wasCanceled()) stop = true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  worker.join();
  return probed;
}

}  // namespace startup
