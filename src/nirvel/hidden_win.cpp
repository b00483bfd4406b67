#include <fmt/format.h>

#include "nirvel/hidden.h"
#include "winshell/winshell.h"

namespace tolvo::nirvel {

base::Status hidden(std::string_view program, const std::vector<std::string>& arguments) {
  auto run = winshell::runHidden(program, arguments);
  if (!run) return base::fail(hiddenFailure(program, run.error().text(), ""));
  if (run->exitCode == 0) return base::ok();
  return base::fail(
      hiddenFailure(program, fmt::format("código de salida {}", run->exitCode), run->output));
}

}  // namespace tolvo::nirvel
