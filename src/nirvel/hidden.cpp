#include <fmt/format.h>

#include "base/text.h"
#include "nirvel/hidden.h"

namespace tolvo::nirvel {

std::string hiddenFailure(std::string_view program, std::string_view runError,
                          std::string_view output) {
  return fmt::format("{}: {}: {}", program, runError, base::trimSpace(output));
}

}  // namespace tolvo::nirvel
