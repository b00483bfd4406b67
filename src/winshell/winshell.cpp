#include "winshell/winshell.h"

#include <fmt/format.h>

#include "base/text.h"

namespace tolvo::winshell {
namespace {

// The last component of a path written with either separator.
std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string hiddenFailure(std::string_view program, std::string_view failure,
                          std::string_view output) {
  return fmt::format("{}: {}: {}", baseName(program), failure, base::trimSpace(output));
}

std::filesystem::path sendToFallback(const std::filesystem::path& appData) {
  return appData / "Microsoft" / "Windows" / "SendTo";
}

std::filesystem::path desktopFallback(const std::filesystem::path& home) {
  return home / "Desktop";
}

std::string runAsParameters(const std::vector<std::string>& arguments) {
  std::string out;
  for (const auto& a : arguments) {
    if (!out.empty()) out += ' ';
    out += base::quoteWindowsArg(a);
  }
  return out;
}

std::string hiddenCmdLine(std::string_view cmdExe, std::string_view command) {
  return fmt::format("\"{}\" /D /S /C \"{}\"", cmdExe, command);
}

}  // namespace tolvo::winshell
