#include "setup/supervisor_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tolvo::setup {
namespace {

base::Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return base::fail("ruta del supervisor demasiado larga");
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 4096) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::string okLine(int n) {
  return fmt::format("ok {}", n);
}

class Client final : public ServiceControl {
 public:
  explicit Client(std::string path) : path_(std::move(path)) {}
  base::Result<bool> exists() override {
    auto n = call("exists");
    if (!n) return base::fail(n.error());
    return *n != 0;
  }
  base::Status create() override { return done(call("create")); }
  base::Status remove() override { return done(call("remove")); }
  base::Status start() override { return done(call("start")); }
  base::Status sendStop() override { return done(call("stop")); }
  base::Result<int> state() override { return call("state"); }

 private:
  static base::Status done(const base::Result<int>& r) {
    if (!r) return base::fail(r.error());
    return base::ok();
  }
  base::Result<int> call(std::string_view command) {
    auto a = address(path_);
    if (!a) return base::fail(a.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(base::Error::fromErrno(errno, "supervisor"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) {
      int err = errno;
      ::close(fd);
      return base::fail(base::Error::fromErrno(err, "supervisor " + path_));
    }
    std::string line;
    if (writeAll(fd, std::string(command) + "\n")) line = readLine(fd);
    ::close(fd);
    if (line.starts_with("ok ")) return std::atoi(line.c_str() + 3);
    if (line.starts_with("error ")) return base::fail(line.substr(6));
    return base::fail("el supervisor no ha contestado");
  }
  std::string path_;
};

}  // namespace

std::string answerCommand(ServiceControl& service, std::string_view command) {
  auto fromStatus = [](const base::Status& st) {
    return st ? okLine(0) : "error " + st.error().text();
  };
  if (command == "exists") {
    auto r = service.exists();
    return r ? okLine(*r ? 1 : 0) : "error " + r.error().text();
  }
  if (command == "state") {
    auto r = service.state();
    return r ? okLine(*r) : "error " + r.error().text();
  }
  if (command == "create") return fromStatus(service.create());
  if (command == "remove") return fromStatus(service.remove());
  if (command == "start") return fromStatus(service.start());
  if (command == "stop") return fromStatus(service.sendStop());
  return "error orden desconocida";
}

base::Result<std::unique_ptr<SupervisorServer>> SupervisorServer::Listen(std::string path,
                                                                         ServiceControl& service) {
  auto a = address(path);
  if (!a) return base::fail(a.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error::fromErrno(errno, "supervisor"));
  ::unlink(path.c_str());
  // Only our own user may manage the service.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(base::Error::fromErrno(err, "supervisor " + path));
  }
  return std::unique_ptr<SupervisorServer>(new SupervisorServer(fd, std::move(path), service));
}

SupervisorServer::SupervisorServer(int fd, std::string path, ServiceControl& service)
    : fd_(fd), path_(std::move(path)), service_(service) {
  loop_ = std::jthread([this](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval limit{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string answer = answerCommand(service_, readLine(c)) + "\n";
      (void)writeAll(c, answer);
      ::close(c);
    }
  });
}

SupervisorServer::~SupervisorServer() {
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::shared_ptr<ServiceControl> supervisorClient(std::string path) {
  return std::make_shared<Client>(std::move(path));
}

}  // namespace tolvo::setup
