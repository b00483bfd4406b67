#include "agent/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>

#include "agent/channel_fixture.h"

namespace tolvo::agent {
namespace {

namespace fs = std::filesystem;
using testing::ChannelTest;
using testing::DevConsole;
using testing::json;

TEST(UpdateOrderTest, VersionAndDigestRules) {
  struct Case {
    std::string version;
    bool ok;
  } versions[] = {
      {"0.10.56", true},
      {"1.2.3-beta", true},
      {std::string(32, '7'), true},
      {std::string(33, '7'), false},
      {"", false},
      {"1 2", false},
      {"1.2/../x", false},
      {"versión", false},
      {"1.2\n", false},
  };
  for (const auto& c : versions) EXPECT_EQ(validUpdateVersion(c.version), c.ok) << c.version;
  EXPECT_TRUE(validUpdateDigest(std::string(64, 'A')));
  EXPECT_FALSE(validUpdateDigest(std::string(63, 'a')));
  EXPECT_FALSE(validUpdateDigest(std::string(65, 'a')));
}

TEST(UpdateFileTest, KeepsNothingPastTheCapAndReportsTheShortfall) {
  auto dir = fs::temp_directory_path() / ("tolvo-cap-" + std::to_string(testing::processId()));
  fs::create_directories(dir);
  {
    UpdateFile file(dir.string(), "9.9.9", std::string(64, 'a'), kMaxDownload + 1);
    net::Response head;
    head.status = 200;
    ASSERT_TRUE(file.onHead(head));
    const std::string chunk(1 << 20, '\0');
    for (std::uint64_t sent = 0; sent < kMaxDownload + 2 * chunk.size(); sent += chunk.size()) {
      ASSERT_TRUE(file.onChunk(chunk));
    }
    auto tmp = *fs::directory_iterator(dir);
    EXPECT_EQ(fs::file_size(tmp.path()), kMaxDownload);
    auto r = file.finish(head);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "descarga incompleta (536870912 de 536870913 bytes)");
  }
  EXPECT_TRUE(fs::is_empty(dir)) << "the temporary file is removed";
  fs::remove_all(dir);
}

TEST(UpdateFileTest, OnlyA200BodyIsRead) {
  UpdateFile file("/nonexistent", "1.0", std::string(64, 'a'), 0);
  net::Response head;
  head.status = 403;
  head.reason = "Forbidden";
  EXPECT_FALSE(file.onHead(head));
  auto r = file.finish(head);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "el servidor responde 403 Forbidden");
}

class UpdateTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    folder = fs::temp_directory_path() / ("tolvo-update-" + std::to_string(testing::processId()) + "-" + id) /
             "actualizacion";
    hooks.UpdateDir = [this] { return folder.string(); };
    hooks.ApplyUpdate = [this](const std::string& path,
                               const std::string& version) -> base::Status {
      if (gate) gate->arrive_and_wait();
      std::ifstream f(path, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      std::lock_guard lock(calls.mu);
      calls.applied.emplace_back(path, version);
      appliedContent = ss.str();
      if (failApply) return base::fail("hay técnicos conectados");
      return base::ok();
    };
  }
  void TearDown() override {
    ChannelTest::TearDown();
    fs::remove_all(folder.parent_path());
  }

  json publish(const std::string& content) {
    return console->call("POST", "/update", {{"text", content}});
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& m : sent("update-status")) out.push_back(m["status"]);
    return out;
  }
  // Waits for the update to end with "error" and returns its text.
  std::string updateError() {
    EXPECT_TRUE(DevConsole::waitUntil([&] {
      auto s = statuses();
      return !s.empty() && s.back() == "error";
    }));
    auto m = sent("update-status");
    return m.empty() ? "" : m.back().value("error", "");
  }

  fs::path folder;
  std::string appliedContent;
  bool failApply = false;
  std::latch* gate = nullptr;
};

TEST_F(UpdateTest, VerifiedDownloadIsHandedOverReplacingAnOldFile) {
  const std::string program(300000, 'P');
  auto pub = publish(program);
  fs::create_directories(folder);
  std::ofstream(folder / "tolvo-nirvel-0.10.56.exe") << "viejo";
  start();
  ASSERT_TRUE(connected());
  std::string upper = pub["sha256"];
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  console->send(id, {{"type", "update"}, {"version", "0.10.56"}, {"sha256", upper}, {"size", 0}});
  ASSERT_TRUE(DevConsole::waitUntil([&] {
    std::lock_guard lock(calls.mu);
    return !calls.applied.empty();
  }));
  // The console records a status when it has read it, which may be after the hook ran.
  ASSERT_TRUE(DevConsole::waitUntil([&] { return statuses().size() >= 2; }));
  {
    std::lock_guard lock(calls.mu);
    EXPECT_EQ(calls.applied[0].first, (folder / "tolvo-nirvel-0.10.56.exe").string());
    EXPECT_EQ(calls.applied[0].second, "0.10.56");
    EXPECT_EQ(appliedContent, program);
  }
  // The status is sent just before the hand-over; the console may read it a moment later.
  DevConsole::waitUntil([&] { return statuses().size() >= 2; });
  EXPECT_EQ(statuses(), (std::vector<std::string>{"descargando", "aplicando"}));
  auto reqs = console->call("GET", "/requests?path=/api/v1/agent/update");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["x-tolvo-device"], id);
  EXPECT_EQ(reqs[0]["headers"]["x-tolvo-secret"], dev["secret"]);
  EXPECT_TRUE(logs.has("de=0.10.55 a=0.10.56"));
  EXPECT_TRUE(logs.has("actualización descargada y comprobada"));
  for (auto& e : fs::directory_iterator(folder)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("descarga-")) << e.path();
  }
}

