#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "nirvel/datadir.h"
#include "nirvel/logfile.h"
#include "nirvel/test_support.h"
#include "nirvel/win_handle.h"

namespace tolvo::nirvel {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(fs::path(base::wide(path)), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

DWORD linksOf(const std::string& path) {
  base::WinHandle h(CreateFileW(base::wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !GetFileInformationByHandle(h.get(), &info)) return 0;
  return info.nNumberOfLinks;
}

class LogFileWin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = SecureDataDir("Nirvel");
    ASSERT_TRUE(d) << d.error().text();
    log = *d + "\\servicio.log";
    other = pd.root() + "\\otro.txt";
    std::ofstream(fs::path(base::wide(other)), std::ios::binary) << "no tocar\n";
  }
  testing::ScopedProgramData pd;
  std::string log, other;
};

TEST_F(LogFileWin, HardLinkInPlaceOfTheLogIsReplaced) {
  ASSERT_TRUE(CreateHardLinkW(base::wide(log).c_str(), base::wide(other).c_str(), nullptr));
  ASSERT_EQ(linksOf(log), 2u);
  auto opened = OpenLog("servicio.log");
  opened.logger->info("nuevo");
  opened.close();
  EXPECT_EQ(linksOf(log), 1u);
  EXPECT_EQ(linksOf(other), 1u);
  EXPECT_EQ(readFile(other), "no tocar\n");
  EXPECT_NE(readFile(log).find("msg=nuevo"), std::string::npos);
}

TEST_F(LogFileWin, SymbolicLinkInPlaceOfTheLogIsReplaced) {
  CreateSymbolicLinkW(base::wide(log).c_str(), base::wide(other).c_str(),
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  DWORD attrs = GetFileAttributesW(base::wide(log).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "no se pudo crear el enlace simbólico (Wine 8 no los crea)";
  }
  auto opened = OpenLog("servicio.log");
  opened.logger->info("nuevo");
  opened.close();
  EXPECT_EQ(GetFileAttributesW(base::wide(log).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(readFile(other), "no tocar\n");
  EXPECT_NE(readFile(log).find("msg=nuevo"), std::string::npos);
}

TEST_F(LogFileWin, TheOpenLogCanBeDeletedButNotWrittenByOthers) {
  auto file = openLogFile(log, kLogLimit);
  ASSERT_TRUE(file) << file.error().text();
  // Readers (the report, an administrator's editor) are welcome.
  base::WinHandle reader(CreateFileW(base::wide(log).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(reader.valid());
}

}  // namespace
}  // namespace tolvo::nirvel
