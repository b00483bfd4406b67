// Inside the package only: the standard reason phrase of a status, for answers that carry none.
#pragma once

#include <string_view>

namespace tolvo::net::detail {

// "Conflict" for 409; empty for a status without a registered phrase.
std::string_view reasonPhrase(int status);

}  // namespace tolvo::net::detail
