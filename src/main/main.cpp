// The one executable: decides its role and hands over. Nothing else happens here (no log, no
// configuration); each role opens what it needs.
#include "main/dispatch.h"
#include "main/launch.h"
#include "main/roles.h"

int main(int argc, char** argv) {
  using namespace tolvo::main;
  std::vector<std::string> args = commandLine(argc, argv);
  StartFacts facts{startedByServiceManager(args), processElevated()};
  return runRole(dispatch(args, facts), args);
}
