// Base64 in the standard alphabet without padding, the form the console stores salts and keys in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvo::base {

std::string encodeBase64NoPad(std::string_view bytes);
// Nullopt for anything that is not exactly such a text: a character outside the alphabet, a
// padding "=", a length that leaves one lone character, or spare bits that are not zero.
std::optional<std::string> decodeBase64NoPad(std::string_view text);

}  // namespace tolvo::base
