#include "files/transfer.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/sync.h"
#include "files/names.h"
#include "files/random.h"

namespace tolvo::files {

namespace {

constexpr int kTempAttempts = 16;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string tempName() {
  std::uint64_t n = 0;
  randomBytes(reinterpret_cast<unsigned char*>(&n), sizeof n);
  return fmt::format(".tolvo-{}.part", n);
}

std::string baseName(const std::filesystem::path& p) { return pathUtf8(p.filename()); }

}  // namespace

std::string encodeFileCtl(const FileCtl& c) {
  base::OrderedJson j;
  j["t"] = c.t;
  j["id"] = c.id;
  j["name"] = c.name;
  j["size"] = c.size;
  j["msg"] = c.msg;
  return base::dumpJson(j);
}

std::optional<FileCtl> decodeFileCtl(std::string_view text) {
  auto c = base::decodeJson<FileCtl>(text, [](base::JsonReader& r, FileCtl& out) {
    r.read("t", out.t).read("id", out.id).read("name", out.name).read("size", out.size).read(
        "msg", out.msg);
  });
  if (!c) return std::nullopt;
  return *c;
}

FileTransfer::FileTransfer(TransferHooks hooks, std::shared_ptr<FileChannel> ch)
    : hooks_(std::move(hooks)), ch_(std::move(ch)) {
  if (!hooks_.log) hooks_.log = base::discardLogger();
  if (!hooks_.clock) hooks_.clock = base::steadyTime();
}

FileTransfer::~FileTransfer() { abort(); }

base::Status FileTransfer::runAsUser(const std::function<base::Status()>& f) {
  return hooks_.asUser ? hooks_.asUser(f) : f();
}

void FileTransfer::status(const std::string& text) {
  if (hooks_.setStatus) hooks_.setStatus(text);
}

void FileTransfer::reply(const FileCtl& c) {
  if (ch_ && ch_->open()) (void)ch_->sendText(encodeFileCtl(c));
}

void FileTransfer::onMessage(bool binary, std::string_view data) {
  if (binary) return chunk(data);
  auto c = decodeFileCtl(data);
  if (!c) return;
  if (c->t == "start") {
    start(*c);
  } else if (c->t == "end") {
    end(*c);
  } else if (c->t == "cancel") {
    {
      std::lock_guard lk(sendMu_);
      if (!c->id.empty() && c->id == sending_) {
        sendCancel_ = true;
        return;
      }
    }
    abort();
  }
}

void FileTransfer::discard() {
  if (!in_) return;
  (void)in_->f.close();
  removeQuietly(in_->tmp);
  in_.reset();
}

void FileTransfer::abort() {
  std::lock_guard lk(mu_);
  discard();
}

void FileTransfer::start(const FileCtl& c) {
  std::lock_guard lk(mu_);
  discard();
  Incoming in;
  const auto dir = hooks_.downloadsDir;
  auto made = runAsUser([&]() -> base::Status {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::fail(base::Error::fromCode(ec, "no se puede crear la carpeta " + pathUtf8(dir)));
    for (int i = 0;; ++i) {
      auto tmp = dir / tempName();
      auto f = createNew(tmp);
      if (f) {
        in.f = std::move(*f);
        in.tmp = tmp;
        return base::ok();
      }
      if (i + 1 >= kTempAttempts || !f.error().is(std::errc::file_exists)) {
        return base::fail("no se puede crear el archivo temporal", f.error());
      }
    }
  });
  if (!made) {
    reply({.t = "error", .id = c.id, .msg = made.error().text()});
    return;
  }
  in.id = c.id;
  in.name = SafeName(c.name);
  in.size = c.size;
  status("Recibiendo archivo del técnico: " + in.name + "…");
  in_ = std::move(in);
}

void FileTransfer::chunk(std::string_view data) {
  std::lock_guard lk(mu_);
  if (!in_) return;
  if (auto st = in_->f.write(bytesOf(data)); !st) {
    std::string id = in_->id;
    discard();
    reply({.t = "error", .id = id, .msg = "no se puede escribir: " + st.error().text()});
    return;
  }
  in_->written += static_cast<std::int64_t>(data.size());
}

void FileTransfer::end(const FileCtl& c) {
  std::lock_guard lk(mu_);
  if (!in_ || c.id != in_->id) return;
  Incoming in = std::move(*in_);
  in_.reset();
  if (auto st = in.f.close(); !st) {
    removeQuietly(in.tmp);
    reply({.t = "error", .id = in.id, .msg = "no se puede escribir: " + st.error().text()});
    return;
  }
  if (in.written != in.size) {
    removeQuietly(in.tmp);
    reply({.t = "error",
           .id = in.id,
           .msg = fmt::format("tamaño incorrecto ({} de {} bytes)", in.written, in.size)});
    return;
  }
  std::filesystem::path final;
  auto moved = runAsUser([&]() -> base::Status {
    const auto dir = in.tmp.parent_path();
    // A name taken between the search and the move (another program saving there) only sends
    // the search on to the next free name.
    for (int i = 0;; ++i) {
      auto target = uniquePath(dir, in.name);
      if (!target) return base::fail(target.error());
      auto st = moveNoReplace(in.tmp, *target);
      if (st) {
        final = *target;
        return base::ok();
      }
      std::error_code ec;
      bool taken = std::filesystem::exists(std::filesystem::symlink_status(*target, ec));
      if (!taken || i >= 8) return st;
    }
  });
  if (!moved) {
    removeQuietly(in.tmp);
    reply({.t = "error", .id = in.id, .msg = moved.error().text()});
    return;
  }
  const std::string finalName = baseName(final);
  hooks_.log->info("archivo recibido", {{"ruta", pathUtf8(final)}, {"bytes", in.written}});
  reply({.t = "saved", .id = in.id, .name = finalName});
  status("Archivo recibido: " + finalName + "\nEstá en tu carpeta Descargas\\Tolvo.");
  if (hooks_.fileSaved) hooks_.fileSaved(final);
}

std::string FileTransfer::sending() const {
  std::lock_guard lk(sendMu_);
  return sending_;
}

base::Result<File> openUserFile(const AsUser& asUser, const std::filesystem::path& path) {
  std::optional<File> out;
  auto open = [&]() -> base::Status {
    auto f = openRead(path);
    if (!f) return base::fail(f.error());
    out = std::move(*f);
    return base::ok();
  };
  auto st = asUser ? asUser(open) : open();
  if (!st) return base::fail(st.error());
  return std::move(*out);
}

base::Status FileTransfer::sendFile(const std::filesystem::path& path, std::stop_token stop) {
  if (!ch_ || !ch_->open()) return base::fail("no hay conexión con el técnico");
  auto f = openUserFile(hooks_.asUser, path);
  if (!f) return base::fail(f.error());
  auto size = f->size();
  if (!size) return base::fail(size.error());
  const std::string name = baseName(path);

  const std::string id = newID();
  {
    std::lock_guard lk(sendMu_);
    sending_ = id;
    sendCancel_ = false;
  }
  struct Clear {
    FileTransfer* self;
    std::string id;
    ~Clear() {
      std::lock_guard lk(self->sendMu_);
      if (self->sending_ == id) self->sending_.clear();
    }
  } clear{this, id};

  if (auto st = ch_->sendText(encodeFileCtl({.t = "start", .id = id, .name = name, .size = *size}));
      !st) {
    return st;
  }
  std::vector<std::uint8_t> buf(kChunk);
  std::int64_t sent = 0;
  auto last = hooks_.clock->now();
  base::Cancel closing(ch_->closed(), stop);
  const auto closed = closing.token();
  while (!sendCancel_ && !closed.stop_requested()) {
    auto n = f->read(buf);
    if (!n) return base::fail(n.error());
    if (*n == 0) return ch_->sendText(encodeFileCtl({.t = "end", .id = id}));
    while (ch_->bufferedAmount() > kBufferLimit) {
      if (closed.stop_requested() || !hooks_.clock->sleep(kBufferWait, closed)) {
        return base::fail("conexión cerrada");
      }
    }
    if (auto st = ch_->sendBinary(std::span(buf.data(), *n)); !st) return st;
    sent += static_cast<std::int64_t>(*n);
    auto now = hooks_.clock->now();
    if (now - last > std::chrono::seconds(1) && *size > 0) {
      last = now;
      status(fmt::format("Enviando {}… {} %", name, sent * 100 / *size));
    }
  }
  if (sendCancel_) return base::fail("el técnico ha cancelado el envío");
  return base::fail("conexión cerrada");
}

void sendPaths(const std::vector<std::string>& paths,
               const std::vector<std::shared_ptr<FileTransfer>>& targets, const AsUser& asUser,
               const std::function<void(const std::string&)>& setStatus,
               const std::function<bool(std::function<void(std::stop_token)>)>& spawn) {
  auto show = [&](const std::string& s) {
    if (setStatus) setStatus(s);
  };
  std::vector<std::filesystem::path> files;
  for (const auto& p : paths) {
    auto path = utf8Path(p);
    auto f = openUserFile(asUser, path);
    if (!f) continue;
    auto dir = f->isDirectory();
    if (!dir) continue;
    if (*dir) {
      show("Las carpetas no se pueden enviar: comprímelas primero (" + baseName(path) + ").");
      continue;
    }
    files.push_back(path);
  }
  if (files.empty()) return;
  if (targets.empty()) {
    show("Aún no hay ningún técnico conectado para enviarle archivos.");
    return;
  }
  auto batch = [files, targets, setStatus](std::stop_token stop) {
    auto show = [&](const std::string& s) {
      if (setStatus) setStatus(s);
    };
    std::string names;
    for (const auto& f : files) {
      for (const auto& t : targets) {
        if (auto st = t->sendFile(f, stop); !st) {
          show("No se ha podido enviar " + baseName(f) + ": " + st.error().text());
          return;
        }
      }
      if (!names.empty()) names += ", ";
      names += baseName(f);
    }
    show("Enviado al técnico: " + names);
  };
  if (!spawn(std::move(batch))) show("No se ha podido enviar " + baseName(files.front()) + ": no se puede iniciar el envío");
}

}  // namespace tolvo::files
