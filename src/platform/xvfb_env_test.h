// A private Xvfb for the tests of the X11 layer, started once per test program on a free display
// number (Xvfb picks it and reports it through -displayfd) and stopped at exit.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvo::platform::testenv {

class Xvfb {
 public:
  // The server shared by the tests of this program.
  static Xvfb& get() {
    static Xvfb server;
    return server;
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  bool ok() const { return !display_.empty(); }
  // Ends the server now (a test of what happens when the X server goes away).
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  // A new server; `display` (":N") asks for that number, empty lets the server pick one.
  // `screen` is the screen's size and depth, as Xvfb's -screen takes it.
  // `runAs` is a command that runs the server under another identity (for example
  // {"setpriv", "--reuid=1001", ...}); empty: the test's own. `extra` goes to the server.
  explicit Xvfb(const std::string& display = {}, const std::string& screen = "1280x800x24",
                const std::vector<std::string>& runAs = {},
                const std::vector<std::string>& extra = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    std::vector<const char*> argv;
    for (const auto& a : runAs) argv.push_back(a.c_str());
    argv.push_back("Xvfb");
    if (!display.empty()) argv.push_back(display.c_str());
    for (const char* a : {"-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "+extension",
                          "RANDR", "-nolisten", "tcp", "-noreset"}) {
      argv.push_back(a);
    }
    for (const auto& a : extra) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const int rc =
        posix_spawnp(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = 0;
      return;
    }
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~Xvfb() { stop(); }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

}  // namespace tolvo::platform::testenv
