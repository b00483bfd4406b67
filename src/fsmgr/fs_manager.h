// The remote file manager of one technician's peer: requests on the "fs" channel (JSON `fsReq`
// with a numeric id echoed in every reply), downloads streamed as binary messages, uploads
// received into a temporary file, and the channel's single transfer slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "fsmgr/fsops.h"
#include "platform/platform.h"

namespace tolvo::fsmgr {

// One request.
struct FsReq {
  std::string op;  // roots, list, get, put, putend, mkdir, rename, delete, cancel
  std::int64_t id = 0;
  std::string path;
  std::string name;
  std::int64_t size = 0;
};
base::Result<FsReq> decodeFsReq(std::string_view text);

// What the manager reaches of its peer and the machine.
struct FsLinks {
  // The "fs" channel.
  std::function<bool()> open;
  std::function<base::Status(std::string_view)> sendText;
  std::function<base::Status(std::span<const std::uint8_t>)> sendBinary;
  std::function<std::uint64_t()> buffered;
  // A background task that ends with the peer; false when none can start.
  std::function<bool(std::move_only_function<void(std::stop_token)>)> spawn;
  std::stop_token done;  // the peer closed
  std::shared_ptr<base::TimeSource> clock;
  // The technician.
  std::function<void()> touch;
  std::function<bool()> viewOnly;
  std::function<std::string()> techName;
  // The session window's status line and the audit message on the signalling channel.
  std::function<void(const std::string&)> status;
  std::function<void(const std::string& action, const std::string& detail)> audit;
  base::LoggerPtr log;
  // The machine.
  std::function<std::vector<platform::FileRoot>()> roots;
  HiddenTest hidden;
  FinalPathRule protectedPath;
  std::string sep = "/";  // the separator the technician is told
};

inline constexpr std::size_t kMaxMessage = 16384;
inline constexpr std::uint64_t kBufferLimit = 4u << 20;
inline constexpr std::size_t kFileBuffer = 1u << 20;
// The largest message browsers accept on a data channel (their announced maximum).
inline constexpr std::size_t kCommonMaxMessage = 262144;

inline constexpr std::string_view kBusy = "ya hay una transferencia en curso";
inline constexpr std::string_view kProtectedText =
    "es la carpeta de datos de Tolvo: no se puede ver ni copiar";
inline constexpr std::string_view kViewOnlyText =
    "Estás en modo «Solo ver»: no tienes acceso a los archivos del equipo.";

class FsManager : public std::enable_shared_from_this<FsManager> {
 public:
  explicit FsManager(FsLinks links);
  ~FsManager();
  FsManager(const FsManager&) = delete;
  FsManager& operator=(const FsManager&) = delete;

  // One message of the channel (the delivery thread).
  void onFS(bool binary, const std::string& data);
  // The peer closed: a running download stops, an upload's temporary file goes.
  void peerClosed();

  // The transfer slot; taking it clears `cancel`.
  bool fsTake();
  void fsRelease();

  // A download's last reply (failures before its start included), sent once the slot is free.
  struct Last {
    bool ok = false;
    base::OrderedJson extra;
  };

 private:
  void reply(std::int64_t id, bool ok, base::OrderedJson extra = base::OrderedJson::object());
  base::Status sendReply(std::int64_t id, bool ok, base::OrderedJson extra);
  void fsErr(std::int64_t id, const base::Error& err, bool end = false);
  void fail(std::int64_t id, std::string_view text, bool end = false);
  void fsStatus(const std::string& text);
  void audit(const std::string& action, const std::string& detail);
  std::string tech() const;
  bool isRoot(const std::string& path) const;
  bool runTask(std::move_only_function<void(std::stop_token)> f);

  void roots(const FsReq& r);
  void fsList(const FsReq& r);
  Last fsGet(const FsReq& r, std::stop_token st);
  Last getFile(const FsReq& r, Fd f, std::stop_token st);
  Last getFolder(const FsReq& r, Fd f, std::stop_token st);
  void fsPut(const FsReq& r);
  void fsChunk(const std::string& bytes);
  void fsPutEnd(const FsReq& r);
  void fsAbortUpload();
  void mkdir(const FsReq& r);
  void rename(const FsReq& r);
  void remove(const FsReq& r);

  // The download sink: messages of at most 16 KiB, paced by the channel's buffer.
  base::Status fsWrite(std::span<const std::uint8_t> bytes, std::stop_token st);

  const FsLinks l_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> noticed_{false};

  std::mutex mu_;
  bool busy_ = false;  // guarded by mu_
  struct Upload {
    Fd file;
    Fd dir;
    std::int64_t id = 0;
    std::string tmp;   // name in `dir`
    std::string path;  // the folder as requested
    std::string name;  // after SafeName
    std::int64_t size = 0;
    std::int64_t got = 0;
  };
  std::unique_ptr<Upload> up_;  // guarded by mu_
};

// The user text of an error: permission, missing item and existing item have their own.
std::string fsErrText(const base::Error& err);

}  // namespace tolvo::fsmgr
