// A connected UDP socket over IPv4 (per OS), with reads that end at a deadline or a stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/sync.h"

namespace tolvo::netinfo {

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  virtual base::Status send(std::span<const std::uint8_t> data) = 0;
  // One datagram into `buf`; nullopt-like errors: kUdpTimeout when the deadline passed,
  // kUdpStopped when `st` was stopped.
  virtual base::Result<std::size_t> receive(std::span<std::uint8_t> buf,
                                            base::Clock::time_point deadline,
                                            std::stop_token st) = 0;
};

inline const base::ErrorMarker kUdpTimeout{"tiempo de espera agotado"};
inline const base::ErrorMarker kUdpStopped{"operación cancelada"};

struct UdpPeer {
  std::string ip;
  std::uint16_t port = 0;
};

// A socket bound to a local address that answers whoever writes to it (the tests' servers).
class UdpListener {
 public:
  virtual ~UdpListener() = default;
  virtual std::uint16_t port() const = 0;
  virtual base::Result<std::size_t> receiveFrom(std::span<std::uint8_t> buf, UdpPeer& from,
                                                base::Clock::time_point deadline,
                                                std::stop_token st) = 0;
  virtual base::Status sendTo(const UdpPeer& to, std::span<const std::uint8_t> data) = 0;
};

// Binds ip:port (port 0 picks a free one).
base::Result<std::unique_ptr<UdpListener>> listenUdp(const std::string& ip, std::uint16_t port);

// Resolves `host` (IPv4 only) and connects a socket to host:port.
base::Result<std::unique_ptr<UdpSocket>> dialUdp(const std::string& host, std::uint16_t port);

// One datagram from `localIp` (any source port, broadcasts allowed) to dest:port, with a write
// time limit.
base::Status sendDatagram(const std::string& localIp, const std::string& dest, std::uint16_t port,
                          std::span<const std::uint8_t> data, std::chrono::milliseconds limit);

}  // namespace tolvo::netinfo
