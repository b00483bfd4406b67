#include "setupui/terminal_linux.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/text.h"
#include "setupui/wizard_state.h"

namespace tolvo::setupui {
namespace {

// A terminal file descriptor, closed with the last copy of the io record.
struct Tty {
  explicit Tty(int fd) : fd(fd) {}
  ~Tty() { ::close(fd); }
  int fd;

  void write(std::string_view s) const {
    while (!s.empty()) {
      const ssize_t n = ::write(fd, s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(std::size_t(n));
    }
  }
  std::optional<std::string> line(std::string_view prompt, bool hidden) const {
    write(prompt);
    termios old{};
    const bool tty = ::tcgetattr(fd, &old) == 0;
    if (hidden && tty) {
      termios quiet = old;
      quiet.c_lflag &= ~tcflag_t(ECHO);
      ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::string out;
    char c = 0;
    bool got = false;
    while (::read(fd, &c, 1) == 1) {
      got = true;
      if (c == '\n') break;
      if (out.size() < 1024) out.push_back(c);
    }
    if (hidden && tty) {
      ::tcsetattr(fd, TCSAFLUSH, &old);
      write("\n");
    }
    if (!got) return std::nullopt;
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
  }
};

bool yes(std::string_view answer, bool byDefault) {
  answer = base::trimSpace(answer);
  if (answer.empty()) return byDefault;
  return answer[0] == 's' || answer[0] == 'S' || answer[0] == 'y' || answer[0] == 'Y';
}

}  // namespace

std::optional<TerminalIo> openTerminal() {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  auto tty = std::make_shared<Tty>(fd);
  TerminalIo io;
  io.read = [tty](std::string_view p) { return tty->line(p, false); };
  io.readHidden = [tty](std::string_view p) { return tty->line(p, true); };
  io.say = [tty](std::string_view s) { tty->write(std::string(s) + "\n"); };
  return io;
}

std::optional<agent::Config> enrolOnTerminal(const TerminalIo& io, const std::string& version,
                                             const std::string& installDir,
                                             const InstallerDeps& deps) {
  io.say(std::string(kInstallerHeading));
  io.say(installerIntro(installDir));
  for (;;) {
    EnrolForm form;
    auto email = io.read(std::string(kEmailLabel) + ": ");
    if (!email) return std::nullopt;
    auto password = io.readHidden(std::string(kPasswordLabel) + ": ");
    if (!password) return std::nullopt;
    auto code = io.read(std::string(kCodeLabel) + ": ");
    if (!code) return std::nullopt;
    auto name = io.read(std::string(kNameLabel) + " [" + deps.hostName + "]: ");
    if (!name) return std::nullopt;
    auto shared =
        io.read(std::string(kSharedLabel) + " (" + std::string(kSharedHint) + ") [S/n]: ");
    if (!shared) return std::nullopt;
    form.email = *email;
    form.password = *password;
    form.code = *code;
    form.name = base::trimSpace(*name).empty() ? deps.hostName : *name;
    form.shared = yes(*shared, true);
    auto request = enrolRequest(form, deps.hostName, deps.osName, version);
    if (!request) {
      io.say(kFormIncomplete);
      continue;
    }
    io.say(kEnrolling);
    base::Result<agent::Config> got = deps.enroll(*request);
    if (got) return std::move(*got);
    io.say(std::string(kEnrolFailed) + got.error().text());
  }
}

RunOutcome runPageOnTerminal(const TerminalIo& io, const Page& page) {
  WizardState state(page);
  if (!page.Heading.empty()) io.say(page.Heading);
  if (!page.Intro.empty()) io.say(page.Intro);
  if (!page.Dest.empty()) io.say(std::string(kFolderLabel) + " " + page.Dest);
  std::vector<Step> steps = state.start(state.values());
  std::size_t at = 0;
  std::optional<base::Error> failed;
  for (; at < steps.size(); ++at) {
    if (!steps[at].Do) {
      io.say("✓ " + steps[at].Text);
      continue;
    }
    if (base::Status s = steps[at].Do(); !s) {
      failed = s.error();
      io.say("✗ " + steps[at].Text + ": " + failed->text());
      break;
    }
    io.say("✓ " + steps[at].Text);
  }
  (void)state.finished(at, failed);
  if (failed) {
    io.say(state.view().stepLabel);
  } else {
    io.say(state.view().stepLabel);
    if (!page.DoneHead.empty()) io.say(page.DoneHead);
    if (!page.DoneText.empty()) io.say(page.DoneText);
    if (page.OnDone) page.OnDone(state.values());
  }
  return state.outcome();
}

RunOutcome runOnTerminal(const Page& page) {
  TerminalIo io;
  io.read = io.readHidden = [](std::string_view) { return std::optional<std::string>(); };
  io.say = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  return runPageOnTerminal(io, page);
}

}  // namespace tolvo::setupui
