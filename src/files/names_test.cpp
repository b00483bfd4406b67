#include "files/names.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace tolvo::files {
namespace {

namespace fs = std::filesystem;

TEST(SafeName, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"..", "archivo"},
      {"   ", "archivo"},
      {"", "archivo"},
      {"con.txt", "_con.txt"},
      {"COM1", "_COM1"},
      {"lpt3.tar.gz", "lpt3.tar.gz"},  // stem from the last dot: "lpt3.tar"
      {"Nul", "_Nul"},
      {"COM4", "COM4"},
      {"LPT9.txt", "LPT9.txt"},
      {"what?.txt", "what_.txt"},
      {"C:report.txt", "report.txt"},
      {"..\\..\\x.exe", "x.exe"},
      {"../../etc/passwd", "passwd"},
      {"dir/sub/", "sub"},
      {"C:\\Users\\ana\\informe.pdf", "informe.pdf"},
      {".profile", "profile"},
      {" . trailing. ", "trailing"},
      {"a<b>c|d\"e*f", "a_b_c_d_e_f"},
      {std::string("tab\there\x01.txt"), "tab_here_.txt"},
      {"año ñandú.txt", "año ñandú.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeName(c.in), c.want) << "input: " << c.in;
}

TEST(SafeName, LongNameCutToCodePoints) {
  std::string in;
  for (int i = 0; i < 200; ++i) in += "é";  // two bytes each
  std::string out = SafeName(in);
  EXPECT_EQ(out.size(), 300u);
  EXPECT_EQ(out, in.substr(0, 300));
}

class UniquePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tolvo-names-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-" + newID());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name) { std::ofstream(dir_ / utf8Path(name)) << "x"; }
  fs::path dir_;
};

TEST_F(UniquePathTest, PicksLowestFreeNumber) {
  touch("informe.pdf");
  touch("informe (1).pdf");
  touch("notas");
  touch("informe (3).pdf");
  auto p = uniquePath(dir_, "informe.pdf");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, dir_ / "informe (2).pdf");
  auto q = uniquePath(dir_, "notas");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, dir_ / "notas (1)");
  auto free = uniquePath(dir_, "nuevo.txt");
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, dir_ / "nuevo.txt");
}

TEST_F(UniquePathTest, DanglingLinkAndFolderCountAsTaken) {
#ifndef _WIN32
  fs::create_symlink(dir_ / "nowhere", dir_ / "a.txt");
#else
  touch("a.txt");
#endif
  fs::create_directory(dir_ / "a (1).txt");
  auto p = uniquePath(dir_, "a.txt");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir_ / "a (2).txt");
}

TEST(UniquePath, FailingQueriesCountAsTakenAndEndTheSearch) {
  int calls = 0;
  // Two candidates unreadable, then free.
  auto p = uniquePath("d", "x.bin", [&](const fs::path&) {
    return ++calls <= 2 ? std::make_error_code(std::errc::permission_denied)
                        : std::make_error_code(std::errc::no_such_file_or_directory);
  });
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, fs::path("d") / "x (2).bin");

  calls = 0;
  auto never = uniquePath("d", "x.bin", [&](const fs::path&) {
    ++calls;
    return std::make_error_code(std::errc::io_error);
  });
  ASSERT_FALSE(never);
  EXPECT_LE(calls, 1000);
  EXPECT_NE(never.error().text().find("no se puede buscar un nombre libre"), std::string::npos);
}

TEST(NewID, SixteenHexDigitsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newID();
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tolvo::files
