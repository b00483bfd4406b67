#include "agent/ports.h"

#include <algorithm>

#include "base/text.h"

namespace tolvo::agent {

std::vector<int> ParsePorts(std::string_view text) {
  std::vector<int> out;
  for (const std::string& entry : base::splitTrim(text, ',')) {
    if (entry.empty() || entry.size() > 5) continue;
    if (!std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    int port = std::stoi(entry);
    if (port < 1 || port > 65535) continue;
    if (std::find(out.begin(), out.end(), port) != out.end()) continue;
    out.push_back(port);
  }
  return out;
}

}  // namespace tolvo::agent
