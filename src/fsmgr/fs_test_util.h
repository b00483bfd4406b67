// A file manager over an in-memory "fs" channel, with a scratch folder for each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <optional>

#include "base/inbox_test_util.h"
#include "base/sync.h"
#include "base/task_set.h"
#include "fsmgr/fs_manager.h"

namespace tolvo::fsmgr::testing {

using namespace std::chrono_literals;

using base::testing::eventually;
using base::testing::Inbox;

struct Msg {
  bool binary = false;
  std::string data;
};

inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Runs `fn` on a thread without the rights of root (when the tests run as root), so that items
// made unreadable stay unreadable to it. The raw system call changes that one thread only.
template <typename F>
void withoutRoot(F fn) {
  std::thread t([&] {
    if (::geteuid() == 0) {
      ASSERT_EQ(::syscall(SYS_setresgid, 65534, 65534, 65534), 0);
      ASSERT_EQ(::syscall(SYS_setresuid, 65534, 65534, 65534), 0);
    }
    fn();
  });
  t.join();
}

// Output of a shell command.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class FsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fsmgr-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::chmod(dir.c_str(), 0755);
    dataDir = dir + "/ProgramData/Tolvo";
    std::filesystem::create_directories(dataDir);
  }
  void TearDown() override {
    peerDone.stop();
    tasks.joinAll();
    mgr.reset();
    run("chmod -R u+rwx '" + dir + "' 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  FsManager& m() {
    if (!mgr) {
      FsLinks l;
      l.open = [this] { return open.load(); };
      l.sendText = [this](std::string_view t) -> base::Status {
        if (maxText > 0 && t.size() > maxText)
          return base::fail("el mensaje supera el máximo del canal");
        out.push(Msg{false, std::string(t)});
        return base::ok();
      };
      l.sendBinary = [this](std::span<const std::uint8_t> b) -> base::Status {
        if (!open) return base::fail("conexión cerrada");
        maxBinary = std::max<std::size_t>(maxBinary, b.size());
        out.push(Msg{true, std::string(b.begin(), b.end())});
        return base::ok();
      };
      l.buffered = [this] { return buffered.load(); };
      l.spawn = [this](std::move_only_function<void(std::stop_token)> f) {
        return tasks.spawn([this, f = std::move(f)](std::stop_token st) mutable {
          base::Cancel both(peerDone.token(), st);
          f(both.token());
        });
      };
      l.done = peerDone.token();
      l.touch = [this] { ++touches; };
      l.viewOnly = [this] { return viewOnly.load(); };
      l.techName = [] { return std::string("Ana"); };
      l.status = [this](const std::string& s) { statuses.push(s); };
      l.audit = [this](const std::string& a, const std::string& d) { audits.push(a + "|" + d); };
      l.log = base::discardLogger();
      l.roots = [this] { return roots; };
      l.hidden = [](const std::filesystem::directory_entry& e) {
        return e.path().filename().string().starts_with(".");
      };
      l.protectedPath = dataFolderRule(dataDir);
      mgr = std::make_shared<FsManager>(std::move(l));
    }
    return *mgr;
  }

  void send(const base::Json& req) { m().onFS(false, base::dumpJson(req)); }
  void sendBytes(const std::string& b) { m().onFS(true, b); }

  // The next text reply (binary messages before it are appended to `bytes`).
  std::optional<base::Json> reply(std::chrono::milliseconds t = 5s, std::string* bytes = nullptr) {
    while (auto msg = out.pop(t)) {
      if (msg->binary) {
        if (bytes) *bytes += msg->data;
        continue;
      }
      auto j = base::parseJson(msg->data);
      if (j) return *j;
    }
    return std::nullopt;
  }
  // The download of request `id`: its start reply, its bytes and its last reply.
  struct Download {
    base::Json start, last;
    std::string bytes;
  };
  Download download(const base::Json& req) {
    send(req);
    Download d;
    auto s = reply();
    EXPECT_TRUE(s) << "no reply";
    if (!s) return d;
    d.start = *s;
    d.last = *s;
    if (!(*s)["ok"].get<bool>()) return d;
    auto e = reply(10s, &d.bytes);
    EXPECT_TRUE(e) << "no end";
    if (e) d.last = *e;
    return d;
  }
  bool hasStatus(const std::string& want) {
    while (auto s = statuses.pop(0ms)) seen.push_back(*s);
    return std::find(seen.begin(), seen.end(), want) != seen.end();
  }
  std::vector<std::string> tmpLeft(const std::string& folder) {
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(folder)) {
      auto n = e.path().filename().string();
      if (n.starts_with(".tolvo-")) left.push_back(n);
    }
    return left;
  }

  std::string dir, dataDir;
  std::vector<platform::FileRoot> roots;
  std::atomic<bool> open{true};
  std::atomic<bool> viewOnly{false};
  std::atomic<std::uint64_t> buffered{0};
  std::atomic<std::size_t> maxText{0};  // 0: any size
  std::atomic<int> touches{0};
  std::atomic<std::size_t> maxBinary{0};
  Inbox<Msg> out;
  Inbox<std::string> statuses, audits;
  std::vector<std::string> seen;
  base::Cancel peerDone;
  base::TaskSet tasks;
  std::shared_ptr<FsManager> mgr;
};

}  // namespace tolvo::fsmgr::testing
