#include "agent/update.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <system_error>
#include <vector>

#include "agent/download_io.h"
#include "base/text.h"

namespace tolvo::agent {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::atomic<bool> updateRunning{false};

// Creates every missing level of `dir` with owner-only access.
base::Status makePrivateDirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, ec) && ec) {
      return base::fail(base::Error::fromCode(ec, "no se pudo crear " + it->string()));
    }
    fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return base::fail(base::Error::fromCode(ec, "no se pudo proteger " + it->string()));
  }
  return base::ok();
}

using detail::File;

// "descarga-<random>.tmp", created exclusively so that nothing else's file is reused.
base::Result<std::pair<fs::path, File>> createTemp(const fs::path& folder) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char rnd[12];
    if (auto r = detail::randomBytes(rnd); !r) return std::unexpected(r.error());
    std::string name = "descarga-";
    for (unsigned char c : rnd) name.push_back(alphabet[c % 36]);
    name += ".tmp";
    fs::path p = folder / name;
    bool exists = false;
    auto f = detail::createExclusive(p, exists);
    if (f) return std::pair{p, std::move(*f)};
    if (!exists) return std::unexpected(f.error());
  }
  return base::fail("no se pudo crear el fichero temporal de la descarga");
}

}  // namespace

bool beginUpdate() {
  bool expected = false;
  return updateRunning.compare_exchange_strong(expected, true);
}

void endUpdate() {
  updateRunning.store(false);
}

bool validUpdateVersion(std::string_view version) {
  static const std::regex re("^[A-Za-z0-9.-]{1,32}$");
  return std::regex_match(version.begin(), version.end(), re);
}

bool validUpdateDigest(std::string_view digest) {
  return digest.size() == 64;
}

struct UpdateFile::State {
  fs::path folder;
  std::string version, digest;
  std::int64_t size = 0;
  fs::path temp;  // removed on destruction unless cleared
  File file;
  std::optional<base::Error> openError;
  std::optional<base::Error> writeError;
  detail::Sha256 digestOf;
  std::uint64_t written = 0;
};

UpdateFile::UpdateFile(std::string folder, std::string version, std::string digest,
                       std::int64_t size)
    : st_(std::make_unique<State>()) {
  st_->folder = std::move(folder);
  st_->version = std::move(version);
  st_->digest = std::move(digest);
  st_->size = size;
}

UpdateFile::~UpdateFile() {
  st_->file.reset();
  if (!st_->temp.empty()) {
    std::error_code ec;
    fs::remove(st_->temp, ec);
  }
}

net::BodyStream UpdateFile::stream() {
  net::BodyStream s;
  s.onHead = [this](const net::Response& head) { return onHead(head); };
  s.onChunk = [this](std::string_view piece) { return onChunk(piece); };
  s.maxBytes = kMaxDownload;
  return s;
}

bool UpdateFile::onHead(const net::Response& head) {
  if (head.status != 200) return false;
  auto temp = createTemp(st_->folder);
  if (!temp) {
    st_->openError = temp.error();
    return false;
  }
  st_->temp = temp->first;
  st_->file = std::move(temp->second);
  if (!st_->digestOf.ready()) {
    st_->openError = base::Error("no se pudo calcular la huella SHA-256");
    return false;
  }
  return true;
}

base::Status UpdateFile::onChunk(std::string_view piece) {
  if (!st_->file) return base::fail("descarga sin fichero");
  // Nothing past the cap is kept, whoever delivers it.
  piece = piece.substr(0, static_cast<std::size_t>(
                              std::min<std::uint64_t>(piece.size(), kMaxDownload - st_->written)));
  if (piece.empty()) return base::ok();
  if (std::fwrite(piece.data(), 1, piece.size(), st_->file.get()) != piece.size()) {
    auto err = base::Error::fromErrno(errno);
    st_->writeError = err;
    return base::fail(err);
  }
  st_->digestOf.update(piece);
  st_->written += piece.size();
  return base::ok();
}

