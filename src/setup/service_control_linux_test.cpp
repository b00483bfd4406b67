#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "setup/linux_entries.h"
#include "setup/service_control.h"
#include "setup/setup_root_test.h"

namespace tolvo::setup {
namespace {

using ::testing::ElementsAre;
using testing::SetupRoot;

// systemd as the installation drives it, with a systemctl of the test's own in front of the
// real one: it writes down its arguments and answers is-active from a file.
TEST(SystemdControl, TheUnitFileAndTheCommands) {
  SetupRoot r;
  const auto bin = r.root() / "bin";
  std::filesystem::create_directories(bin);
  const std::string calls = (r.root() / "llamadas").string();
  const std::string active = (r.root() / "activo").string();
  std::ofstream(bin / "systemctl")
      << "#!/bin/sh\necho \"$*\" >> '" << calls << "'\n"
      << "[ \"$1\" = is-active ] && { [ -e '" << active << "' ] || exit 3; }\nexit 0\n";
  ::chmod((bin / "systemctl").c_str(), 0755);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
  struct Restore {
    std::string path;
    ~Restore() { ::setenv("PATH", path.c_str(), 1); }
  } restore{oldPath};

  auto svc = systemServiceControl(r.places);
  EXPECT_FALSE(svc->exists().value());
  ASSERT_TRUE(svc->create());
  EXPECT_TRUE(svc->exists().value());
  EXPECT_EQ(SetupRoot::read(r.places.unitPath), unitText(r.places.exePath));
  ASSERT_TRUE(svc->start());
  EXPECT_EQ(svc->state().value(), kServiceStopped);
  std::ofstream(active) << "";
  EXPECT_EQ(svc->state().value(), kServiceRunning);
  ASSERT_TRUE(svc->sendStop());
  ASSERT_TRUE(svc->remove());
  EXPECT_FALSE(SetupRoot::exists(r.places.unitPath));

  std::vector<std::string> lines;
  std::istringstream in(SetupRoot::read(calls));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_THAT(
      lines,
      ElementsAre("daemon-reload", "enable tolvo-nirvel.service", "start tolvo-nirvel.service",
                  "is-active --quiet tolvo-nirvel.service",
                  "is-active --quiet tolvo-nirvel.service", "stop --no-block tolvo-nirvel.service",
                  "disable tolvo-nirvel.service", "daemon-reload"));
}

}  // namespace
}  // namespace tolvo::setup
