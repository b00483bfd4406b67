/*
 * Checks the Windows side of folder securing: trusted owners, access lists, descriptor errors and
 * junctions. The helpers talk to Win32 directly, one building a junction from a raw reparse buffer
 * and another listing the SIDs that a folder's access list allows. The tests damage or plant
 * folders under a ScopedProgramData root, call SecureDataDir or ensureSecureDir, and judge the
 * SIDs found with isTrustedOwner, whose own answers are tested first. Cases that Wine or the file
 * system cannot represent are skipped.
 */
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/text.h"
#include "nirvel/datadir.h"
#include "nirvel/test_support.h"
#include "nirvel/win_handle.h"

namespace tolvo::nirvel {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Matches by prefix because the names end in a timestamp that differs from run to run.
std::vector<fs::path> aside(const std::string& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(base::wide(dir)))) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

// Makes `link` (a new empty folder) a junction to `target`; false where the file system cannot.
bool makeJunction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  // Windows opens a folder with CreateFileW only when backup semantics are requested, and the
  // reparse flag makes the handle refer to the folder itself instead of following a link.
  base::WinHandle h(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  if (!h) return false;
  std::wstring subst = L"\\??\\" + target;
  // Laid out like the mount-point form of REPARSE_DATA_BUFFER. The path array holds both names,
  // and zero initialization supplies their terminators and the substitute offset of 0. Both names
  // with their terminators must fit in 512 characters.
  struct {
    DWORD tag;
    WORD length, reserved, substOffset, substLength, printOffset, printLength;
    WCHAR path[512];
  } rb{};
  WORD substBytes = static_cast<WORD>(subst.size() * sizeof(WCHAR));
  WORD printBytes = static_cast<WORD>(target.size() * sizeof(WCHAR));
  rb.tag = IO_REPARSE_TAG_MOUNT_POINT;
  // Lengths and offsets count bytes and leave out the terminators. For the target "C:\t" the
  // substitute name takes 16 bytes and the print name 8, so the print name starts at 18, after the
  // first terminator.
  rb.substLength = substBytes;
  rb.printOffset = static_cast<WORD>(substBytes + sizeof(WCHAR));
  rb.printLength = printBytes;
  memcpy(rb.path, subst.c_str(), substBytes);
  memcpy(reinterpret_cast<char*>(rb.path) + rb.printOffset, target.c_str(), printBytes);
  // The leading 8 covers the four offset and length fields, and the last term covers two
  // terminators: 8 + 16 + 8 + 4 = 36 in the example above. The call below adds another 8 for the
  // tag, length and reserved fields.
  rb.length = static_cast<WORD>(8 + substBytes + printBytes + 2 * sizeof(WCHAR));
  DWORD got = 0;
  bool ok = DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, &rb, 8 + rb.length, nullptr, 0, &got,
                            nullptr);
  // The handle was opened without sharing, so it has to be closed before the folder can be removed
  // here or used by the caller.
  h.reset();
  if (!ok) RemoveDirectoryW(link.c_str());
  return ok;
}

// Access rights that let somebody change a folder or what is in it.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// SID texts of the allow entries of `path` that grant any of `rights`.
std::vector<std::string> granted(const std::string& path, ACCESS_MASK rights) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<std::string> out;
  if (GetNamedSecurityInfoW(base::wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "GetNamedSecurityInfoW " << path;
    return out;
  }
  std::unique_ptr<void, LocalFreeDeleter> hold(sd);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // One shared bit is enough to count. Deny entries are passed over, so the result lists what
    // the allow entries say and not the effective access.
    if (allow->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (allow->Mask & rights) == 0) continue;
    LPWSTR text = nullptr;
    // SidStart is the first word of a SID that runs on past the end of the structure, so its
    // address serves as the SID pointer.
    if (ConvertSidToStringSidW(&allow->SidStart, &text)) {
      out.push_back(base::narrow(text));
      LocalFree(text);
    }
  }
  return out;
}

// The SID lies in the same buffer, behind the TOKEN_USER that points to it, so it is turned into
// text before the buffer goes away. A SID takes at most 68 bytes, well within the 256.
std::string processUser() {
  alignas(TOKEN_USER) char buf[256];
  DWORD n = 0;
  EXPECT_TRUE(GetTokenInformation(GetCurrentProcessToken(), TokenUser, buf, sizeof buf, &n));
  LPWSTR text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text);
  std::string out = base::narrow(text);
  LocalFree(text);
  return out;
}

// The whole SID text has to match: the Users group differs from the trusted administrators group
// in its last digit alone, 545 against 544.
TEST(SecureDataDirWin, TrustedOwners) {
  EXPECT_TRUE(isTrustedOwner("S-1-5-18"));
  EXPECT_TRUE(isTrustedOwner("S-1-5-32-544"));
  EXPECT_TRUE(isTrustedOwner("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"));
  EXPECT_TRUE(isTrustedOwner(processUser()));
  EXPECT_FALSE(isTrustedOwner("S-1-5-32-545"));  // Users
  EXPECT_FALSE(isTrustedOwner("S-1-1-0"));       // Everyone
  EXPECT_FALSE(isTrustedOwner("S-1-5-21-1-2-3-1001"));
  EXPECT_FALSE(isTrustedOwner(""));
}

TEST(SecureDataDirWin, NeedsProgramData) {
  testing::ScopedProgramData pd;
  testing::setProgramData(std::nullopt);
  auto dir = SecureDataDir("Nirvel");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "ProgramData no definido");
  // Even a full path is refused, because without ProgramData there is no base to measure it
  // against.
  EXPECT_FALSE(secureDirFor(pd.base()));
}

