// Port lists written as text ("443, 8443").
#pragma once

#include <string_view>
#include <vector>

namespace tolvo::agent {

// Splits at commas and trims each entry; keeps decimal numbers from 1 to 65535, drops duplicates
// and anything else, and keeps the order of first appearance.
std::vector<int> ParsePorts(std::string_view text);

}  // namespace tolvo::agent
