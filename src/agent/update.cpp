#include "agent/update.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <system_error>
#include <vector>

namespace tolvo::agent {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::atomic<bool> updateRunning{false};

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

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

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

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// "descarga-<random>.tmp", created exclusively so that nothing else's file is reused.
base::Result<std::pair<fs::path, File>> createTemp(const fs::path& folder) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char rnd[12];
    if (RAND_bytes(rnd, sizeof rnd) != 1) return base::fail("sin fuente de números aleatorios");
    std::string name = "descarga-";
    for (unsigned char c : rnd) name.push_back(alphabet[c % 36]);
    name += ".tmp";
    fs::path p = folder / name;
    errno = 0;
    File f(std::fopen(p.string().c_str(), "wbx"));
    if (f) return std::pair{p, std::move(f)};
    if (errno != EEXIST) {
      return base::fail(base::Error::fromErrno(errno, "no se pudo crear " + p.string()));
    }
  }
  return base::fail("no se pudo crear el fichero temporal de la descarga");
}

// Removes the temporary file on every exit unless it was renamed.
struct TempGuard {
  fs::path path;
  ~TempGuard() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};

}  // namespace

bool beginUpdate() {
  bool expected = false;
  return updateRunning.compare_exchange_strong(expected, true);
}

void endUpdate() { updateRunning.store(false); }

bool validUpdateVersion(std::string_view version) {
  static const std::regex re("^[A-Za-z0-9.-]{1,32}$");
  return std::regex_match(version.begin(), version.end(), re);
}

bool validUpdateDigest(std::string_view digest) { return digest.size() == 64; }

base::Result<std::string> save(HttpResponse& answer, const std::string& folder,
                               const std::string& version, const std::string& digest,
                               std::int64_t size) {
  if (answer.status() != 200) {
    return base::fail(fmt::format("el servidor responde {}", answer.statusLine()));
  }
  auto temp = createTemp(folder);
  if (!temp) return std::unexpected(temp.error());
  TempGuard guard{temp->first};
  File file = std::move(temp->second);

  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::fail("no se pudo calcular la huella SHA-256");
  }
  std::uint64_t written = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>(buf.size(), kMaxDownload - written));
    if (room == 0) break;  // the cap: anything beyond is not read
    auto n = answer.read(std::span(buf.data(), room));
    if (!n) return base::fail("descarga interrumpida", n.error());
    if (*n == 0) break;
    if (std::fwrite(buf.data(), 1, *n, file.get()) != *n) {
      return base::fail("descarga interrumpida", base::Error::fromErrno(errno));
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
    written += *n;
  }
  if (std::fclose(file.release()) != 0) {
    return base::fail("descarga interrumpida", base::Error::fromErrno(errno));
  }
  if (size >= 1 && written != static_cast<std::uint64_t>(size)) {
    return base::fail(fmt::format("descarga incompleta ({} de {} bytes)", written, size));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &mdLen);
  if (!equalFold(lowerHex(md, mdLen), digest)) {
    return base::fail("la huella SHA-256 del programa descargado no coincide: no se instala");
  }
  fs::path target = fs::path(folder) / ("tolvo-nirvel-" + version + ".exe");
  std::error_code ec;
  fs::remove(target, ec);
  fs::rename(guard.path, target, ec);
  if (ec) return base::fail(base::Error::fromCode(ec, "no se pudo renombrar la descarga"));
  guard.path.clear();
  return target.string();
}

base::Result<std::string> download(std::stop_token stop, const Config& config,
                                   const std::string& version, const std::string& digest,
                                   std::int64_t size, const Hooks& hooks, Transport& transport,
                                   const LinkOptions& options) {
  if (!hooks.UpdateDir || !hooks.ApplyUpdate) {
    return base::fail("este equipo no admite actualizaciones automáticas");
  }
  if (!validUpdateVersion(version) || !validUpdateDigest(digest)) {
    return base::fail("orden de actualización no válida");
  }
  const std::string folder = hooks.UpdateDir();
  if (auto st = makePrivateDirs(folder); !st) return std::unexpected(st.error());

  auto client = transport.http(options);
  std::optional<base::Error> last;
  for (int port : config.Ports) {
    HttpRequest req{"GET",
                    baseURL(config.Server, port) + "/api/v1/agent/update",
                    {{"X-Tolvo-Device", config.DeviceID}, {"X-Tolvo-Secret", config.Secret}},
                    {}};
    auto reply = client->request(stop, req);
    if (!reply) {
      last = reply.error();
      continue;
    }
    return save(**reply, folder, version, digest, size);
  }
  if (!last) return base::fail("no se pudo descargar: no hay puertos configurados");
  return base::fail("no se pudo descargar", *last);
}

void runUpdate(std::stop_token stop, const Config& config, const std::string& running,
               const std::string& version, const std::string& digest, std::int64_t size,
               const Hooks& hooks, Transport& transport, const LinkOptions& options,
               const SendFn& send, base::Logger& log) {
  log.info("actualización recibida", {{"de", running}, {"a", version}});
  (void)send(json{{"type", "update-status"}, {"status", "descargando"}});
  base::Status result;
  auto path = download(stop, config, version, digest, size, hooks, transport, options);
  if (path) {
    log.info("actualización descargada y comprobada", {{"fichero", *path}});
    (void)send(json{{"type", "update-status"}, {"status", "aplicando"}});
    result = hooks.ApplyUpdate(*path, version);
  } else {
    result = std::unexpected(path.error());
  }
  if (!result) {
    log.error("no se pudo actualizar", {{"err", result.error()}});
    (void)send(json{{"type", "update-status"}, {"status", "error"}, {"error", result.error().text()}});
  }
}

void switchServer(std::stop_token stop, SharedConfig& shared, const std::string& newServer,
                  WsConnection& conn, base::Logger& log, const Hooks& hooks,
                  Transport& transport, const LinkOptions& options) {
  const Config current = shared.snapshot();
  auto client = transport.http(options);
  for (int port : current.Ports) {
    auto reply = client->request(stop, {"GET", baseURL(newServer, port) + "/health", {}, {}});
    if (!reply || (*reply)->status() != 200) continue;
    reply->reset();  // the body is not needed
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

}  // namespace tolvo::agent
