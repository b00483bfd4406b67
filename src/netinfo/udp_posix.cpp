/*
 * Provides the UDP sockets on top of POSIX calls. Reads go through waitReadable(), which polls in
 * short slices so that a deadline or a stop is noticed while no data arrives, and then fetch the
 * datagram without blocking. System failures are returned as errors built from errno. listenUdp()
 * and dialUdp() give the caller an object that owns its descriptor, while sendDatagram() opens and
 * closes a socket for a single packet.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/unique_handle.h"
#include "netinfo/udp.h"

namespace tolvo::netinfo {

namespace {

// A pending read looks at the stop token this often.
constexpr auto kStopSlice = std::chrono::milliseconds(50);

// Takes the port in host order. inet_pton accepts dotted IPv4 text and resolves no names, so a
// host name or an empty string is an error.
base::Result<sockaddr_in> ipv4Address(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    return base::fail("dirección IPv4 no válida: " + ip);
  }
  return sa;
}
// Waits until fd is readable: ok, or kUdpTimeout / kUdpStopped / a poll error.
base::Status waitReadable(int fd, base::Clock::time_point deadline, std::stop_token& st) {
  while (true) {
    // The stop is checked before the deadline, so kUdpStopped is reported when both apply. With
    // the deadline already past, the result is kUdpTimeout without a poll, even if a datagram is
    // waiting.
    if (st.stop_requested()) return base::fail(kUdpStopped);
    auto now = base::Clock::now();
    if (now >= deadline) return base::fail(kUdpTimeout);
    auto slice = std::min<base::Clock::duration>(deadline - now, kStopSlice);
    // Rounded up, because a remainder under 1 ms would otherwise become 0 and the loop would spin
    // until the deadline.
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0) {
      // After a signal the loop works out the remaining time afresh, so interruptions do not
      // extend the deadline.
      if (errno == EINTR) continue;
      return base::fail(base::Error::fromErrno(errno, "no se pudo recibir"));
    }
    // A positive result can also mean an error on the socket, which the caller's read then
    // reports. Zero means the slice ran out, and the checks start again.
    if (r > 0) return base::ok();
  }
}

// Takes ownership of a connected descriptor. The peer is fixed by the connection, so send() needs
// no address and the kernel passes on datagrams from that peer alone.
class PosixUdp final : public UdpSocket {
 public:
  explicit PosixUdp(int fd) : fd_(fd) {}

  base::Status send(std::span<const std::uint8_t> data) override {
    while (true) {
      // MSG_NOSIGNAL turns a possible SIGPIPE into an ordinary error. A datagram is sent whole, so
      // there is no remainder to handle.
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return base::ok();
      if (errno != EINTR) return base::fail(base::Error::fromErrno(errno, "no se pudo enviar"));
    }
  }

  base::Result<std::size_t> receive(std::span<std::uint8_t> buf, base::Clock::time_point deadline,
                                    std::stop_token st) override {
    while (true) {
      if (auto ready = waitReadable(fd_.get(), deadline, st); !ready) {
        return std::unexpected(ready.error());
      }
      // A socket reported as readable may still have nothing to give, for instance after a bad
      // checksum. A blocking read would then ignore both deadline and stop; here EAGAIN leads back
      // to the wait.
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      // Zero is a valid empty datagram, not an end of stream. A datagram longer than `buf` is cut
      // to its size.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::fail(base::Error::fromErrno(errno, "no se pudo recibir"));
    }
  }

 private:
  base::UniqueFd fd_;
};

class PosixListener final : public UdpListener {
 public:
  PosixListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  std::uint16_t port() const override { return port_; }

  base::Result<std::size_t> receiveFrom(std::span<std::uint8_t> buf, UdpPeer& from,
                                        base::Clock::time_point deadline,
                                        std::stop_token st) override {
    while (true) {
      if (auto ready = waitReadable(fd_.get(), deadline, st); !ready) {
        return std::unexpected(ready.error());
      }
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&sa), &len);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::fail(base::Error::fromErrno(errno, "no se pudo recibir"));
      }
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
      // `from` is set when a datagram was read; after an error it keeps its old value. The port is
      // converted to host order, as sendTo() expects it.
      from = UdpPeer{text, ntohs(sa.sin_port)};
      return static_cast<std::size_t>(n);
    }
  }

  base::Status sendTo(const UdpPeer& to, std::span<const std::uint8_t> data) override {
    auto sa = ipv4Address(to.ip, to.port);
    if (!sa) return std::unexpected(sa.error());
    if (::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) < 0) {
      return base::fail(base::Error::fromErrno(errno, "no se pudo enviar"));
    }
    return base::ok();
  }

 private:
  base::UniqueFd fd_;
  std::uint16_t port_;
};

}  // namespace

base::Result<std::unique_ptr<UdpListener>> listenUdp(const std::string& ip, std::uint16_t port) {
  auto sa = ipv4Address(ip, port);
  if (!sa) return std::unexpected(sa.error());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error::fromErrno(errno, "no se pudo abrir el socket UDP"));
  // Closes the descriptor if bind fails; on success release() passes it to the listener.
  base::UniqueFd guard(fd);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    return base::fail(base::Error::fromErrno(errno, "no se pudo usar la dirección " + ip));
  }
  // With port 0 the system picks the port during bind, so the real number has to be read back.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  auto listener = std::make_unique<PosixListener>(guard.release(), ntohs(bound.sin_port));
  return std::unique_ptr<UdpListener>(std::move(listener));
}

base::Result<std::unique_ptr<UdpSocket>> dialUdp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // Limits the results to IPv4, to match the AF_INET socket opened below.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // Blocks for as long as the resolver takes: it has neither a deadline nor a stop token.
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    // getaddrinfo returns its own error codes, so the text comes from gai_strerror and not from
    // errno.
    return base::fail(fmt::format("no se pudo resolver {}: {}", host, ::gai_strerror(rc)));
  }
  // Frees the list on return; it has to live until connect has used the address in it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error::fromErrno(errno, "no se pudo abrir el socket UDP"));
  // The object owns the descriptor from here on, so a failed connect closes it.
  auto sock = std::make_unique<PosixUdp>(fd);
  // Connecting a UDP socket sends nothing; it fixes the peer. The first resolved address is used
  // and the rest are not tried.
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    return base::fail(
        base::Error::fromErrno(errno, fmt::format("no se pudo conectar con {}", host)));
  }
  return std::unique_ptr<UdpSocket>(std::move(sock));
}

base::Status sendDatagram(const std::string& localIp, const std::string& dest, std::uint16_t port,
                          std::span<const std::uint8_t> data, std::chrono::milliseconds limit) {
  // Port 0 leaves the source port to the system. Both addresses are checked before a socket is
  // opened.
  auto local = ipv4Address(localIp, 0);
  if (!local) return std::unexpected(local.error());
  auto to = ipv4Address(dest, port);
  if (!to) return std::unexpected(to.error());
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0)
    return base::fail(base::Error::fromErrno(errno, "no se pudo abrir el socket UDP"));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  timeval tv{};
  // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. For
  // SO_SNDTIMEO a zero value means no time limit.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Binding fixes the source address of the datagram, and it fails if `localIp` does not belong to
  // this machine.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*local), sizeof *local) != 0) {
    return base::fail(base::Error::fromErrno(errno, "no se pudo usar la dirección " + localIp));
  }
  ssize_t n = ::sendto(fd.get(), data.data(), data.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
  if (n < 0) {
    return base::fail(
        base::Error::fromErrno(errno, fmt::format("no se pudo enviar a {}:{}", dest, port)));
  }
  return base::ok();
}

}  // namespace tolvo::netinfo