base::Result<std::string> UpdateFile::finish(const net::Response& answer) {
  if (answer.status != 200) {
    return base::fail(fmt::format("el servidor responde {}", answer.statusLine()));
  }
  if (st_->openError) return base::fail(*st_->openError);
  if (!st_->file) return base::fail("descarga sin fichero");
  if (answer.bodyError) return base::fail("descarga interrumpida", *answer.bodyError);
  if (std::fclose(st_->file.release()) != 0) {
    return base::fail("descarga interrumpida", base::Error::fromErrno(errno));
  }
  if (st_->size >= 1 && st_->written != static_cast<std::uint64_t>(st_->size)) {
    return base::fail(fmt::format("descarga incompleta ({} de {} bytes)", st_->written, st_->size));
  }
  const std::string got = st_->digestOf.hex();
  if (got.empty() || !base::equalFold(got, st_->digest)) {
    return base::fail("la huella SHA-256 del programa descargado no coincide: no se instala");
  }
  fs::path target = st_->folder / ("tolvo-nirvel-" + st_->version + ".exe");
  std::error_code ec;
  fs::remove(target, ec);
  fs::rename(st_->temp, target, ec);
  if (ec) return base::fail(base::Error::fromCode(ec, "no se pudo renombrar la descarga"));
  st_->temp.clear();
  return target.string();
}

base::Result<std::string> download(std::stop_token stop, const Config& config,
                                   const std::string& version, const std::string& digest,
                                   std::int64_t size, const Hooks& hooks,
                                   const LinkOptions& options) {
  if (!hooks.UpdateDir || !hooks.ApplyUpdate) {
    return base::fail("este equipo no admite actualizaciones automáticas");
  }
  if (!validUpdateVersion(version) || !validUpdateDigest(digest)) {
    return base::fail("orden de actualización no válida");
  }
  const std::string folder = hooks.UpdateDir();
  if (auto st = makePrivateDirs(folder); !st) return std::unexpected(st.error());

  std::optional<base::Error> last;
  for (int port : config.Ports) {
    UpdateFile file(folder, version, digest, size);
    net::BodyStream sink = file.stream();
    net::Request req;
    req.method = "GET";
    req.target = "/api/v1/agent/update";
    req.headers = {{"X-Tolvo-Device", config.DeviceID}, {"X-Tolvo-Secret", config.Secret}};
    req.stream = &sink;
    auto reply = net::request(dialOptions(config.Server, port, options, stop), req);
    if (!reply) {
      last = reply.error();
      continue;
    }
    return file.finish(*reply);
  }
  if (!last) return base::fail("no se pudo descargar: no hay puertos configurados");
  return base::fail("no se pudo descargar", *last);
}

void runUpdate(std::stop_token stop, const Config& config, const std::string& running,
               const std::string& version, const std::string& digest, std::int64_t size,
               const Hooks& hooks, const LinkOptions& options, const SendFn& send,
               base::Logger& log) {
  log.info("actualización recibida", {{"de", running}, {"a", version}});
  (void)send(json{{"type", "update-status"}, {"status", "descargando"}});
  base::Status result;
  auto path = download(stop, config, version, digest, size, hooks, options);
  if (path) {
    log.info("actualización descargada y comprobada", {{"fichero", *path}});
    (void)send(json{{"type", "update-status"}, {"status", "aplicando"}});
    result = hooks.ApplyUpdate(*path, version);
  } else {
    result = std::unexpected(path.error());
  }
  if (!result) {
    log.error("no se pudo actualizar", {{"err", result.error()}});
    (void)send(
        json{{"type", "update-status"}, {"status", "error"}, {"error", result.error().text()}});
  }
}

void switchServer(std::stop_token stop, SharedConfig& shared, const std::string& newServer,
                  net::WebSocket& conn, base::Logger& log, const Hooks& hooks,
                  const LinkOptions& options) {
  const Config current = shared.snapshot();
  for (int port : current.Ports) {
    net::Request req;
    req.target = "/health";
    req.maxBody = 0;  // the body is not needed
    auto reply = net::request(dialOptions(newServer, port, options, stop), req);
    if (!reply || reply->status != 200) continue;
    // The hook runs on a copy so that it never runs under the lock; only Server changes.
    Config next = shared.snapshot();
    const std::string old = next.Server;
    next.Server = newServer;
    base::Status saved = hooks.SaveConfig(next);
    if (saved) {
      std::lock_guard lock(shared.mu);
      shared.config.Server = newServer;
    }
    if (!saved) {
      log.warn("no se pudo guardar el nuevo servidor", {{"err", saved.error()}});
    } else {
      log.info("servidor cambiado", {{"antes", old}, {"ahora", newServer}});
      (void)conn.close(1000, "cambio de servidor");
    }
    return;
  }
  log.warn("el nuevo servidor aún no responde: se sigue con el actual",
           {{"nuevo", newServer}, {"actual", current.Server}});
}

namespace detail {

std::string lowerHex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

}  // namespace detail

}  // namespace tolvo::agent
