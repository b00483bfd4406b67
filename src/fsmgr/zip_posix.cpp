// A folder tree as a zip stream, made on the fly by libarchive's zip writer: no temporary file,
// memory bounded by the 4 KiB block in front of the sink and one read buffer.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.h"
#include "fsmgr/fsops.h"

namespace tolvo::fsmgr {
namespace {

constexpr int kZipBlock = 4096;
constexpr std::size_t kFileRead = 64 * 1024;

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

struct SinkCtx {
  const ByteSink* sink;
  std::optional<base::Error> err;  // the sink's own failure, kept with its text
};

// A failing sink is not reported to libarchive, which would then refuse even to end the entry
// and keep its compressor: the failure is kept, the rest is dropped, and the walk stops on it.
la_ssize_t writeBlock(archive*, void* client, const void* buf, size_t n) {
  auto* ctx = static_cast<SinkCtx*>(client);
  if (ctx->err) return la_ssize_t(n);
  auto st = (*ctx->sink)(std::span(static_cast<const std::uint8_t*>(buf), n));
  if (!st) ctx->err = st.error();
  return la_ssize_t(n);
}

// Names of a folder, sorted by their bytes; nullopt when the folder cannot be read.
std::optional<std::vector<std::string>> readNames(int dirFd) {
  int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::nullopt;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return std::nullopt;
  }
  std::vector<std::string> names;
  bool failed = false;
  while (true) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (de == nullptr) {
      failed = errno != 0;
      break;
    }
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  if (failed) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

class Zipper {
 public:
  Zipper(archive* a, SinkCtx& ctx, const std::function<bool()>& cancelled,
         const FinalPathRule& rule)
      : a_(a), ctx_(ctx), cancelled_(cancelled), rule_(rule), buf_(kFileRead) {}

  int skipped = 0;

  // The contents of the folder open at `dirFd`, whose entries are named `prefix` + name.
  base::Status folder(int dirFd, const std::string& prefix) {
    auto names = readNames(dirFd);
    if (!names) {
      ++skipped;
      return base::ok();
    }
    for (const auto& name : *names) {
      if (cancelled_ && cancelled_()) return base::fail("cancelado");
      if (auto st = item(dirFd, name, prefix + base::sanitizeUtf8(name)); !st) return st;
    }
    return base::ok();
  }

 private:
  base::Status item(int dirFd, const std::string& name, const std::string& rel) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ++skipped;
      return base::ok();
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto s = header(rel + "/", st, AE_IFDIR, 0); !s) return s;
      if (auto s = finish(); !s) return s;
      Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        ++skipped;
        return base::ok();
      }
      return folder(sub.get(), rel + "/");
    }
    if (!S_ISREG(st.st_mode)) return base::ok();
    Fd f(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f) {
      ++skipped;
      return base::ok();
    }
    if (isProtected(rule_, f.get())) {
      ++skipped;
      return base::ok();
    }
    struct stat fst {};
    if (::fstat(f.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
      ++skipped;
      return base::ok();
    }
    if (auto s = header(rel, fst, AE_IFREG, fst.st_size); !s) return s;
    std::int64_t left = fst.st_size;
    while (left > 0) {
      ssize_t n = ::read(f.get(), buf_.data(), std::min<std::int64_t>(left, buf_.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(base::Error::fromErrno(errno, rel));
      if (n == 0) break;  // shrank meanwhile: the entry ends with what there was
      if (auto s = data(buf_.data(), std::size_t(n)); !s) return s;
      left -= n;
    }
    return finish();
  }

  base::Status header(const std::string& rel, const struct stat& st, unsigned type,
                      std::int64_t size) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname_utf8(e.get(), rel.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    archive_entry_set_size(e.get(), size);
    if (archive_write_header(a_, e.get()) < ARCHIVE_WARN || ctx_.err) return failure();
    return base::ok();
  }

  base::Status data(const char* p, std::size_t n) {
    while (n > 0) {
      la_ssize_t w = archive_write_data(a_, p, n);
      if (w < 0 || ctx_.err) return failure();
      if (w == 0) break;  // past the announced size
      p += w;
      n -= std::size_t(w);
    }
    return base::ok();
  }

  base::Status finish() {
    if (archive_write_finish_entry(a_) < ARCHIVE_WARN || ctx_.err) return failure();
    return base::ok();
  }

  base::Status failure() {
    if (ctx_.err) return base::fail(*ctx_.err);
    const char* msg = archive_error_string(a_);
    return base::fail(msg ? msg : "no se pudo escribir el zip");
  }

  archive* a_;
  SinkCtx& ctx_;
  const std::function<bool()>& cancelled_;
  const FinalPathRule& rule_;
  std::vector<char> buf_;
};

}  // namespace

base::Result<int> zipFolder(int rootFd, const ByteSink& sink,
                            const std::function<bool()>& cancelled, const FinalPathRule& rule) {
  // Before the archive: freeing an archive that was not closed still flushes into it.
  SinkCtx ctx{&sink, std::nullopt};
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  if (!a) return base::fail("no se pudo preparar el zip");
  auto setup = [&]() -> base::Status {
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_set_options(a.get(), "zip:compression=deflate") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a.get(), kZipBlock) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open(a.get(), &ctx, nullptr, writeBlock, nullptr) != ARCHIVE_OK) {
      if (ctx.err) return base::fail(*ctx.err);
      const char* msg = archive_error_string(a.get());
      return base::fail(msg ? msg : "no se pudo preparar el zip");
    }
    return base::ok();
  };
  if (auto st = setup(); !st) return base::fail(st.error());
  Zipper z(a.get(), ctx, cancelled, rule);
  if (auto st = z.folder(rootFd, ""); !st) {
    // Ended through the dropping sink, so that libarchive lets its compressor go.
    if (!ctx.err) ctx.err = st.error();
    (void)archive_write_finish_entry(a.get());
    (void)archive_write_close(a.get());
    return base::fail(st.error());
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK || ctx.err) {
    if (ctx.err) return base::fail(*ctx.err);
    const char* msg = archive_error_string(a.get());
    return base::fail(msg ? msg : "no se pudo cerrar el zip");
  }
  return z.skipped;
}

}  // namespace tolvo::fsmgr
