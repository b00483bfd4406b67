#include <fmt/format.h>

#include "nirvel/hidden.h"

namespace tolvo::nirvel {

std::string hiddenFailure(std::string_view program, std::string_view runError,
                          std::string_view output) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = output.find_first_not_of(kSpace);
  output = first == std::string_view::npos ? std::string_view{} : output.substr(first);
  output = output.substr(0, output.find_last_not_of(kSpace) + 1);
  return fmt::format("{}: {}: {}", program, runError, output);
}

}  // namespace tolvo::nirvel
