// The file manager's requests on POSIX file systems.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cinttypes>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "files/names.h"
#include "files/random.h"
#include "fsmgr/fs_manager.h"

namespace tolvo::fsmgr {

using namespace std::chrono_literals;

namespace {

base::Error errnoError(int err) {
  return base::Error::fromErrno(err);
}

std::string tempName() {
  unsigned char b[8];
  files::randomBytes(b, sizeof b);
  std::uint64_t v = 0;
  for (auto c : b) v = (v << 8) | c;
  return fmt::format(".tolvo-{}.part", v);
}

}  // namespace

base::Result<FsReq> decodeFsReq(std::string_view text) {
  return base::decodeJson<FsReq>(text, [](base::JsonReader& r, FsReq& out) {
    r.read("op", out.op).read("id", out.id).read("path", out.path).read("name", out.name);
    r.read("size", out.size);
  });
}

std::string fsErrText(const base::Error& err) {
  if (err.is(std::errc::permission_denied) || err.is(std::errc::operation_not_permitted)) {
    return "no hay permiso";
  }
  if (err.isNotFound()) return "no existe (puede que se haya borrado o movido)";
  if (err.is(std::errc::file_exists)) return "ya existe uno con ese nombre";
  return err.text();
}

FsManager::FsManager(FsLinks links) : l_(std::move(links)) {}

FsManager::~FsManager() {
  fsAbortUpload();
}

bool FsManager::fsTake() {
  std::lock_guard lock(mu_);
  if (busy_) return false;
  busy_ = true;
  cancel_ = false;
  return true;
}

void FsManager::fsRelease() {
  std::lock_guard lock(mu_);
  busy_ = false;
}

void FsManager::peerClosed() {
  cancel_ = true;
  fsAbortUpload();
}

std::string FsManager::tech() const {
  return l_.techName ? l_.techName() : std::string();
}

void FsManager::reply(std::int64_t id, bool ok, base::OrderedJson extra) {
  (void)sendReply(id, ok, std::move(extra));
}

base::Status FsManager::sendReply(std::int64_t id, bool ok, base::OrderedJson extra) {
  if (!l_.open || !l_.open()) return base::fail("conexión cerrada");
  base::OrderedJson j{{"id", id}, {"ok", ok}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return l_.sendText(base::dumpJson(j));
}

void FsManager::fail(std::int64_t id, std::string_view text, bool end) {
  base::OrderedJson extra{{"error", std::string(text)}};
  if (end) extra["end"] = true;
  reply(id, false, std::move(extra));
}

void FsManager::fsErr(std::int64_t id, const base::Error& err, bool end) {
  fail(id, fsErrText(err), end);
}

void FsManager::fsStatus(const std::string& text) {
  if (l_.log) l_.log->info("archivos", {{"accion", text}});
  if (l_.status) l_.status(text);
}

void FsManager::audit(const std::string& action, const std::string& detail) {
  if (l_.audit) l_.audit(action, detail);
}

bool FsManager::runTask(std::move_only_function<void(std::stop_token)> f) {
  return l_.spawn && l_.spawn(std::move(f));
}

bool FsManager::isRoot(const std::string& path) const {
  if (parentPath(path).empty()) return true;
  // A drive the platform offers is the whole drive, wherever it is mounted.
  auto clean = [](std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  };
  if (l_.roots) {
    for (const auto& r : l_.roots()) {
      if (r.kind == "drive" && clean(r.path) == clean(path)) return true;
    }
  }
  return false;
}

// ---- dispatch -------------------------------------------------------------------------------

void FsManager::onFS(bool binary, const std::string& data) {
  if (l_.touch) l_.touch();
  const bool viewOnly = l_.viewOnly && l_.viewOnly();
  if (binary) {
    if (!viewOnly) fsChunk(data);
    return;
  }
  auto req = decodeFsReq(data);
  if (!req) return;
  if (viewOnly) {
    if (req->op != "cancel") fail(req->id, kViewOnlyText, true);
    return;
  }
  if (!noticed_.exchange(true)) fsStatus(tech() + " está viendo los archivos de este equipo.");
  const FsReq& r = *req;
  auto self = shared_from_this();
  if (r.op == "roots") {
    roots(r);
  } else if (r.op == "list") {
    if (!runTask([self, r](std::stop_token) { self->fsList(r); })) fail(r.id, "no se pudo empezar");
  } else if (r.op == "get") {
    if (!fsTake()) return fail(r.id, kBusy);
    if (!runTask([self, r](std::stop_token st) {
          auto last = self->fsGet(r, st);
          // Free before the last reply: a technician who starts the next transfer on it is
          // never told that this one still runs.
          self->fsRelease();
          self->reply(r.id, last.ok, std::move(last.extra));
        })) {
      fsRelease();
      fail(r.id, "no se pudo empezar");
    }
  } else if (r.op == "put") {
    fsPut(r);
  } else if (r.op == "putend") {
    fsPutEnd(r);
  } else if (r.op == "mkdir") {
    mkdir(r);
  } else if (r.op == "rename") {
    rename(r);
  } else if (r.op == "delete") {
    if (r.path.empty() || isRoot(r.path)) return fail(r.id, "no se puede borrar una unidad entera");
    if (!runTask([self, r](std::stop_token) { self->remove(r); })) fail(r.id, "no se pudo empezar");
  } else if (r.op == "cancel") {
    cancel_ = true;
    fsAbortUpload();
  }
}

// ---- roots and listings ---------------------------------------------------------------------

void FsManager::roots(const FsReq& r) {
  base::OrderedJson list = base::OrderedJson::array();
  if (l_.roots) {
    for (const auto& root : l_.roots()) {
      nlohmann::json j = root;
      list.push_back(base::OrderedJson::parse(j.dump()));
    }
  }
  reply(r.id, true, {{"roots", std::move(list)}, {"sep", l_.sep}});
}

void FsManager::fsList(const FsReq& r) {
  auto dir = openRead(r.path, true);
  if (!dir) return fsErr(r.id, dir.error());
  if (isProtected(l_.protectedPath, dir->get())) return fail(r.id, kProtectedText);
  auto listing = listFolder(dir->get(), r.path, l_.hidden);
  if (!listing) return fsErr(r.id, listing.error());
  // A message larger than the technician's side accepts is refused by the channel, and he
  // would wait for a reply that never comes: the list is then cut to what fits, and says so.
  std::vector<std::string> parts;
  parts.reserve(listing->entries.size());
  for (const auto& e : listing->entries) parts.push_back(base::dumpJson(toJson(e)));
  std::size_t n = parts.size();
  bool truncated = listing->truncated;
  for (int attempt = 0;; ++attempt) {
    base::OrderedJson entries = base::OrderedJson::array();
    for (std::size_t i = 0; i < n; ++i) entries.push_back(toJson(listing->entries[i]));
    auto st = sendReply(r.id, true,
                        {{"path", r.path},
                         {"parent", parentPath(r.path)},
                         {"entries", std::move(entries)},
                         {"truncated", truncated}});
    if (st || n == 0 || !l_.open || !l_.open()) return;
    truncated = true;
    if (attempt == 0) {
      // First to the size most browsers accept, then by halves.
      std::size_t used = 1024 + r.path.size() * 2, fit = 0;
      while (fit < n && used + parts[fit].size() + 1 <= kCommonMaxMessage)
        used += parts[fit++].size() + 1;
      n = fit < n ? fit : n / 2;
    } else {
      n /= 2;
    }
  }
}

// ---- downloads ------------------------------------------------------------------------------

base::Status FsManager::fsWrite(std::span<const std::uint8_t> bytes, std::stop_token st) {
  auto clock = l_.clock ? l_.clock : base::steadyTime();
  while (!bytes.empty()) {
    if (cancel_) return base::fail("cancelado");
    while (l_.buffered() > kBufferLimit) {
      if (st.stop_requested() || l_.done.stop_requested()) return base::fail("conexión cerrada");
      clock->sleep(20ms, st);
      if (cancel_) return base::fail("cancelado");
    }
    if (st.stop_requested() || l_.done.stop_requested()) return base::fail("conexión cerrada");
    auto piece = bytes.first(std::min(bytes.size(), kMaxMessage));
    if (auto s = l_.sendBinary(piece); !s) return s;
    bytes = bytes.subspan(piece.size());
  }
  return base::ok();
}

namespace {
FsManager::Last failed(std::string_view text, bool end = false) {
  base::OrderedJson extra{{"error", std::string(text)}};
  if (end) extra["end"] = true;
  return {false, std::move(extra)};
}
FsManager::Last mapped(const base::Error& err) {
  return failed(fsErrText(err));
}
}  // namespace

FsManager::Last FsManager::fsGet(const FsReq& r, std::stop_token st) {
  struct stat info {};
  if (::stat(r.path.c_str(), &info) != 0) return mapped(errnoError(errno));
  const bool dir = S_ISDIR(info.st_mode);
  auto f = openRead(r.path, dir);
  if (!f) return mapped(f.error());
  if (dir) return getFolder(r, std::move(*f), st);
  return getFile(r, std::move(*f), st);
}

FsManager::Last FsManager::getFile(const FsReq& r, Fd f, std::stop_token st) {
  if (isProtected(l_.protectedPath, f.get())) return failed(kProtectedText);
  struct stat info {};
  if (::fstat(f.get(), &info) != 0) return mapped(errnoError(errno));
  // A pipe or a device has no end to copy up to.
  if (!S_ISREG(info.st_mode)) return failed("no es un archivo que se pueda copiar");
  // The descriptor was opened without blocking (a FIFO swapped in must not hold the task);
  // reads of a plain file block as usual again.
  ::fcntl(f.get(), F_SETFL, ::fcntl(f.get(), F_GETFL) & ~O_NONBLOCK);
  reply(r.id, true,
        {{"start", true}, {"name", baseName(r.path)}, {"size", std::int64_t(info.st_size)}});
  std::vector<std::uint8_t> buf(kFileBuffer);
  while (true) {
    ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errnoError(errno).text(), true);
    if (n == 0) break;
    if (auto s = fsWrite(std::span(buf.data(), std::size_t(n)), st); !s) {
      return failed(s.error().text(), true);
    }
  }
  fsStatus(tech() + " ha copiado " + r.path + " de este equipo.");
  audit("archivo-descargado", r.path);
  return {true, {{"end", true}}};
}

FsManager::Last FsManager::getFolder(const FsReq& r, Fd f, std::stop_token st) {
  std::string base = baseName(r.path);
  std::string name = (isRoot(r.path) || base.empty() || base == "\\") ? std::string("unidad")
                                                                      : files::SafeName(base);
  reply(r.id, true, {{"start", true}, {"name", name + ".zip"}, {"size", -1}});
  ByteSink sink = [this, st](std::span<const std::uint8_t> b) { return fsWrite(b, st); };
  auto done = zipFolder(
      f.get(), sink, [this] { return cancel_.load(); }, l_.protectedPath);
  if (!done) return failed(done.error().text(), true);
  fsStatus(tech() + " ha copiado la carpeta " + r.path + " de este equipo.");
  audit("archivo-descargado", r.path + " (carpeta en .zip)");
  return {true, {{"end", true}, {"skipped", *done}}};
}

// ---- uploads --------------------------------------------------------------------------------

void FsManager::fsPut(const FsReq& r) {
  if (!fsTake()) return fail(r.id, kBusy);
  auto up = std::make_unique<Upload>();
  up->name = files::SafeName(r.name);
  // Everything of the upload happens inside this one folder, whatever its path does later.
  up->dir = Fd(::open(r.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!up->dir) {
    int err = errno;
    fsRelease();
    return fsErr(r.id, errnoError(err));
  }
  for (int tries = 0; tries < 16; ++tries) {
    up->tmp = tempName();
    up->file = Fd(::openat(up->dir.get(), up->tmp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (up->file || errno != EEXIST) break;
  }
  if (!up->file) {
    int err = errno;
    fsRelease();
    return fsErr(r.id, errnoError(err));
  }
  up->id = r.id;
  up->path = r.path;
  up->size = r.size;
  {
    std::lock_guard lock(mu_);
    up_ = std::move(up);
  }
  reply(r.id, true, {{"ready", true}});
}

void FsManager::fsChunk(const std::string& bytes) {
  std::int64_t failedId = 0;
  std::optional<base::Error> failure;
  {
    std::lock_guard lock(mu_);
    if (!up_) return;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(up_->file.get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = errnoError(errno);
        break;
      }
      p += n;
      left -= std::size_t(n);
      up_->got += n;
    }
    if (!failure) return;
    failedId = up_->id;
    up_->file.reset();
    ::unlinkat(up_->dir.get(), up_->tmp.c_str(), 0);
    up_.reset();
    busy_ = false;
  }
  // The reply goes from a task of its own, so the delivery thread never sends under the lock.
  auto self = shared_from_this();
  if (!runTask([self, failedId, err = *failure](std::stop_token) { self->fsErr(failedId, err); })) {
    fsErr(failedId, *failure);
  }
}

void FsManager::fsPutEnd(const FsReq& r) {
  std::unique_ptr<Upload> up;
  {
    std::lock_guard lock(mu_);
    up = std::move(up_);
    if (up) busy_ = false;
  }
  if (!up) return fail(r.id, "no hay ninguna subida en curso");
  int closeErr = 0;
  if (::close(up->file.release()) != 0) closeErr = errno;
  if (up->got != up->size) {
    ::unlinkat(up->dir.get(), up->tmp.c_str(), 0);
    return fail(r.id, fmt::format("tamaño incorrecto ({} de {} bytes)", up->got, up->size));
  }
  if (closeErr != 0) {
    ::unlinkat(up->dir.get(), up->tmp.c_str(), 0);
    return fsErr(r.id, errnoError(closeErr));
  }
  // The free name is looked for in the folder the upload went into, and the move never
  // replaces an item that appeared there meanwhile.
  const int dirFd = up->dir.get();
  auto query = [dirFd](const std::filesystem::path& p) {
    struct stat st {};
    if (::fstatat(dirFd, p.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return std::error_code();
    return std::error_code(errno, std::generic_category());
  };
  std::optional<base::Error> err;
  std::string finalName;
  for (int tries = 0; tries < 8; ++tries) {
    auto target = files::uniquePath(up->path, up->name, query);
    if (!target) {
      err = target.error();
      break;
    }
    finalName = target->filename().string();
    if (::renameat2(dirFd, up->tmp.c_str(), dirFd, finalName.c_str(), RENAME_NOREPLACE) == 0) {
      err.reset();
      break;
    }
    err = errnoError(errno);
    if (errno != EEXIST) break;
  }
  if (err) {
    ::unlinkat(dirFd, up->tmp.c_str(), 0);
    return fsErr(r.id, *err);
  }
  const std::string finalPath = joinPath(up->path, finalName);
  fsStatus(tech() + " ha dejado " + finalName + " en " + up->path);
  audit("archivo-subido", finalPath);
  reply(r.id, true, {{"path", finalPath}, {"name", finalName}});
}

void FsManager::fsAbortUpload() {
  std::lock_guard lock(mu_);
  if (!up_) return;
  up_->file.reset();
  ::unlinkat(up_->dir.get(), up_->tmp.c_str(), 0);
  up_.reset();
  busy_ = false;
}

// ---- changes --------------------------------------------------------------------------------

void FsManager::mkdir(const FsReq& r) {
  if (base::trimSpace(r.name).empty()) return fail(r.id, "pon un nombre");
  const std::string path = joinPath(r.path, files::SafeName(r.name));
  if (::mkdir(path.c_str(), 0777) != 0) return fsErr(r.id, errnoError(errno));
  fsStatus(tech() + " ha creado la carpeta " + path);
  audit("carpeta-creada", path);
  reply(r.id, true, {{"path", path}});
}

void FsManager::rename(const FsReq& r) {
  if (base::trimSpace(r.name).empty() || r.path.empty() || isRoot(r.path)) {
    return fail(r.id, "nombre no válido");
  }
  const std::string oldName = baseName(r.path);
  const std::string newName = files::SafeName(r.name);
  const std::string to = joinPath(parentPath(r.path), newName);
  struct stat from {
  }, there{};
  if (::lstat(r.path.c_str(), &from) != 0) return fsErr(r.id, errnoError(errno));
  const bool taken = ::lstat(to.c_str(), &there) == 0;
  // Only the item itself may stand at the new path (the same name in other letter case on a
  // file system that ignores case); anything else there would be replaced by the rename.
  if (taken && (there.st_dev != from.st_dev || there.st_ino != from.st_ino)) {
    return fail(r.id, "ya existe uno con ese nombre");
  }
  int rc = taken ? ::rename(r.path.c_str(), to.c_str())
                 : ::renameat2(AT_FDCWD, r.path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0) return fsErr(r.id, errnoError(errno));
  fsStatus(tech() + " ha cambiado el nombre de " + oldName + " a " + newName);
  audit("archivo-renombrado", r.path + " → " + newName);
  reply(r.id, true, {{"path", to}});
}

void FsManager::remove(const FsReq& r) {
  struct stat st {};
  if (::lstat(r.path.c_str(), &st) != 0) return fsErr(r.id, errnoError(errno));
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(r.path), ec);
    if (ec) return fsErr(r.id, base::Error::fromCode(ec));
  } else if (::unlink(r.path.c_str()) != 0) {
    return fsErr(r.id, errnoError(errno));
  }
  fsStatus(tech() + " ha borrado " + r.path);
  audit("archivo-borrado", r.path);
  reply(r.id, true);
}

}  // namespace tolvo::fsmgr
