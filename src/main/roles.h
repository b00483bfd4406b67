// Hands the process over to the role the dispatch chose.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "main/dispatch.h"

namespace tolvo::main {

// Runs the role and returns the process exit code.
int runRole(const Decision& decision, std::span<const std::string> args);

// The roles both systems run alike, with their exit code; nothing for the roles each system's
// runRole runs its own way (and for the service, whose version is compiled into that file).
std::optional<int> runSharedRole(const Decision& decision, std::span<const std::string> args);

// Writes `line` to standard error; the exit code of a refused start (1).
int refuse(const std::string& line);

// "tolvo-nirvel: el modo --bandeja no está disponible en esta versión"
std::string unavailableText(Role role);
// "tolvo-nirvel: el modo --bandeja no existe en este sistema"
std::string notOnThisSystemText(Role role);
// The message of a failed elevated relaunch, with the reason inside the parentheses.
std::string relaunchFailedText(std::string_view reason);
// What the user is shown after the elevated relaunch: nothing when it ran or when the user
// declined the elevation prompt, the failure box's text otherwise.
std::optional<std::string> relaunchOutcomeText(const base::Status& ran);

}  // namespace tolvo::main
