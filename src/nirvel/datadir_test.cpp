/*
 * Checks the path rules and the folder-securing calls that Linux and Windows share. The PathRules
 * tests work on text alone and hand the path style to the function, so both styles are covered
 * whichever system runs them. The remaining tests work on disk under a ScopedProgramData root:
 * they plant files or folders, call SecureDataDir, secureDirFor or ensureSecureDir, and compare
 * the resulting tree, the entries moved aside and the exact error texts.
 */
#include "nirvel/datadir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/timefmt.h"
#include "nirvel/test_support.h"

namespace tolvo::nirvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

struct CleanCase {
  PathStyle style;
  const char* in;
  const char* out;
};

// Cleaning resolves ".." against the segment before it. In "a/../.." the first ".." cancels "a"
// and the second has nothing left to cancel, so ".." remains; after a root it is dropped instead,
// so "/../a" gives "/a". Windows style also turns "/" into "\", keeps the drive letter's case and
// leaves the server and share prefix whole.
TEST(PathRules, CleanPath) {
  const CleanCase cases[] = {
      {P, "", "."},
      {P, ".", "."},
      {P, "a/b/../c", "a/c"},
      {P, "/a//b/./", "/a/b"},
      {P, "/../a", "/a"},
      {P, "../../a", "../../a"},
      {P, "a/../..", ".."},
      {P, "a\\b", "a\\b"},  // a plain character on Linux
      {W, "a/b\\c", "a\\b\\c"},
      {W, "C:\\ProgramData\\\\Tolvo\\", "C:\\ProgramData\\Tolvo"},
      {W, "C:\\..\\x", "C:\\x"},
      {W, "c:/ProgramData/./Tolvo/Nirvel/..", "c:\\ProgramData\\Tolvo"},
      {W, "\\\\srv\\share\\x\\..\\y", "\\\\srv\\share\\y"},
      {W, "Nirvel\\", "Nirvel"},
      {W, "..\\a", "..\\a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in, c.style), c.out) << c.in;
  }
}

// A nullopt in rel means that no relative path leads from base to target, as with two different
// drives or a mix of absolute and relative paths.
struct RelCase {
  PathStyle style;
  const char* base;
  const char* target;
  std::optional<std::string> rel;
};

// Comparison goes by whole segments, not by text prefix: from C:\ProgramData\Tolvo to
// C:\ProgramData\TolvoX the answer is "..\TolvoX", so a sibling with a longer name does not pass
// for a subfolder. Windows style ignores case when matching, yet the result keeps the target's own
// spelling.
TEST(PathRules, RelativePath) {
  const RelCase cases[] = {
      {W, "C:\\ProgramData\\Tolvo", "C:\\ProgramData\\Tolvo", "."},
      {W, "C:\\ProgramData\\Tolvo", "C:\\ProgramData\\Tolvo\\Nirvel", "Nirvel"},
      {W, "C:\\ProgramData\\Tolvo", "c:\\programdata\\TOLVO\\Nirvel\\x\\", "Nirvel\\x"},
      {W, "C:\\ProgramData\\Tolvo", "C:\\ProgramData\\Tolvo\\..\\Otra", "..\\Otra"},
      {W, "C:\\ProgramData\\Tolvo", "C:\\ProgramData", ".."},
      {W, "C:\\ProgramData\\Tolvo", "C:\\ProgramData\\TolvoX", "..\\TolvoX"},
      {W, "C:\\ProgramData\\Tolvo", "D:\\ProgramData\\Tolvo", std::nullopt},
      {W, "C:\\ProgramData\\Tolvo", "Tolvo", std::nullopt},
      {P, "/var/lib/Tolvo", "/var/lib/Tolvo/Nirvel", "Nirvel"},
      {P, "/var/lib/Tolvo", "/var/lib/tolvo/Nirvel", "../tolvo/Nirvel"},  // case counts
      {P, "/var/lib/Tolvo", "/etc", "../../../etc"},
      {P, "/var/lib/Tolvo", "rel/path", std::nullopt},
      {P, "../x", "y", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relativePath(c.base, c.target, c.style), c.rel) << c.base << " -> " << c.target;
  }
}

// An empty list and nullopt mean different things: the empty list is the base itself, while
// nullopt is a path that is refused.
TEST(PathRules, SubLevels) {
  using Levels = std::vector<std::string>;
  EXPECT_EQ(subLevels("", W), Levels{});
  EXPECT_EQ(subLevels(".", W), Levels{});
  EXPECT_EQ(subLevels("Nirvel", W), Levels{"Nirvel"});
  EXPECT_EQ(subLevels("Nirvel\\actualizacion\\", W), (Levels{"Nirvel", "actualizacion"}));
  EXPECT_EQ(subLevels("Nirvel/../Otra/x", W), (Levels{"Otra", "x"}));
  EXPECT_EQ(subLevels("Nirvel/sub", P), (Levels{"Nirvel", "sub"}));
  EXPECT_EQ(subLevels("..\\x", W), std::nullopt);
  // Cleans to "..", one level above the base, although it begins with an ordinary name.
  EXPECT_EQ(subLevels("a\\..\\..", W), std::nullopt);
  // Rooted without naming a drive, and the next one names a drive without being rooted; neither is
  // a plain path below the base.
  EXPECT_EQ(subLevels("\\Windows", W), std::nullopt);
  EXPECT_EQ(subLevels("C:x", W), std::nullopt);
  EXPECT_EQ(subLevels("/etc", P), std::nullopt);
}

// The suffix goes on the end of the full path, so the renamed entry stays in the same parent
// folder.
TEST(PathRules, AsideName) {
  EXPECT_EQ(asideName("C:\\ProgramData\\Tolvo", 1767139200123456789LL),
            "C:\\ProgramData\\Tolvo.no-confiable-1767139200123456789");
}

// Joins without cleaning, so a ".." passed in survives; the secureDirFor refusal test depends on
// that. The first part must not end in a separator.
std::string join(const std::string& a, const std::string& b) {
  return a + (nativePathStyle() == PathStyle::Windows ? '\\' : '/') + b;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(fs::path(path), std::ios::binary) << text;
}

// A file that cannot be opened reads as empty text, so comparing it with the planted content
// fails.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in `dir` that begin with `prefix`.
std::vector<fs::path> entriesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(dir))) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

