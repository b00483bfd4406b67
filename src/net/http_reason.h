// Inside the package only: the standard reason phrase of a status, for answers that carry none.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/http.h"

namespace tolvo::net::detail {

// "Conflict" for 409; empty for a status without a registered phrase.
std::string_view reasonPhrase(int status);

// Hands `got` bytes just read to the answer: kept in its body, or given to the sink of a streamed
// body, never past `cap` bytes in all. False: stop reading (the limit was passed, and the answer
// is marked truncated, or the sink refused, and its error is the answer's body error).
bool deliverBody(Response& resp, const BodyStream* sink, std::uint64_t cap, std::string_view got);

}  // namespace tolvo::net::detail
