#include <winsock2.h>
#include <ws2tcpip.h>
// after the socket headers
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/unique_handle.h"
#include "netinfo/udp.h"

namespace tolvo::netinfo {

namespace {

constexpr auto kStopSlice = std::chrono::milliseconds(50);

base::Error wsaError(std::string prefix, int code = WSAGetLastError()) {
  return base::Error::fromCode(std::error_code(code, std::system_category()), std::move(prefix));
}

base::Status startWinsock() {
  static int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return base::fail(wsaError("no se pudo iniciar Winsock", rc));
  return base::ok();
}

struct SocketTraits {
  using Value = SOCKET;
  static constexpr SOCKET none() { return INVALID_SOCKET; }
  static bool valid(SOCKET s) { return s != INVALID_SOCKET; }
  static void close(SOCKET s) { closesocket(s); }
};
using Socket = base::UniqueHandle<SocketTraits>;

base::Result<sockaddr_in> ipv4Address(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    return base::fail("dirección IPv4 no válida: " + ip);
  }
  return sa;
}
base::Status waitReadable(SOCKET s, base::Clock::time_point deadline, std::stop_token& st) {
  while (true) {
    if (st.stop_requested()) return base::fail(kUdpStopped);
    auto now = base::Clock::now();
    if (now >= deadline) return base::fail(kUdpTimeout);
    auto slice = std::min<base::Clock::duration>(deadline - now, kStopSlice);
    auto us = std::chrono::ceil<std::chrono::microseconds>(slice).count();
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
    int r = select(0, &set, nullptr, nullptr, &tv);
    if (r == SOCKET_ERROR) return base::fail(wsaError("no se pudo recibir"));
    if (r > 0) return base::ok();
  }
}

class WinUdp final : public UdpSocket {
 public:
  explicit WinUdp(SOCKET s) : s_(s) {}

  base::Status send(std::span<const std::uint8_t> data) override {
    int n = ::send(s_.get(), reinterpret_cast<const char*>(data.data()),
                   static_cast<int>(data.size()), 0);
    if (n == SOCKET_ERROR) return base::fail(wsaError("no se pudo enviar"));
    return base::ok();
  }

  base::Result<std::size_t> receive(std::span<std::uint8_t> buf, base::Clock::time_point deadline,
                                    std::stop_token st) override {
    while (true) {
      if (auto ready = waitReadable(s_.get(), deadline, st); !ready) {
        return std::unexpected(ready.error());
      }
      int n =
          ::recv(s_.get(), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
      if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
      int err = WSAGetLastError();
      // A datagram larger than the buffer is cut, which is fine for STUN answers.
      if (err == WSAEMSGSIZE) return buf.size();
      return base::fail(wsaError("no se pudo recibir", err));
    }
  }

 private:
  Socket s_;
};

class WinListener final : public UdpListener {
 public:
  WinListener(SOCKET s, std::uint16_t port) : s_(s), port_(port) {}
  std::uint16_t port() const override { return port_; }

  base::Result<std::size_t> receiveFrom(std::span<std::uint8_t> buf, UdpPeer& from,
                                        base::Clock::time_point deadline,
                                        std::stop_token st) override {
    while (true) {
      if (auto ready = waitReadable(s_.get(), deadline, st); !ready) {
        return std::unexpected(ready.error());
      }
      sockaddr_in sa{};
      int len = sizeof sa;
      int n = recvfrom(s_.get(), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()),
                       0, reinterpret_cast<sockaddr*>(&sa), &len);
      if (n == SOCKET_ERROR) {
        int err = WSAGetLastError();
        // An earlier answer to a closed port comes back as a reset; it says nothing of this read.
        if (err == WSAECONNRESET) continue;
        return base::fail(wsaError("no se pudo recibir", err));
      }
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
      from = UdpPeer{text, ntohs(sa.sin_port)};
      return static_cast<std::size_t>(n);
    }
  }

  base::Status sendTo(const UdpPeer& to, std::span<const std::uint8_t> data) override {
    auto sa = ipv4Address(to.ip, to.port);
    if (!sa) return std::unexpected(sa.error());
    if (sendto(s_.get(), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
               0, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) == SOCKET_ERROR) {
      return base::fail(wsaError("no se pudo enviar"));
    }
    return base::ok();
  }

 private:
  Socket s_;
  std::uint16_t port_;
};

}  // namespace

base::Result<std::unique_ptr<UdpListener>> listenUdp(const std::string& ip, std::uint16_t port) {
  if (auto st = startWinsock(); !st) return std::unexpected(st.error());
  auto sa = ipv4Address(ip, port);
  if (!sa) return std::unexpected(sa.error());
  Socket s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (s.get() == INVALID_SOCKET) return base::fail(wsaError("no se pudo abrir el socket UDP"));
  if (bind(s.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) == SOCKET_ERROR) {
    return base::fail(wsaError("no se pudo usar la dirección " + ip));
  }
  sockaddr_in bound{};
  int len = sizeof bound;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  std::uint16_t boundPort = ntohs(bound.sin_port);
  return std::unique_ptr<UdpListener>(std::make_unique<WinListener>(s.release(), boundPort));
}

base::Result<std::unique_ptr<UdpSocket>> dialUdp(const std::string& host, std::uint16_t port) {
  if (auto st = startWinsock(); !st) return std::unexpected(st.error());
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return base::fail(wsaError(fmt::format("no se pudo resolver {}", host), rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return base::fail(wsaError("no se pudo abrir el socket UDP"));
  auto sock = std::make_unique<WinUdp>(s);
  if (connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) == SOCKET_ERROR) {
    return base::fail(wsaError(fmt::format("no se pudo conectar con {}", host)));
  }
  return std::unique_ptr<UdpSocket>(std::move(sock));
}

base::Status sendDatagram(const std::string& localIp, const std::string& dest, std::uint16_t port,
                          std::span<const std::uint8_t> data, std::chrono::milliseconds limit) {
  if (auto st = startWinsock(); !st) return st;
  auto local = ipv4Address(localIp, 0);
  if (!local) return std::unexpected(local.error());
  auto to = ipv4Address(dest, port);
  if (!to) return std::unexpected(to.error());
  Socket s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (s.get() == INVALID_SOCKET) return base::fail(wsaError("no se pudo abrir el socket UDP"));
  BOOL on = TRUE;
  setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
  DWORD ms = static_cast<DWORD>(limit.count());
  setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  if (bind(s.get(), reinterpret_cast<const sockaddr*>(&*local), sizeof *local) == SOCKET_ERROR) {
    return base::fail(wsaError("no se pudo usar la dirección " + localIp));
  }
  int n = sendto(s.get(), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
                 0, reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
  if (n == SOCKET_ERROR)
    return base::fail(wsaError(fmt::format("no se pudo enviar a {}:{}", dest, port)));
  return base::ok();
}

}  // namespace tolvo::netinfo