TEST(SecureDataDirWin, ABadDescriptorIsAnError) {
  testing::ScopedProgramData pd;
  std::string dir = pd.root() + "\\x";
  auto st = ensureSecureDir(dir, Protection{"O:BAD:(nada)", 0}, isTrustedOwner);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("descriptor de seguridad no válido: "));
  // The descriptor is parsed before the disk is touched, so a bad one leaves no folder behind.
  EXPECT_FALSE(fs::exists(fs::path(base::wide(dir))));
}

TEST(SecureDataDirWin, ADescriptorWithoutAccessListIsAnError) {
  testing::ScopedProgramData pd;
  std::string dir = pd.root() + "\\x";
  // This text parses, since it names an owner and a group, but it has no "D:" part. The failure
  // therefore comes later, when the folder is already created and its access list is about to be
  // written.
  auto st = ensureSecureDir(dir, Protection{"O:BAG:SY", 0}, isTrustedOwner);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "no se pudo proteger " + dir + ": el descriptor no tiene lista de acceso");
}

TEST(SecureDataDirWin, WidenedAccessListIsWrittenBack) {
  testing::ScopedProgramData pd;
  auto dir = SecureDataDir("Nirvel");
  ASSERT_TRUE(dir) << dir.error().text();
  PSECURITY_DESCRIPTOR sd = nullptr;
  // A protected list with one entry: Everyone gets full access, inherited by files and subfolders.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", 1, &sd,
                                                                   nullptr));
  // The list fetched below points into this descriptor, so the descriptor has to live until the
  // loop has finished with it.
  std::unique_ptr<void, LocalFreeDeleter> hold(sd);
  BOOL present = FALSE, defaulted = FALSE;
  PACL everyone = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &everyone, &defaulted));
  for (const std::string& path : {pd.base(), *dir}) {
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(base::wide(path).c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, everyone, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    // Confirms that the widening took hold; otherwise the checks after the second call could pass
    // without any repair.
    ASSERT_THAT(granted(path, kWriteRights), ::testing::Contains("S-1-1-0"));
  }

  auto again = SecureDataDir("Nirvel");
  ASSERT_TRUE(again) << again.error().text();
  for (const std::string& path : {pd.base(), *dir}) {
    for (const std::string& sid : granted(path, kWriteRights)) {
      EXPECT_TRUE(isTrustedOwner(sid)) << path << " deja escribir a " << sid;
    }
  }
  // The owner was trusted throughout, so the folder must be repaired in place and not renamed.
  EXPECT_TRUE(aside(pd.base(), "Nirvel.no-confiable-").empty());
}

TEST(SecureDataDirWin, InnerFoldersAreClosedToUsers) {
  if (testing::underWine()) {
    // Wine keeps no access lists: it maps the written list onto Unix mode bits (this one
    // becomes 0775) and reports Everyone with read access back.
    GTEST_SKIP() << "Wine no guarda listas de acceso";
  }
  testing::ScopedProgramData pd;
  auto dir = SecureDataDir("Nirvel");
  ASSERT_TRUE(dir) << dir.error().text();
  // FILE_GENERIC_READ also contains READ_CONTROL and SYNCHRONIZE, so an entry that grants just one
  // of those is held to the same rule.
  for (const std::string& sid : granted(*dir, FILE_GENERIC_READ)) {
    EXPECT_TRUE(isTrustedOwner(sid)) << "Nirvel se deja leer por " << sid;
  }
}

TEST(SecureDataDirWin, JunctionInPlaceOfFolderIsMovedAside) {
  testing::ScopedProgramData pd;
  // Creates the base alone, so that the junction can take the name Nirvel before the real folder
  // exists.
  ASSERT_TRUE(SecureDataDir(""));
  std::wstring target = base::wide(pd.root()) + L"\\objetivo";
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
  std::ofstream(fs::path(target + L"\\dentro")) << "x";
  std::wstring link = base::wide(pd.base()) + L"\\Nirvel";
  if (!makeJunction(link, target)) {
    // Wine 8 answers ERROR_NOT_SUPPORTED. A Unix symbolic link to a folder does show there as
    // a reparse point, but Wine's MoveFileExW then renames the link's target instead of the
    // link, so it cannot stand in for a junction.
    GTEST_SKIP() << "este sistema de archivos no crea uniones";
  }
  auto dir = SecureDataDir("Nirvel");
  ASSERT_TRUE(dir) << dir.error().text();
  DWORD attrs = GetFileAttributesW(base::wide(*dir).c_str());
  // GetFileAttributesW describes a junction itself, not its target. On failure it returns a value
  // with all bits set, so a missing folder fails this check too.
  EXPECT_EQ(attrs & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_TRUE(fs::is_empty(fs::path(base::wide(*dir))));
  EXPECT_EQ(aside(pd.base(), "Nirvel.no-confiable-").size(), 1u);
  // The junction had to be renamed without touching the folder it points to.
  EXPECT_TRUE(fs::exists(fs::path(target + L"\\dentro")));
}

TEST(SecureDataDirWin, FixedPlaces) {
  wchar_t pf[MAX_PATH];
  // On success the count leaves out the terminator, so it is the exact length of the text used
  // below.
  DWORD n = GetEnvironmentVariableW(L"ProgramFiles", pf, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(InstallDir(), base::narrow(std::wstring(pf, n)) + "\\Tolvo Nirvel");
  EXPECT_EQ(ExePath(), InstallDir() + "\\tolvo-nirvel.exe");
}

}  // namespace
}  // namespace tolvo::nirvel
