#include "support/LoopbackProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = Loopback(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

LoopbackProxy::~LoopbackProxy() { Stop(); }

const char* LoopbackProxy::Program(Kind kind) { return kind == Kind::Http ? "tinyproxy" : "microsocks"; }

bool LoopbackProxy::Available(Kind kind) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && ::access((folder + "/" + Program(kind)).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool LoopbackProxy::Start(Kind kind, const std::string& folder, const std::optional<Account>& account,
                          std::string& why) {
  Stop();
  kind_ = kind;
  // Another process may take the free port between the look and the bind.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (StartOnce(folder, account, why)) return true;
  }
  return false;
}

bool LoopbackProxy::StartOnce(const std::string& folder, const std::optional<Account>& account, std::string& why) {
  port_ = FreeLoopbackPort();
  const std::string log = folder + "/" + Program(kind_) + ".log";
  std::vector<std::string> argv{Program(kind_)};
  if (kind_ == Kind::Http) {
    const std::string config = folder + "/tinyproxy.conf";
    std::ofstream out(config, std::ios::trunc);
    out << "Port " << port_ << "\nListen 127.0.0.1\nBind " << kProxySource << "\nTimeout 60\n"
        << "MaxClients 64\nAllow 127.0.0.1\nDisableViaHeader Yes\nLogLevel Info\n"
        << "LogFile \"" << folder << "/tinyproxy.events\"\n";
    if (account) out << "BasicAuth " << account->user << " " << account->password << "\n";
    out.close();
    argv.insert(argv.end(), {"-d", "-c", config});
  } else {
    argv.insert(argv.end(), {"-i", "127.0.0.1", "-p", std::to_string(port_), "-b", kProxySource});
    if (account) argv.insert(argv.end(), {"-u", account->user, "-P", account->password});
  }
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawned = ::posix_spawnp(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    why = std::string("cannot start ") + Program(kind_) + ": errno " + std::to_string(spawned);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why = std::string(Program(kind_)) + " ended at once: " + ReadAll(log) + ReadAll(folder + "/tinyproxy.events");
      return false;
    }
    if (Accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  why = std::string(Program(kind_)) + " did not listen on port " + std::to_string(port_);
  Stop();
  return false;
}

void LoopbackProxy::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string LoopbackProxy::Url() const {
  return std::string(kind_ == Kind::Http ? "http" : "socks5h") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace testsupport
