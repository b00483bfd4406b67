#include "nirvel/commands.h"

#include "base/json.h"

namespace tolvo::nirvel {

std::string encodeCommand(const std::string& cmd, const std::vector<std::string>& paths) {
  base::JsonWriter w;
  w.set("cmd", cmd).omitEmpty("paths", paths);
  return w.dump();
}

base::Result<HelperCommand> decodeCommand(std::string_view line) {
  return base::decodeJson<HelperCommand>(line, [](base::JsonReader& rd, HelperCommand& c) {
    rd.read("cmd", c.Cmd).read("paths", c.Paths);
  });
}

StreamEnd ReadCommands(const ReadSome& read, const std::function<bool(HelperCommand)>& post) {
  std::string pending;
  char buf[4096];
  while (true) {
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto cmd = decodeCommand(line);
      if (!cmd) return StreamEnd::Malformed;
      if (!post(std::move(*cmd))) return StreamEnd::Refused;
    }
    long n = read(buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, size_t(n));
  }
  // A last value without its line feed still counts when it is whole.
  if (pending.find_first_not_of(" \t\r") != std::string::npos) {
    auto cmd = decodeCommand(pending);
    if (!cmd) return StreamEnd::Malformed;
    if (!post(std::move(*cmd))) return StreamEnd::Refused;
  }
  return StreamEnd::Closed;
}

}  // namespace tolvo::nirvel
