#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "nirvel/commands.h"
#include "nirvel/posix_fd.h"

namespace tolvo::nirvel {

namespace {

struct StopWake {
  PosixFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::stop_callback<std::function<void()>> cb;
  explicit StopWake(std::stop_token st)
      : cb(st, std::function<void()>([this] {
             uint64_t one = 1;
             [[maybe_unused]] auto r = ::write(fd.get(), &one, sizeof one);
           })) {}
};

}  // namespace

ReadSome standardInput(std::stop_token stop) {
  auto wake = std::make_shared<StopWake>(stop);
  return [wake](char* buf, size_t max) -> long {
    while (true) {
      pollfd fds[2] = {{0, POLLIN, 0}, {wake->fd.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (fds[1].revents & POLLIN) return 0;
      ssize_t got = ::read(0, buf, max);
      if (got < 0 && errno == EINTR) continue;
      return long(got);
    }
  };
}

}  // namespace tolvo::nirvel
