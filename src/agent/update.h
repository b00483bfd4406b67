// Update download (verified by size and SHA-256 before anything is installed) and the switch
// to another console server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/channel.h"
#include "agent/config.h"
#include "agent/link.h"
#include "base/error.h"
#include "base/log.h"
#include "net/http.h"
#include "net/websocket.h"

namespace tolvo::agent {

inline constexpr std::uint64_t kMaxDownload = 536870912;  // 512 MiB

// At most one update at a time in the whole process, across reconnections.
bool beginUpdate();
void endUpdate();

bool validUpdateVersion(std::string_view version);
bool validUpdateDigest(std::string_view digest);

// Downloads and verifies the update; returns the path of "tolvo-nirvel-<version>.exe".
base::Result<std::string> download(std::stop_token stop, const Config& config,
                                   const std::string& version, const std::string& digest,
                                   std::int64_t size, const Hooks& hooks,
                                   const LinkOptions& options);

// The download answer's body on its way to disk: written to "descarga-<random>.tmp" in the
// update folder and hashed at the same time, at most kMaxDownload bytes. The temporary file is
// removed on every way out but a successful finish().
class UpdateFile {
 public:
  UpdateFile(std::string folder, std::string version, std::string digest, std::int64_t size);
  ~UpdateFile();
  UpdateFile(const UpdateFile&) = delete;
  UpdateFile& operator=(const UpdateFile&) = delete;

  // The body sink for net::request: only a 200 answer's body is read.
  net::BodyStream stream();
  bool onHead(const net::Response& head);
  base::Status onChunk(std::string_view piece);
  // Checks status, transfer, size and digest, then moves the file to its final name.
  base::Result<std::string> finish(const net::Response& answer);

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Sends one message on the channel's connection.
using SendFn = std::function<base::Status(const nlohmann::json&)>;

// The whole update order: log, "update-status" reports, download, ApplyUpdate.
void runUpdate(std::stop_token stop, const Config& config, const std::string& running,
               const std::string& version, const std::string& digest, std::int64_t size,
               const Hooks& hooks, const LinkOptions& options, const SendFn& send,
               base::Logger& log);

// Checks /health of the new server on each port and moves the configuration there; on success
// closes `conn` with 1000 "cambio de servidor" so that the loop redials.
void switchServer(std::stop_token stop, SharedConfig& config, const std::string& newServer,
                  net::WebSocket& conn, base::Logger& log, const Hooks& hooks,
                  const LinkOptions& options);

}  // namespace tolvo::agent
