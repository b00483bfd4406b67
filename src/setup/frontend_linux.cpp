#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "setup/interactive.h"
#include "setupui/dialog.h"
#include "setupui/installer.h"
#include "setupui/password_gtk.h"
#include "setupui/wizard.h"
#include "setup/terminal_frontend.h"
#include "setup/uninstall_password.h"

namespace tolvo::setup {
namespace {

void say(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
}

std::optional<std::string> readTtyLine() {
  int fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string line;
  char c = 0;
  bool got = false;
  while (::read(fd, &c, 1) == 1) {
    got = true;
    if (c == '\n') break;
    if (line.size() < 256) line.push_back(c);
  }
  ::close(fd);
  if (!got) return std::nullopt;
  return line;
}

}  // namespace

Frontend systemFrontend() {
  Frontend f;
  // The windows when the display can be opened, the terminal the program was started from
  // otherwise (the enrolment form asks there by itself).
  f.ask = [](std::string_view text, unsigned flags) {
    if (setupui::HasDisplay()) return setupui::MessageBox(text, flags);
    return askOnTerminal(text, flags, readTtyLine, say);
  };
  f.wizard = [](const WizardPage& page) {
    if (setupui::HasDisplay()) return setupui::Run(windowPage(page)).succeeded;
    return runOnTerminal(page, say);
  };
  f.installer = setupui::RunInstaller;
  f.askPassword = AskUninstallPassword;
  return f;
}

}  // namespace tolvo::setup
