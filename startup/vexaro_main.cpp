// vexaro: the program a browser add-on starts once per file to download.
#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "browser/host/Install.h"
#include "manager/DownloadFileDialog.h"
#include "platform/Process.h"
#include "platform/ProgramFolders.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "startup/CommandLine.h"
#include "startup/FileSaveAsDialog.h"
#include "startup/LaunchSequence.h"
#include "startup/LocalHandoffLink.h"
#include "startup/ManagerDialogRunner.h"
#include "startup/ProbeProgress.h"

namespace {

// Qt ends a program that cannot start its window system with a fatal message
// and abort(); the program's contract is exit code 1 for that.
void ExitOnFatal(QtMsgType type, const QMessageLogContext&, const QString& message) {
  std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  if (type == QtFatalMsg) std::_Exit(1);
}

// The largest request the browser host sends, with room to spare.
constexpr std::size_t kMaxStdinRequest = 1024 * 1024;

// False when no whole request arrived: the sender was cut off or stalled,
// and a download made of part of a request would be a wrong one.
bool ReadRequestFromStdin(startup::DownloadRequest& request) {
  std::string text;
  const platform::StreamResult read = platform::ReadToEnd(0, kMaxStdinRequest, platform::DeadlineIn(5000), text);
  if (read != platform::StreamResult::Complete) {
    std::fprintf(stderr, "vexaro: no whole request on standard input\n");
    return false;
  }
  if (!startup::ParseRequestOptions(text, request)) {
    std::fprintf(stderr, "vexaro: the request on standard input has no end mark\n");
    return false;
  }
  return true;
}

int InstallBrowserIntegration(bool flatpak) {
  const std::string host = platform::ToUtf8(platform::RunningProgramFolder()) + "/vexaro-browser-host";
  if (!QFileInfo(QString::fromStdString(host)).isExecutable()) {
    std::fprintf(stderr, "vexaro: the browser host %s is missing; install Vexaro first\n", host.c_str());
    return 1;
  }
  const std::vector<browserhost::ManifestWrite> writes =
      flatpak ? browserhost::InstallFlatpakManifests(host) : browserhost::InstallUserManifests(host);
  if (writes.empty()) {
    std::fprintf(stderr, "vexaro: no browser from Flatpak found (none has a folder in ~/.var/app)\n");
    return 1;
  }
  int failures = 0;
  for (const browserhost::ManifestWrite& write : writes) {
    const std::string name = browserhost::BrowserName(write.browser);
    if (!write.written) {
      std::fprintf(stderr, "vexaro: %s: cannot write %s: %s\n", name.c_str(), write.file.c_str(), write.error.c_str());
      ++failures;
    } else if (!flatpak) {
      std::printf("%-15s %-10s wrote %s\n", name.c_str(), write.found ? "found" : "not found", write.file.c_str());
    } else {
      std::printf("%s (Flatpak): wrote %s, which starts the host through %s\n", name.c_str(), write.file.c_str(),
                  write.wrapper.c_str());
      if (write.allowed) {
        std::printf("  allowed it to start programs outside its sandbox (%s)\n",
                    browserhost::FlatpakPermissionCommand(write.browser).c_str());
      } else {
        std::printf("  to let it start the host outside its sandbox, run: %s\n",
                    browserhost::FlatpakPermissionCommand(write.browser).c_str());
      }
    }
  }
  if (failures < static_cast<int>(writes.size())) std::printf("Restart the browser for it to find Vexaro.\n");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A browser may start us with SIGCHLD ignored; the converter's exit code
  // would then be lost.
  platform::RestoreChildSignal();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(startup::UsageText().c_str(), stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vexaro %s\n", VEXARO_VERSION);
    return 0;
  }

  if (argc >= 2 && std::strcmp(argv[1], "--install-browser-integration") == 0) {
    const bool flatpak = argc == 3 && std::strcmp(argv[2], "--flatpak") == 0;
    if (argc > 3 || (argc == 3 && !flatpak)) {
      std::fputs("usage: vexaro --install-browser-integration [--flatpak]\n", stderr);
      return 2;
    }
    return InstallBrowserIntegration(flatpak);
  }
  // Read before the window system starts, so the sender is let go at once.
  const bool fromStdin = argc == 2 && std::strcmp(argv[1], "--request-stdin") == 0;
  startup::DownloadRequest stdinRequest;
  if (fromStdin && !ReadRequestFromStdin(stdinRequest)) return 1;

  const QtMessageHandler previous = qInstallMessageHandler(ExitOnFatal);
  QApplication application(argc, argv);
  qInstallMessageHandler(previous);
  // The add-on starts the program in the background; the dialogs are its only
  // windows, and the manager must not end the program by closing the Save-As.
  QApplication::setQuitOnLastWindowClosed(false);

  // `vexaro ADDRESS` (a shell, a file manager): any file, asked of its server.
  const bool plainAddress =
      argc == 2 && (std::strncmp(argv[1], "http://", 7) == 0 || std::strncmp(argv[1], "https://", 8) == 0);
  startup::DownloadRequest request;
  if (fromStdin) {
    request = stdinRequest;
  } else if (plainAddress) {
    request = startup::ParseCommandLine(u"");
    request.url = platform::FromUtf8(argv[1]);
    request.anyType = true;
  } else {
    request = startup::ParseCommandLine(startup::JoinArguments(argc, argv));
  }
  startup::LaunchOutcome outcome = startup::LaunchOutcome::Cancelled;
  {
    startup::LocalHandoffLink link;
    startup::FileSaveAsDialog saveAs;
    startup::ManagerDialogRunner manager;
    startup::LaunchParts parts{saveAs, manager, link, 10000, {}, {}, {}};
    parts.probeFile = [](const startup::DownloadRequest& asked) {
      return startup::ProbeWithProgress(asked, QApplication::activeWindow());
    };
    parts.tell = [](const std::u16string& text) {
      QMessageBox box(QMessageBox::Warning, QStringLiteral("Vexaro"), QString::fromStdU16String(text), QMessageBox::Ok,
                      QApplication::activeWindow());
      box.setObjectName(QStringLiteral("startFailure"));
      box.exec();
    };
    outcome = startup::RunLaunchSequence(request, parts);
  }
  // A user who typed `vexaro` learns why no new window came.
  if (outcome == startup::LaunchOutcome::AlreadyShown) {
    std::fputs("vexaro: Vexaro is already running; its window came to the front.\n", stderr);
  }
  // A converter may still run for a row of the closed dialog; its worker
  // releases the row and the temporary file when it ends.
  manager::WaitForDetachedWorkers();
  return 0;
}
