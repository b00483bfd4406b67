#include "setup/win_service.h"

#include <fmt/format.h>

#include "base/text.h"

namespace tolvo::setup {

std::string serviceCommandLine(const std::string& exePath) {
  return base::quoteWindowsArg(exePath) + " --servicio";
}

std::string runValueData(const std::string& exePath) {
  return "\"" + exePath + "\" --bandeja";
}

std::string uninstallString(const std::string& exePath) {
  return "\"" + exePath + "\" /desinstalar";
}

std::uint32_t estimatedSizeKiB(std::uint64_t bytes) {
  return std::uint32_t(bytes / 1024);
}

std::string removeLaterCommand(const std::string& configPath, const std::string& installDir) {
  return fmt::format(
      "ping 127.0.0.1 -n {} >nul 2>&1 & {}", 15,
      "if not exist \"" + configPath + "\" rmdir /s /q \"" + installDir + "\" >nul 2>&1");
}

}  // namespace tolvo::setup
