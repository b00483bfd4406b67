#include "nirvel/logfile.h"

#include <memory>
#include <mutex>

#include "nirvel/datadir.h"

namespace tolvo::nirvel {
namespace {

// The file shared by the logger's sink and the closer, which may run on different threads.
class SharedLog {
 public:
  explicit SharedLog(LogFile file) : file_(std::move(file)) {}

  void write(std::string_view line) {
    std::lock_guard lock(mu_);
    if (file_.isOpen()) (void)file_.write(line);  // a full disk must not stop the process
  }
  void close() {
    std::lock_guard lock(mu_);
    file_.close();
  }

 private:
  std::mutex mu_;
  LogFile file_;  // guarded by mu_
};

OpenedLog discarding() {
  return OpenedLog{base::discardLogger(), LogCloser()};
}

}  // namespace

OpenedLog OpenLogIn(std::string_view dir, std::string_view name) {
  auto secured = secureDirFor(dir);
  if (!secured) return discarding();
  std::string path = *secured;
  path += nativePathStyle() == PathStyle::Windows ? '\\' : '/';
  path += name;
  auto file = openLogFile(path, kLogLimit);
  if (!file) return discarding();
  auto shared = std::make_shared<SharedLog>(std::move(*file));
  auto logger = base::textLogger([shared](std::string_view line) { shared->write(line); });
  return OpenedLog{std::move(logger), LogCloser([shared] { shared->close(); })};
}

OpenedLog OpenLog(std::string_view name) {
  auto dir = serviceDataDir();
  if (!dir) return discarding();
  return OpenLogIn(*dir, name);
}

}  // namespace tolvo::nirvel
