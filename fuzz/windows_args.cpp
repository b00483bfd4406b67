// A program path and its arguments (file names and texts from the console among them) joined
// into one Windows command line and split again by the C runtime's rules: the same list.
#include "base/text.h"
#include "check.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // NUL bytes separate the arguments; a command line cannot carry them anyway.
  std::vector<std::string> args;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(char(data[i]));
    }
  }
  args.push_back(std::move(cur));
  // A program path holds no quote and does not end in a separator; the program name is split
  // without backslash rules, as Windows does.
  std::string& prog = args.front();
  std::erase(prog, '"');
  while (!prog.empty() && prog.back() == '\\') prog.pop_back();

  const std::string line = base::joinWindowsArgs(args);
  FUZZ_CHECK(base::splitWindowsArgs(line) == args);
  for (std::size_t i = 1; i < args.size(); ++i) {
    FUZZ_CHECK(base::splitWindowsArgs("p " + base::quoteWindowsArg(args[i])) ==
               (std::vector<std::string>{"p", args[i]}));
  }
  return 0;
}
