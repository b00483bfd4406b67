// A TCP service on 127.0.0.1 for the tunnel tests and the tunnel bench.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvo::tunnel::testing {

// Accepts every connection and hands it to `serve` on a thread of its own; the connection is
// closed when `serve` returns.
class Service {
 public:
  explicit Service(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted;
        std::lock_guard lock(mu_);
        fds_.push_back(c);
        conns_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~Service() {
    acceptor_.request_stop();
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    // Connections still open end here, which ends their tunnels too.
    for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : conns_) t.join();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port = 0;
  std::atomic<int> accepted{0};

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;  // closed by their threads
  std::jthread acceptor_;
};

}  // namespace tolvo::tunnel::testing
