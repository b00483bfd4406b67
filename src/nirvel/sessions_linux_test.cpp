#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "nirvel/sessions.h"
#include "platform/xvfb_env_test.h"

namespace tolvo::nirvel {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

uint32_t displayOf(const std::string& d) {
  return uint32_t(std::stoul(d.substr(1)));
}

TEST(SessionsLinux, DisplaysAreSessionsOwnedByTheirUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "hace falta root para cambiar el dueño de la pantalla";
  platform::testenv::Xvfb x;
  ASSERT_TRUE(x.ok());
  uint32_t n = displayOf(x.display());
  std::string sock = fmt::format("/tmp/.X11-unix/X{}", n);

  // A root-owned display is a logon screen: listed by the system, not as a user session.
  auto all = enumerateSessions();
  auto it = std::find_if(all.begin(), all.end(), [&](auto& s) { return s.id == n; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->user, "");
  EXPECT_EQ(it->station, x.display());
  for (const auto& s : UserSessions()) EXPECT_NE(s.ID, n);
  EXPECT_FALSE(LaunchAsUser(n, "/bin/true", {}).has_value());

  ASSERT_EQ(::chown(sock.c_str(), kNobody, 0), 0);
  EXPECT_EQ(sessionUser(n), "nobody");
  bool listed = false;
  for (const auto& s : UserSessions()) {
    if (s.ID == n) {
      listed = true;
      EXPECT_EQ(s.User, "nobody");
      EXPECT_EQ(s.State, "active");
    }
  }
  EXPECT_TRUE(listed);

  // Programs started for the session run as its user with the display in their environment.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("sesiones-{}", ::getpid());
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  auto out = dir / "quien.txt";
  auto st = RunAsUserWait(
      n, "sh", 5s,
      {"-c", fmt::format("id -u > {0}; echo \"$DISPLAY $HOME\" >> {0}", out.string())});
  ASSERT_TRUE(st) << st.error().text();
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), fmt::format("65534\n{} /nonexistent\n", x.display()));

  auto bad = LaunchAsUser(n, "/no/existe/programa", {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("no se pudo lanzar"), std::string::npos);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(::chown(sock.c_str(), 0, 0), 0);
}

TEST(SessionsLinux, NoUserMeansNothingToLockOrLaunch) {
  auto st = LaunchAsUser(999999, "/bin/true", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kNoUser));
  auto lock = LockSession(999999);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text(), "no hay ninguna sesión iniciada que bloquear");
  auto sas = SendSAS();
  ASSERT_FALSE(sas);
  EXPECT_NE(sas.error().text().find("no está disponible en este sistema"), std::string::npos);
}

TEST(SessionsLinux, OSNameAndExe) {
  EXPECT_FALSE(OSName().empty());
  EXPECT_EQ(std::filesystem::path(currentExe()).filename(), "tolvo-nirvel-tests");
}

}  // namespace
}  // namespace tolvo::nirvel
