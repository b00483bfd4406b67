#include "nirvel/sessions.h"

#include <gtest/gtest.h>

namespace tolvo::nirvel {
namespace {

TEST(UserSessions, RulesOverTheEnumeration) {
  std::vector<SessionInfo> list = {
      {0, "Services", kStateDisconnected, "SYSTEM", "NT AUTHORITY"},  // services' session
      {1, "Console", kStateActive, "", ""},                           // logon screen
      {2, "RDP-Tcp#3", kStateDisconnected, "eva", "OFICINA"},
      {5, "Console", kStateActive, "ana", "PC-RECEPCION"},  // local account
      {6, "RDP-Tcp", 2 /* listening */, "luis", "OFICINA"},
      {7, "", kStateActive, "pepe", ""},
  };
  auto got = userSessionsFrom(list, 5u);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, 2u);
  EXPECT_EQ(got[0].User, "OFICINA\\eva");
  EXPECT_EQ(got[0].Station, "RDP-Tcp#3");
  EXPECT_EQ(got[0].State, "disconnected");
  EXPECT_FALSE(got[0].Console);
  EXPECT_EQ(got[1].ID, 5u);
  EXPECT_EQ(got[1].User, "PC-RECEPCION\\ana");
  EXPECT_EQ(got[1].State, "active");
  EXPECT_TRUE(got[1].Console);
  EXPECT_EQ(got[2].User, "pepe");
  EXPECT_EQ(got[2].Station, "");

  // On Linux display :0 is a user's display like any other.
  auto linux = userSessionsFrom({{0, ":0", kStateActive, "ana", ""}}, 0u, false);
  ASSERT_EQ(linux.size(), 1u);
  EXPECT_TRUE(linux[0].Console);
  EXPECT_TRUE(userSessionsFrom({}, std::nullopt).empty());
}

TEST(PickSession, ConsoleOrAListedUserSession) {
  std::vector<agent::UserSession> listed(2);
  listed[0].ID = 2;
  listed[1].ID = 5;
  EXPECT_EQ(pickSession(-1, 1u, listed).value(), 1u);  // the console even at the logon screen
  EXPECT_EQ(pickSession(5, 1u, listed).value(), 5u);
  EXPECT_EQ(pickSession(5, std::nullopt, listed).value(), 5u);
  auto none = pickSession(-1, std::nullopt, listed);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "ahora mismo el equipo no tiene consola (está cambiando de sesión): vuelve a "
            "intentarlo en unos segundos");
  auto gone = pickSession(1, 1u, listed);  // the console, but without a user listed
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "la sesión de Windows 1 ya no existe en el equipo");
}

TEST(SASPolicy, StepsForEachCurrentValue) {
  struct Case {
    std::optional<uint32_t> current;
    std::optional<uint32_t> write;
    long previous;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 1u, -1},
                                         {0u, 1u, 0},
                                         {2u, 3u, 2},
                                         {1u, std::nullopt, 1},
                                         {3u, std::nullopt, 3},
                                         {7u, std::nullopt, 7}}) {
    auto step = sasPolicyStep(c.current);
    EXPECT_EQ(step.write, c.write) << c.previous;
    EXPECT_EQ(step.previous, c.previous);
  }
}

TEST(OSName, WindowsElevenFromTheBuildNumber) {
  EXPECT_EQ(windowsOSName("Windows 10 Pro", "23H2", "22631"), "Windows 11 Pro 23H2 (22631)");
  EXPECT_EQ(windowsOSName("Windows 10 Pro", "22H2", "19045"), "Windows 10 Pro 22H2 (19045)");
  EXPECT_EQ(windowsOSName("Windows 10 Pro", "", "21999"), "Windows 10 Pro  (21999)");
  EXPECT_EQ(windowsOSName("Windows Server 2022", "21H2", "20348"),
            "Windows Server 2022 21H2 (20348)");
  EXPECT_EQ(windowsOSName("Windows 10 Home", "24H2", "26100x"), "Windows 10 Home 24H2 (26100x)");
}

TEST(PlainTable, TheWallpaperChangesOnlyBetweenNoneAndSome) {
  std::vector<std::string> runs;
  PlainTable t([&](uint32_t s, bool plain) -> base::Status {
    runs.push_back(std::to_string(s) + (plain ? " azul" : " normal"));
    return base::ok();
  });
  ASSERT_TRUE(t.set(2, "100", true));
  ASSERT_TRUE(t.set(2, "200", true));  // a second helper of the same session
  ASSERT_TRUE(t.set(3, "300", true));
  EXPECT_EQ(runs, (std::vector<std::string>{"2 azul", "3 azul"}));
  ASSERT_TRUE(t.set(2, "100", false));
  EXPECT_EQ(runs.size(), 2u);
  t.drop(200);  // the second one exits without withdrawing
  t.drop(0);
  t.drop(999);
  EXPECT_EQ(runs, (std::vector<std::string>{"2 azul", "3 azul", "2 normal"}));
  ASSERT_TRUE(t.set(3, "300", false));
  EXPECT_EQ(runs.back(), "3 normal");
}

TEST(PlainTable, TheProgramsFailureIsTheResult) {
  PlainTable t([](uint32_t, bool) { return base::Status(base::fail(kNoUser)); });
  auto st = t.set(4, "1", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no hay ningún usuario con sesión iniciada en el equipo");
}

TEST(UserDownloads, XdgDownloadFolder) {
  EXPECT_EQ(xdgDownloadDir("# c\nXDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
                           "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n",
                           "/home/ana"),
            "/home/ana/Descargas");
  EXPECT_EQ(xdgDownloadDir("XDG_DOWNLOAD_DIR=\"/srv/bajadas/\"\n", "/home/ana"), "/srv/bajadas");
  EXPECT_EQ(xdgDownloadDir("XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/ana"), "");
  EXPECT_EQ(xdgDownloadDir("XDG_DOWNLOAD_DIR=\"rel\"\n", "/home/ana"), "");
  EXPECT_EQ(xdgDownloadDir("", "/home/ana"), "");
}

TEST(JoinUser, DomainBackslashUser) {
  EXPECT_EQ(joinUser("ana", "PC-1"), "PC-1\\ana");
  EXPECT_EQ(joinUser("ana", ""), "ana");
  EXPECT_EQ(joinUser("", "PC-1"), "");
}

}  // namespace
}  // namespace tolvo::nirvel
