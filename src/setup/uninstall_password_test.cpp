#include "setup/uninstall_password.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "setup/terminal_prompt.h"

namespace tolvo::setup {
namespace {

// Made with another PBKDF2 implementation (Python's hashlib) from "contraseña correcta" and the
// salt "sal-de-prueba-16", 100,000 rounds, 32 bytes.
constexpr std::string_view kStored =
    "pbkdf2-sha256$100000$c2FsLWRlLXBydWViYS0xNg$1q6CtMFWkjcBU8yHuokFVkHkB9NdpYfnE9lBNtG7L7E";

TEST(UninstallPassword, TheRightPasswordAndOnlyItMatches) {
  EXPECT_TRUE(CheckUninstallPassword(kStored, "contraseña correcta"));
  for (const char* wrong :
       {"contraseña correctA", "contraseña correct", "", "contraseña correcta "}) {
    EXPECT_FALSE(CheckUninstallPassword(kStored, wrong)) << wrong;
  }
  // The derived length is the stored key's: one byte is enough.
  EXPECT_TRUE(CheckUninstallPassword("pbkdf2-sha256$100000$AAEC$Kg", "x"));
  EXPECT_FALSE(CheckUninstallPassword("pbkdf2-sha256$100000$AAEC$Kg", "y"));
}

TEST(UninstallPassword, MalformedStoredTextsNeverMatch) {
  for (const char* bad : {
           "pbkdf2-sha256$100000$c2FsLWRlLXBydWViYS0xNg",
           "pbkdf2-sha256$100000$c2FsLWRlLXBydWViYS0xNg$"
           "1q6CtMFWkjcBU8yHuokFVkHkB9NdpYfnE9lBNtG7L7E$",
           "pbkdf2-sha512$100000$c2FsLWRlLXBydWViYS0xNg$"
           "1q6CtMFWkjcBU8yHuokFVkHkB9NdpYfnE9lBNtG7L7E",
           "pbkdf2-sha256$99999$c2FsdA$GolHqm0lf2prfYM5tlCcGTnx+y4",     // right for "clave"
           "pbkdf2-sha256$10000001$c2FsdA$HIwSg83C+Es4HdSBYkF/OIKrDCc",  // right for "clave"
           "pbkdf2-sha256$1e5$c2FsdA$HIwSg83C+Es4HdSBYkF/OIKrDCc",
           "pbkdf2-sha256$+100000$c2FsdA$HIwSg83C+Es4HdSBYkF/OIKrDCc",
           "pbkdf2-sha256$100000$c2FsLWRlLXBydWViYS0xNg==$"
           "1q6CtMFWkjcBU8yHuokFVkHkB9NdpYfnE9lBNtG7L7E",
           "pbkdf2-sha256$100000$c2FsLWRlLXBydWViYS0xNg$"
           "1q6CtMFWkjcBU8yHuokFVkHkB9NdpYfnE9lBNtG7L7E=",
           "pbkdf2-sha256$100000$c2FsdA$",
           "",
           "-",
       }) {
    EXPECT_FALSE(CheckUninstallPassword(bad, "clave")) << bad;
    EXPECT_FALSE(CheckUninstallPassword(bad, "contraseña correcta")) << bad;
  }
}

TEST(UninstallPassword, StoredValuesSayWhetherToAsk) {
  EXPECT_EQ(passwordNeed(""), PasswordNeed::NotReceived);
  EXPECT_EQ(passwordNeed("-"), PasswordNeed::NotRequired);
  EXPECT_EQ(passwordNeed(kStored), PasswordNeed::Ask);
  EXPECT_EQ(passwordNeed("--"), PasswordNeed::Ask);  // malformed: asked, and never accepted
}

TEST(UninstallPassword, WrongEntriesWaitLongerAndTheFifthEndsTheRun) {
  using K = PasswordTries::Kind;
  PasswordTries run{std::string(kStored)};
  auto empty = run.enter("");
  EXPECT_EQ(empty.kind, K::Empty);
  EXPECT_EQ(empty.status, kEmptyText);
  EXPECT_EQ(run.tries(), 0);  // an empty box is no try
  for (int n = 1; n <= 4; ++n) {
    auto o = run.enter("no es");
    EXPECT_EQ(o.kind, K::Wrong);
    EXPECT_EQ(o.status, kWrongText);
    EXPECT_EQ(o.wait, std::chrono::seconds(2 * n));
  }
  // The right one after four wrong ones still opens the way.
  PasswordTries late = run;
  EXPECT_EQ(late.enter("contraseña correcta").kind, K::Accepted);
  auto fifth = run.enter("no es");
  EXPECT_EQ(fifth.kind, K::TooMany);
  EXPECT_EQ(fifth.status, kTooManyText);
}

}  // namespace
}  // namespace tolvo::setup

namespace tolvo::setup {
namespace {

TEST(TerminalPrompt, FollowsTheWindowsRules) {
  struct Case {
    std::vector<std::optional<std::string>> lines;
    bool accepted;
    std::vector<int> waits;
    std::string lastSaid;
  };
  const std::string right = "contraseña correcta";
  for (const auto& c : std::vector<Case>{
           {{right}, true, {}, ""},
           {{"", "a", "b", "c", "d", right}, true, {2, 4, 6, 8}, std::string(kWrongText)},
           {{"a", "b", "c", "d", "e", right}, false, {2, 4, 6, 8}, std::string(kTooManyText)},
           {{"a", std::nullopt}, false, {2}, std::string(kWrongText)},  // input closed
       }) {
    PasswordTries tries{std::string(kStored)};
    std::size_t next = 0;
    std::vector<int> waits;
    std::string said;
    bool ok = promptForPassword(
        tries, [&] { return next < c.lines.size() ? c.lines[next++] : std::nullopt; },
        [&](std::string_view s) { said = std::string(s); },
        [&](std::chrono::seconds s) { waits.push_back(int(s.count())); });
    EXPECT_EQ(ok, c.accepted);
    EXPECT_EQ(waits, c.waits);
    if (!c.lastSaid.empty()) {
      EXPECT_EQ(said, c.lastSaid);
    }
  }
}

}  // namespace
}  // namespace tolvo::setup
