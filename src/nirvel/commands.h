// The command stream from the service to a helper: one JSON object {"cmd","paths"} per line on
// the helper's standard input ("paths" left out when empty).
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvo::nirvel {

struct HelperCommand {
  std::string Cmd;
  std::vector<std::string> Paths;
};

std::string encodeCommand(const std::string& cmd, const std::vector<std::string>& paths);
base::Result<HelperCommand> decodeCommand(std::string_view line);

// Reads up to `max` bytes into `buf`; 0 at the end of input, negative on a read error.
using ReadSome = std::function<long(char* buf, size_t max)>;
// Why the stream ended: the service's end closed (or a read failed), a line did not decode, or
// `post` refused a command.
enum class StreamEnd { Closed, Malformed, Refused };
// Hands each command to `post` (which may block while the consumer's queue of 8 is full; false
// stops reading) until the end of input, a read error or the first line that does not decode.
StreamEnd ReadCommands(const ReadSome& read, const std::function<bool(HelperCommand)>& post);

// The process's standard input as a ReadSome; a read in progress ends (as the end of input)
// when `stop` fires.
ReadSome standardInput(std::stop_token stop);

}  // namespace tolvo::nirvel
