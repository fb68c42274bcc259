// vexaro-browser-host: the native-messaging host the browser add-on talks to.
// The browser starts it for each message; see Host.h for the exchange.
#include <cstdio>
#include <cstring>

#include "browser/host/Host.h"
#include "browser/host/Launch.h"
#include "platform/Process.h"
#include "platform/Stream.h"

int main(int argc, char** argv) {
  // A person at a terminal; a browser passes the add-on's origin or id.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vexaro-browser-host %s\n", VEXARO_VERSION);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(
        "usage: vexaro-browser-host [--help | --version]\n"
        "\n"
        "The browser starts it for Vexaro's add-on and talks to it over standard input\n"
        "and output, one framed message each way; it is not meant to be run by hand.\n"
        "Browsers find it through the manifests that installing Vexaro writes, or that\n"
        "`vexaro --install-browser-integration` writes into the home folder.\n",
        stdout);
    return 0;
  }
  // Our standard output is the browser's message channel: nothing but the
  // framed answer may reach it, whatever a library prints.
  const int answers = platform::TakeStandardOutput();
  if (answers < 0) return 1;
  platform::IgnoreBrokenPipe();
  platform::RestoreChildSignal();

  browserhost::ProgramLauncher launcher(browserhost::ProgramBesideHost());
  browserhost::ProgramConfiguration configuration;
  browserhost::ServeOptions options;
  options.version = VEXARO_VERSION;
  const browserhost::ServeResult result = browserhost::Serve(0, answers, launcher, configuration, options);
  return result == browserhost::ServeResult::WriteFailed ? 1 : 0;
}