TEST(SecureDataDir, PlainFileInPlaceOfBaseIsMovedAside) {
  testing::ScopedProgramData pd;
  writeFile(pd.base(), "plantado");
  // This reading and the one after the call bracket the timestamp that the aside name must carry.
  long long before = base::unixNanos(std::chrono::system_clock::now());

  auto dir = SecureDataDir("");
  ASSERT_TRUE(dir) << dir.error().text();
  long long after = base::unixNanos(std::chrono::system_clock::now());
  EXPECT_EQ(*dir, pd.base());
  EXPECT_TRUE(fs::is_directory(fs::path(pd.base())));

  auto aside = entriesStarting(pd.root(), "Tolvo.no-confiable-");
  ASSERT_EQ(aside.size(), 1u);
  // "Tolvo.no-confiable-" has 19 characters (5 + 1 + 12 + 1), so the substring starts at the first
  // digit of the nanoseconds.
  long long nanos = std::stoll(aside[0].filename().string().substr(19));
  EXPECT_GE(nanos, before);
  EXPECT_LE(nanos, after);
  EXPECT_EQ(readFile(aside[0]), "plantado");
}

TEST(SecureDataDir, CreatesEveryLevelAndIsRepeatable) {
  testing::ScopedProgramData pd;
  auto dir = SecureDataDir("Nirvel/actualizacion");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, join(join(pd.base(), "Nirvel"), "actualizacion"));
  EXPECT_TRUE(fs::is_directory(fs::path(*dir)));
  writeFile(join(*dir, "dato"), "x");

  // A second pass over a trusted tree keeps what is in it.
  auto again = SecureDataDir("Nirvel/actualizacion");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(readFile(fs::path(join(*dir, "dato"))), "x");
  EXPECT_TRUE(entriesStarting(pd.base(), "Nirvel.no-confiable-").empty());
}

// The service and a helper (or several helpers) may secure the same new tree at once; the one
// that loses the race to create a folder checks the winner's folder instead of failing.
TEST(SecureDataDir, ConcurrentCallersAllSucceed) {
  // Each round gets a new root, so the folders are missing again and the race to create them is
  // run afresh.
  for (int round = 0; round < 20; ++round) {
    testing::ScopedProgramData pd;
    constexpr int kCallers = 8;
    std::vector<std::string> errors(kCallers);
    {
      // The jthreads join when this vector is destroyed, so the inner block must close before
      // errors is read. The strings need no lock: the vector has its final size beforehand and
      // each thread writes just its own slot.
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&errors, i] {
          auto dir = SecureDataDir("Nirvel/actualizacion");
          if (!dir) errors[i] = dir.error().text();
        });
      }
    }
    for (const std::string& e : errors) ASSERT_EQ(e, "") << "vuelta " << round;
    // Losing the race must not make a caller treat the winner's folder as untrusted and rename it.
    EXPECT_TRUE(entriesStarting(pd.root(), "Tolvo.no-confiable-").empty());
    EXPECT_TRUE(entriesStarting(pd.base(), "Nirvel.no-confiable-").empty());
  }
}

