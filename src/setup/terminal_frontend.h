// The installer's questions and progress on a terminal, for machines without a display.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "setup/interactive.h"

namespace tolvo::setup {

// The answer a typed line gives to a question with these styles; nullopt asks again.
std::optional<int> terminalAnswer(std::string_view line, unsigned flags);
// The answer of a question nobody can answer (no terminal, end of input): what closing gives.
int closedAnswer(unsigned flags);
// "¿[s]í, [n]o o [c]ancelar? " or "¿[s]í o [n]o? ".
std::string_view terminalChoices(unsigned flags);

// Asks on the terminal through `read` (nullopt at the end of the input) and `say`.
int askOnTerminal(std::string_view text, unsigned flags,
                  const std::function<std::optional<std::string>()>& read,
                  const std::function<void(std::string_view)>& say);
// Runs the page's steps telling each one and its outcome through `say`.
bool runOnTerminal(const WizardPage& page, const std::function<void(std::string_view)>& say);

}  // namespace tolvo::setup
