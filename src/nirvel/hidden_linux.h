// Starting children cleanly on Linux. The service has threads, sockets and files it never meant
// to share, and blocks SIGTERM and SIGINT for its signal file: a child must begin with none of
// that — descriptors 0 to 2 only, an empty signal mask, every signal at its default action —
// and, when it runs for a user, with that user's identity.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace tolvo::nirvel {

// Whose rights a child gets.
struct ChildIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
};

// What happens between fork and exec; only system calls run there.
struct ChildSetup {
  const ChildIdentity* as = nullptr;  // nullptr: the parent's own identity
  int in = -1;                        // becomes 0; -1: /dev/null
  int out = -1;                       // becomes 1; -1: /dev/null
  int err = -1;                       // becomes 2; -1: /dev/null
  int keep = -1;  // left open (close-on-exec, to report a failed exec), all else above 2 closed
};

// Runs in the forked child: the descriptors, the signals and the identity of `setup`. 0 when
// done, else the errno of the step that failed (the child must then _exit).
int prepareChild(const ChildSetup& setup) noexcept;

// Starts `exe` with `argv` and `envp` after prepareChild(`setup`) in the child (`setup.keep` is
// taken for the report of a failed start). The child's process id, or the errno of the step that
// failed, exec included.
base::Result<pid_t> spawnClean(const std::string& exe, char* const argv[], char* const envp[],
                               ChildSetup setup);

// `program` looked up in PATH, or as given when it names a folder or is found nowhere.
std::string searchPath(const std::string& program);

}  // namespace tolvo::nirvel