TEST_F(UpdateTest, FolderIsCreatedOwnerOnly) {
  auto pub = publish("programa");
  start();
  ASSERT_TRUE(connected());
  console->send(id,
                {{"type", "update"}, {"version", "2.0"}, {"sha256", pub["sha256"]}, {"size", 8}});
  ASSERT_TRUE(DevConsole::waitUntil([&] { return statuses().size() == 2; }));
  for (auto p : {folder, folder.parent_path()}) {
    // Mode bits are the POSIX form; on Windows the data folder's ACL does this job.
    const auto perms = fs::status(p).permissions();
    if (fs::path::preferred_separator == '/') {
      EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all) << p;
    } else {
      EXPECT_TRUE(fs::is_directory(p)) << p;
    }
  }
}

TEST_F(UpdateTest, FailuresEndInOneErrorReport) {
  auto pub = publish("programa nuevo");
  const std::string sha = pub["sha256"];
  struct Case {
    json order;
    json override_;  // reply of the update endpoint, when set
    std::string want;
  } cases[] = {
      {{{"version", "3.0"}, {"sha256", std::string(64, 'a')}},
       nullptr,
       "la huella SHA-256 del programa descargado no coincide: no se instala"},
      {{{"version", "3.0"}, {"sha256", sha}, {"size", 24}},
       nullptr,
       "descarga incompleta (14 de 24 bytes)"},
      {{{"version", "3.0"}, {"sha256", sha}},
       {{"status", 403}, {"body", "{}"}},
       "el servidor responde 403 Forbidden"},
      {{{"version", "3 0"}, {"sha256", sha}}, nullptr, "orden de actualización no válida"},
      {{{"version", std::string(33, '1')}, {"sha256", sha}},
       nullptr,
       "orden de actualización no válida"},
      {{{"version", "3.0"}, {"sha256", "abc"}}, nullptr, "orden de actualización no válida"},
  };
  shared->config.Ports = {testing::unusedPort(), console->httpsPort, console->httpsPort};
  start();
  ASSERT_TRUE(connected());
  int errors = 0;
  for (const auto& c : cases) {
    console->call("DELETE", "/requests");
    if (!c.override_.is_null()) {
      json o = c.override_;
      o["path"] = "/api/v1/agent/update";
      o["times"] = 1;
      console->call("POST", "/overrides", o);
    }
    json order = c.order;
    order["type"] = "update";
    console->send(id, order);
    ASSERT_TRUE(DevConsole::waitUntil([&] { return logs.count("no se pudo actualizar") > errors; }))
        << order.dump();
    ++errors;
    EXPECT_EQ(updateError(), c.want) << order.dump();
    auto downloads = console->call("GET", "/requests?path=/api/v1/agent/update").size();
    if (c.want == "orden de actualización no válida") {
      EXPECT_EQ(downloads, 0u) << "refused before any traffic";
    } else {
      EXPECT_EQ(downloads, 1u) << "the first answer decides; no other port is tried";
    }
  }
  std::lock_guard lock(calls.mu);
  EXPECT_TRUE(calls.applied.empty());
  for (auto& e : fs::directory_iterator(folder)) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(UpdateTest, ApplyFailureIsReported) {
  failApply = true;
  auto pub = publish("x");
  start();
  ASSERT_TRUE(connected());
  console->send(id, {{"type", "update"}, {"version", "4.0"}, {"sha256", pub["sha256"]}});
  EXPECT_EQ(updateError(), "hay técnicos conectados");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"descargando", "aplicando", "error"}));
}

TEST_F(UpdateTest, RunningVersionIsIgnoredAndASecondOrderWaitsForNothing) {
  auto pub = publish("y");
  std::latch release(2);
  gate = &release;
  start();
  ASSERT_TRUE(connected());
  console->send(
      id, {{"type", "update"}, {"version", testing::kRunningVersion}, {"sha256", pub["sha256"]}});
  console->send(id, {{"type", "update"}, {"version", "5.0"}, {"sha256", pub["sha256"]}});
  ASSERT_TRUE(DevConsole::waitUntil([&] { return statuses().size() == 2; }));  // in ApplyUpdate
  console->send(id, {{"type", "update"}, {"version", "5.1"}, {"sha256", pub["sha256"]}});
  ASSERT_TRUE(
      DevConsole::waitUntil([&] { return logs.has("ya hay una actualización en marcha"); }));
  EXPECT_TRUE(logs.has("version=5.1"));
  release.arrive_and_wait();
  ASSERT_TRUE(DevConsole::waitUntil([&] {
    std::lock_guard lock(calls.mu);
    return calls.applied.size() == 1;
  }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"descargando", "aplicando"}));
  EXPECT_EQ(console->call("GET", "/requests?path=/api/v1/agent/update").size(), 1u);
  EXPECT_EQ(logs.count("actualización recibida"), 1);
  // The flag is cleared when the task ends: a later order runs.
  gate = nullptr;
  ASSERT_TRUE(DevConsole::waitUntil([&] { return beginUpdate(); }));
  endUpdate();
}

TEST_F(UpdateTest, MissingHooksRefuseTheUpdate) {
  hooks.ApplyUpdate = nullptr;
  start();
  ASSERT_TRUE(connected());
  console->send(id, {{"type", "update"}, {"version", "6.0"}, {"sha256", std::string(64, 'a')}});
  EXPECT_EQ(updateError(), "este equipo no admite actualizaciones automáticas");
}

}  // namespace
}  // namespace tolvo::agent
