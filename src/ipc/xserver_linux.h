// Which X server stands behind a display number, as the kernel says. The socket file
// /tmp/.X11-unix/X<n> lives in a sticky folder anyone may write to, and the abstract name of the
// same display can be bound by any local user, so neither the name nor the file alone says whose
// display it is: the credentials of the process that listens on the file do. A display counts
// only when that process runs as the file's owner (a user's own server) or as root (a server
// the system or the login manager started).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::ipc {

inline constexpr const char* kXSocketDir = "/tmp/.X11-unix";

struct XServer {
  uint32_t display = 0;
  pid_t pid = 0;    // the process that listens on the socket file
  uid_t uid = 0;    // its user
  uid_t owner = 0;  // the socket file's owner: the display's user (root: nobody's yet)
};

std::string xSocketPath(uint32_t display);

// The trusted server of a display, reached through its socket file; none when nothing listens
// there or the listener is neither the file's owner nor root.
std::optional<XServer> xServerOf(uint32_t display);

// The display numbers that have a socket file, in ascending order (trusted or not).
std::vector<uint32_t> xDisplayNumbers();

// The trusted displays whose owner is `uid`, in ascending order.
std::vector<uint32_t> displaysOwnedBy(uid_t uid);

// The session of a caller that is not root: the display named in its environment when the
// caller owns it, else the first display it owns; -1 when it owns none. `envDisplay` is only a
// choice among the caller's own displays, never a claim on someone else's.
int sessionOfUser(const std::vector<uint32_t>& owned, int envDisplay);

}  // namespace tolvo::ipc