TEST(SecureDataDir, RefusesLevelsThatLeaveTheBase) {
  testing::ScopedProgramData pd;
  auto dir = SecureDataDir("../Fuera");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "../Fuera no está bajo " + pd.base());
  EXPECT_FALSE(fs::exists(fs::path(join(pd.root(), "Fuera"))));
}

TEST(SecureDirFor, AcceptsTheBaseAndFoldersUnderIt) {
  testing::ScopedProgramData pd;
  auto base = secureDirFor(pd.base());
  ASSERT_TRUE(base) << base.error().text();
  EXPECT_EQ(*base, pd.base());

  auto deeper = secureDirFor(join(join(pd.base(), "Nirvel"), "x"));
  ASSERT_TRUE(deeper) << deeper.error().text();
  EXPECT_TRUE(fs::is_directory(fs::path(join(join(pd.base(), "Nirvel"), "x"))));
}

TEST(SecureDirFor, RefusesFoldersOutsideTheBase) {
  testing::ScopedProgramData pd;
  // The last three are the tricky ones: "TolvoX" begins with the base's text but is a sibling, the
  // path through ".." starts inside the base and leaves it, and "relativa" has no root to compare.
  const std::string outside[] = {pd.root(), join(pd.root(), "Otra"), join(pd.root(), "TolvoX"),
                                 join(join(pd.base(), ".."), "Otra"), "relativa"};
  for (const std::string& dir : outside) {
    auto got = secureDirFor(dir);
    ASSERT_FALSE(got) << dir;
    EXPECT_EQ(got.error().text(), dir + " no está bajo " + pd.base());
  }
  EXPECT_FALSE(fs::exists(fs::path(join(pd.root(), "Otra"))));
  // The refusal comes before anything is created, the base included.
  EXPECT_FALSE(fs::exists(fs::path(pd.base())));
}

TEST(EnsureSecureDir, UntrustedFolderIsMovedAsideWithItsContent) {
  testing::ScopedProgramData pd;
  std::string dir = join(pd.root(), "Nirvel");
  fs::create_directory(fs::path(dir));
  writeFile(join(dir, "config.json"), "{\"secreto\":\"x\"}");

  // The stub rejects every owner, so a folder made by the test's own user counts as untrusted
  // without needing root. The call must still succeed, which means the replacement folder is not
  // put through the same test.
  auto st = ensureSecureDir(dir, kInnerProtection, [](const std::string&) { return false; });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(fs::is_directory(fs::path(dir)));
  EXPECT_TRUE(fs::is_empty(fs::path(dir)));
  auto aside = entriesStarting(pd.root(), "Nirvel.no-confiable-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(aside[0] / "config.json"), "{\"secreto\":\"x\"}");
}

TEST(EnsureSecureDir, ReportsAFolderThatCannotBeMovedAside) {
  testing::ScopedProgramData pd;
  // The aside name of a 240-character name is longer than any file system allows.
  std::string dir = join(pd.root(), std::string(240, 'n'));
  // A plain file is not an acceptable folder whoever owns it, so a rename is attempted. The new
  // name would take 240 + 14 + 19 = 273 characters, over the usual limit of 255, and the rename
  // fails.
  writeFile(dir, "x");
  auto st = ensureSecureDir(dir, kInnerProtection, isTrustedOwner);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(),
              StartsWith("carpeta " + dir + " no confiable y no se pudo apartar: "));
  // After a failed rename the original must still be there with its content.
  EXPECT_EQ(readFile(fs::path(dir)), "x");
}

TEST(EnsureSecureDir, ReportsAFolderThatCannotBeCreated) {
  testing::ScopedProgramData pd;
  // The parent "no-existe" is missing on purpose: ensureSecureDir creates one level and leaves the
  // parents to its caller.
  std::string dir = join(join(pd.root(), "no-existe"), "Nirvel");
  auto st = ensureSecureDir(dir, kInnerProtection, isTrustedOwner);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("no se pudo crear " + dir + ": "));
}

TEST(FixedPaths, FollowProgramData) {
  testing::ScopedProgramData pd;
  EXPECT_EQ(BaseDataDir().value(), pd.base());
  EXPECT_EQ(serviceDataDir().value(), join(pd.base(), "Nirvel"));
  EXPECT_THAT(ExePath(), StartsWith(InstallDir()));
  EXPECT_THAT(ExePath(), HasSubstr("tolvo-nirvel"));
}

}  // namespace
}  // namespace tolvo::nirvel
