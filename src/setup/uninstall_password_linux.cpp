#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "agent/config.h"
#include "setup/terminal_prompt.h"
#include "setup/uninstall_password.h"
#include "setupui/dialog.h"
#include "setupui/password_gtk.h"
#include "winshell/winshell.h"

namespace tolvo::setup {
namespace {

// The terminal the program was started from, with echo off while the password is typed.
class Tty {
 public:
  Tty() : fd_(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)) {}
  ~Tty() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void say(std::string_view text) {
    std::string line = std::string(text) + "\n";
    [[maybe_unused]] auto n = ::write(fd_, line.data(), line.size());
  }
  std::optional<std::string> readHidden(std::string_view prompt) {
    [[maybe_unused]] auto n = ::write(fd_, prompt.data(), prompt.size());
    termios old{};
    const bool tty = ::tcgetattr(fd_, &old) == 0;
    if (tty) {
      termios quiet = old;
      quiet.c_lflag &= ~tcflag_t(ECHO);
      ::tcsetattr(fd_, TCSAFLUSH, &quiet);
    }
    std::string line;
    char c = 0;
    bool got = false;
    while (::read(fd_, &c, 1) == 1) {
      got = true;
      if (c == '\n') break;
      if (line.size() < 128 * 4) line.push_back(c);
    }
    if (tty) ::tcsetattr(fd_, TCSAFLUSH, &old);
    [[maybe_unused]] auto m = ::write(fd_, "\n", 1);
    if (!got) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

 private:
  int fd_;
};

}  // namespace

bool AskUninstallPassword() {
  auto cfg = agent::LoadConfig(agent::ConfigPath());
  // A broken installation can always be removed.
  if (!cfg) return true;
  switch (passwordNeed(cfg->UninstallPw)) {
    case PasswordNeed::NotReceived:
      if (setupui::HasDisplay()) {
        setupui::MessageBox(kNotReceivedText, winshell::box::kIconWarning);
      } else {
        std::fprintf(stderr, "%s\n", std::string(kNotReceivedText).c_str());
      }
      return false;
    case PasswordNeed::NotRequired:
      return true;
    case PasswordNeed::Ask:
      break;
  }
  if (setupui::HasDisplay()) {
    PasswordTries tries(cfg->UninstallPw);
    return setupui::askPasswordGtk(tries);
  }
  Tty tty;
  if (!tty.ok()) {
    std::fprintf(stderr, "%s\n", std::string(kNoTerminalText).c_str());
    return false;
  }
  PasswordTries tries(cfg->UninstallPw);
  return promptForPassword(
      tries, [&] { return tty.readHidden("Contraseña: "); },
      [&](std::string_view text) { tty.say(text); },
      [](std::chrono::seconds s) { std::this_thread::sleep_for(s); });
}

}  // namespace tolvo::setup
