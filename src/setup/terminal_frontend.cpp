#include "setup/terminal_frontend.h"

#include "base/text.h"

namespace tolvo::setup {

std::string_view terminalChoices(unsigned flags) {
  return (flags & 0xF) == kYesNoCancel ? "¿[s]í, [n]o o [c]ancelar? " : "¿[s]í o [n]o? ";
}

int closedAnswer(unsigned flags) {
  return (flags & 0xF) == kYesNoCancel ? kAnswerCancel : kAnswerNo;
}

std::optional<int> terminalAnswer(std::string_view line, unsigned flags) {
  const std::string a = base::toLowerAscii(base::trimSpace(line));
  if (a == "s" || a == "si" || a == "sí") return kAnswerYes;
  if (a == "n" || a == "no") return kAnswerNo;
  if ((flags & 0xF) == kYesNoCancel && (a == "c" || a == "cancelar")) return kAnswerCancel;
  return std::nullopt;
}

int askOnTerminal(std::string_view text, unsigned flags,
                  const std::function<std::optional<std::string>()>& read,
                  const std::function<void(std::string_view)>& say) {
  say(text);
  while (true) {
    say(terminalChoices(flags));
    auto line = read();
    if (!line) return closedAnswer(flags);
    if (auto answer = terminalAnswer(*line, flags)) return *answer;
  }
}

bool runOnTerminal(const WizardPage& page, const std::function<void(std::string_view)>& say) {
  say(page.Heading);
  if (!page.Intro.empty()) say(page.Intro);
  std::string current;
  auto st = setupui::runSteps(page.Steps, [&](const std::string& label) {
    if (!current.empty()) say("  ✓ " + current);
    current = label;
  });
  if (!st) {
    say("  ✗ " + current + ": " + st.error().text());
    return false;
  }
  if (!current.empty()) say("  ✓ " + current);
  say(page.DoneHead);
  say(page.DoneText);
  return true;
}

}  // namespace tolvo::setup
