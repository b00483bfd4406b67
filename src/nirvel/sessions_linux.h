// The accounts behind Linux sessions (X displays), shared by the programs the service starts for
// a session and by the helper launcher: whose rights they get and the environment they start
// with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "nirvel/hidden_linux.h"

namespace tolvo::nirvel {

struct Account {
  ChildIdentity id;
  std::string name;
  std::string shell;
};

std::optional<Account> accountOf(uid_t uid);

// The login manager's account of a login screen: the user of the greeter session that logind
// lists on that display.
std::optional<Account> greeterAccount(uint32_t display);

// Who a helper for `display` runs as: the display's owner, or for a login screen (a display
// run by root and owned by nobody) the login manager's account. A service that is not root
// cannot change identity and starts it as itself.
base::Result<Account> helperAccount(uint32_t display);

// The environment of a program started for `display` as `acct`: its home, names, shell, a plain
// PATH, the display, its X authority file and, when it has one, its runtime folder and bus.
std::vector<std::string> userEnvironment(const Account& acct, uint32_t display);

}  // namespace tolvo::nirvel
