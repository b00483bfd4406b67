// Whole files between the technician and the machine over one peer's "files" channel: the
// control vocabulary, the incoming file (written straight to a temporary file in the user's
// downloads folder, moved to a free name once complete), and the outgoing file in 16 KiB pieces
// held back while the channel's buffer is above 4 MiB.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "files/file.h"

namespace tolvo::files {

inline constexpr std::size_t kChunk = 16384;
inline constexpr std::uint64_t kBufferLimit = 4u << 20;
inline constexpr std::chrono::milliseconds kBufferWait{20};

// One control message. The agent always writes all five keys, in this order.
struct FileCtl {
  std::string t{};  // start, end, cancel, saved, error
  std::string id{};
  std::string name{};
  std::int64_t size = 0;
  std::string msg{};
};
std::string encodeFileCtl(const FileCtl& c);
// Not JSON, not an object or a member of the wrong type: nullopt.
std::optional<FileCtl> decodeFileCtl(std::string_view text);

// What a transfer needs of one technician's "files" channel.
class FileChannel {
 public:
  virtual ~FileChannel() = default;
  virtual bool open() const = 0;
  virtual std::uint64_t bufferedAmount() const = 0;
  virtual base::Status sendText(std::string_view text) = 0;
  virtual base::Status sendBinary(std::span<const std::uint8_t> bytes) = 0;
  // Stopped once the peer has closed.
  virtual std::stop_token closed() const = 0;
};

// Runs an action as the logged-on user and returns its result (or why it could not run).
using AsUser = std::function<base::Status(const std::function<base::Status()>&)>;

struct TransferHooks {
  std::filesystem::path downloadsDir;
  AsUser asUser;  // empty: the action runs directly
  std::function<void(const std::string&)> setStatus;
  std::function<void(const std::filesystem::path&)> fileSaved;
  base::LoggerPtr log;
  std::shared_ptr<base::TimeSource> clock;  // null: the steady clock
};

// One peer's transfers: at most one incoming file and the latest outgoing one.
class FileTransfer {
 public:
  FileTransfer(TransferHooks hooks, std::shared_ptr<FileChannel> ch);
  ~FileTransfer();
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // A message of the channel (the caller has already dropped view-only technicians').
  void onMessage(bool binary, std::string_view data);
  // Closes and deletes the incoming temporary file; when the peer closes.
  void abort();
  // Sends one file to the technician; blocks until it is sent, cancelled or failed. `stop`
  // (the sender's own end) ends it like a closed peer.
  base::Status sendFile(const std::filesystem::path& path, std::stop_token stop = {});
  // The id of the outgoing transfer, empty when none.
  std::string sending() const;

 private:
  struct Incoming {
    File f;
    std::string id;
    std::string name;
    std::filesystem::path tmp;
    std::int64_t size = 0;
    std::int64_t written = 0;
  };
  void start(const FileCtl& c);
  void chunk(std::string_view data);
  void end(const FileCtl& c);
  void discard();  // mu_ held
  void reply(const FileCtl& c);
  void status(const std::string& text);
  base::Status runAsUser(const std::function<base::Status()>& f);

  TransferHooks hooks_;
  std::shared_ptr<FileChannel> ch_;

  std::mutex mu_;
  std::optional<Incoming> in_;  // guarded by mu_

  mutable std::mutex sendMu_;
  std::string sending_;  // guarded by sendMu_
  std::atomic<bool> sendCancel_{false};
};

// Opens a file read-only as the session user.
base::Result<File> openUserFile(const AsUser& asUser, const std::filesystem::path& path);

// The service's "enviar": the paths that are files go, in one background batch, to every target
// in order (folders are refused with a status line). `spawn` runs the batch, which ends early when
// its stop token is stopped; false when it cannot start.
void sendPaths(const std::vector<std::string>& paths,
               const std::vector<std::shared_ptr<FileTransfer>>& targets, const AsUser& asUser,
               const std::function<void(const std::string&)>& setStatus,
               const std::function<bool(std::function<void(std::stop_token)>)>& spawn);

}  // namespace tolvo::files
