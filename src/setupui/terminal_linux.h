// The installation on a terminal, for a Linux machine reached without a display: the enrolment
// form asked line by line and the steps listed as they run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "setupui/enrol_form.h"
#include "setupui/wizard.h"

namespace tolvo::setupui {

struct TerminalIo {
  // One typed line after `prompt`; nullopt at the end of the input. readHidden does not echo.
  std::function<std::optional<std::string>(std::string_view prompt)> read, readHidden;
  std::function<void(std::string_view line)> say;
};

// The process's terminal (/dev/tty); nullopt when it has none.
std::optional<TerminalIo> openTerminal();

// Asks the form until an enrolment succeeds or the input ends; each refusal is said and the
// form asked again. The name offered is the host name, kept when the answer is empty.
std::optional<agent::Config> enrolOnTerminal(const TerminalIo& io, const std::string& version,
                                             const std::string& installDir,
                                             const InstallerDeps& deps);

// Runs the page's steps (without asking: a terminal run is the user's own command), saying a
// tick or a cross per step, then the finished texts.
RunOutcome runPageOnTerminal(const TerminalIo& io, const Page& page);
// The same on the process's standard output.
RunOutcome runOnTerminal(const Page& page);

}  // namespace tolvo::setupui
