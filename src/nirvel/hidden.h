// Runs a console program with no window, waits for it and collects what it wrote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvo::nirvel {

// Runs `program` (looked up like the system's own launcher does; no shell) with `arguments`,
// its standard output and error going to one pipe, and waits for it to end. On failure the
// error reads "<program>: <run error>: <output trimmed of surrounding white space>", where the
// run error is "código de salida N" for a non-zero exit or the reason it could not run.
base::Status hidden(std::string_view program, const std::vector<std::string>& arguments);

// The text of the error above, shared by both systems.
std::string hiddenFailure(std::string_view program, std::string_view runError,
                          std::string_view output);

}  // namespace tolvo::nirvel
